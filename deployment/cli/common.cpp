// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.hpp"
#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"
#include "output.hpp"
#include "terminal_text.hpp"

namespace kiv::cli {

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

bool WriteOut(std::string_view text) {
  const int error = programs::WriteAll(STDOUT_FILENO, text);
  // A reader that left early is no failure.
  if (error == 0 || error == EPIPE) return true;
  Fail(kTransportError,
       std::string("cannot write to standard output: ") + programs::ErrorText(error));
  return false;
}

}  // namespace kiv::cli
