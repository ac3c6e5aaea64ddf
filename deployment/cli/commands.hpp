// SPDX-License-Identifier: Apache-2.0
// The subcommands of kiv and the exit statuses they share.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kiv/error.hpp"

namespace kiv::cli {

// Exit statuses, as kiv(1) documents them.
inline constexpr int kSuccess = 0;
inline constexpr int kApiError = 1;        // the API answered with an error (an APIError)
inline constexpr int kUsageError = 2;      // the command line is wrong
inline constexpr int kConfigError = 3;     // the configuration does not make a client
inline constexpr int kTransportError = 4;  // transport, TLS, token, or an unreadable answer
inline constexpr int kInterrupted = 130;   // SIGINT

// The exit status of a call that failed with `error`.
int StatusOf(const kiv::Error& error, bool interrupted);

// `text` on one line: quoted (kiv::Quote) when it holds a line break or another control
// (terminal_text.hpp), as an API error may whose class or query id came from a hostile server.
std::string OneLine(std::string_view text);

// Writes "kiv: MESSAGE" (OneLine) on standard error and returns `status`.
int Fail(int status, std::string_view message);
// Writes "kiv COMMAND: MESSAGE" and the hint to --help on standard error; returns kUsageError.
int UsageError(std::string_view command, std::string_view message);

// Writes `text` to standard output; false (after saying so on standard error) when it cannot
// be written. A reader that has gone (EPIPE) is no failure.
bool WriteOut(std::string_view text);
// Writes the JSON value `json` to standard output as it is formatted (json_output.hpp): for a
// `terminal` indented and with its controls escaped, else compact and exact. As WriteOut.
bool WriteAnswer(std::string_view json, bool terminal);

// Writes `error`, which kept a client from being made of the configuration for `endpoint` (the
// name given with --endpoint, or empty), as Fail does, and returns kConfigError. A configuration
// file that did not load is named with its line before the library's text, of which the quoted
// line is left out, as it may hold a credential; an error with an evident fix (no credentials, an
// unknown endpoint) gets one line of help after it.
int FailConfiguration(const kiv::Error& error, std::string_view endpoint);

// `kiv api ...` and `kiv config ...`, with the arguments after the subcommand's name.
int RunApi(std::span<const std::string_view> args);
int RunConfig(std::span<const std::string_view> args);

// The usage texts of --help.
extern const char* const kMainUsage;
extern const char* const kApiUsage;
extern const char* const kConfigUsage;

}  // namespace kiv::cli
