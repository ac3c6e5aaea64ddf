// SPDX-License-Identifier: Apache-2.0
// kiv-emulator's command line: the table of its options, which --help, kiv-emulator(1) and the
// bash completion are checked against, and its reading with getopt_long: a value is the next
// argument or follows "=", and an option may be shortened to a prefix that names no other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "emulator.hpp"
#include "kiv/base/error.hpp"

namespace kiv::emulator {

struct OptionSpec {
  std::string_view name;  // "--server"
  bool takes_value;
};

// Every option, in the order of --help.
inline constexpr OptionSpec kOptions[] = {
    {"--background", false},      {"--stop", false},           {"--server", true},
    {"--servers-file", true},     {"--application-key", true}, {"--application-secret", true},
    {"--consumer-key", true},     {"--client-id", true},       {"--client-secret", true},
    {"--access-token", true},     {"--client-auth", true},     {"--token-lifetime", true},
    {"--timestamp-window", true}, {"--clock-offset", true},    {"--tls-port", true},
    {"--proxy-port", true},       {"--max-connections", true}, {"--ca-file", true},
    {"--env-file", true},         {"--log-file", true},        {"--auth", true},
    {"--quiet", false},           {"--help", false},           {"--version", false},
};

// The most --max-connections allows: a thread and up to two descriptors each.
inline constexpr int kMaxConnectionsLimit = 10000;

// What the command line asks for.
struct Settings {
  Options options;
  AuthMethod method = AuthMethod::kSigned;
  std::string env_file;
  std::string log_file;
  bool quiet = false;
  bool background = false;
  bool stop = false;
  bool help = false;
  bool version = false;
  std::chrono::seconds clock_offset{0};
};

// Reads the command line into `settings`; an error is a usage error. --help and --version end
// the reading. It may be called again, but by one thread at a time (getopt_long's state is
// global), and it leaves the order of `argv` as it was.
Error ParseArguments(int argc, char** argv, Settings& settings);

// The text of --help.
extern const char* const kUsage;

// A decimal integer that is the whole of `text`.
std::optional<std::int64_t> ParseInteger(std::string_view text);

}  // namespace kiv::emulator
