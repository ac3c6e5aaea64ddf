// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.hpp"
#include "json_output.hpp"
#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"
#include "output.hpp"
#include "terminal_text.hpp"

namespace kiv::cli {

// The order decides: no error wins over an interruption, and an interruption over the kind of
// error. Whatever is not an APIError counts as a transport failure.
int StatusOf(const kiv::Error& error, bool interrupted) {
  if (!error) return kSuccess;
  if (interrupted) return kInterrupted;
  if (error.As<kiv::APIError>() != nullptr) return kApiError;
  return kTransportError;
}

std::string OneLine(std::string_view text) {
  return HasControls(text, true) ? kiv::Quote(text) : std::string(text);
}

int Fail(int status, std::string_view message) {
  std::string line = "kiv: ";
  line += OneLine(message);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return status;
}

// An empty command gives "kiv: MESSAGE" and "Try 'kiv --help'", which main uses before a
// subcommand is known. The message is not passed through OneLine here.
int UsageError(std::string_view command, std::string_view message) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely of "literal" + std::string&&.
  std::string name = "kiv";
  if (!command.empty()) {
    name += ' ';
    name += command;
  }
  std::string text = name;
  text += ": ";
  text += message;
  text += "\nTry '";
  text += name;
  text += " --help'.\n";
  std::fputs(text.c_str(), stderr);
  return kUsageError;
}

namespace {

// Whether a write that ended with `error` (0: none) may count as done; says so when it may not.
bool WriteSucceeded(int error) {
  // A reader that left early is no failure.
  if (error == 0 || error == EPIPE) return true;
  Fail(kTransportError,
       std::string("cannot write to standard output: ") + programs::ErrorText(error));
  return false;
}

}  // namespace

bool WriteOut(std::string_view text) {
  return WriteSucceeded(programs::WriteAll(STDOUT_FILENO, text));
}

bool WriteAnswer(std::string_view json, bool terminal) {
  int error = 0;
  WriteJSON(json, {.indent = terminal, .escape_controls = terminal},
            [&error](std::string_view piece) {
              error = programs::WriteAll(STDOUT_FILENO, piece);
              return error == 0;
            });
  return WriteSucceeded(error);
}

}  // namespace kiv::cli
