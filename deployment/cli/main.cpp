// SPDX-License-Identifier: Apache-2.0
// kiv: a command for the whole Kiv cloud API on the kiv library. `kiv api` makes one call with
// the library's credentials and writes its answer as JSON; `kiv config` shows where each
// configuration value comes from, or checks the configuration against the API.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "kiv/quote.hpp"
#include "standard_descriptors.hpp"

int main(int argc, char** argv) {
  if (!kiv::programs::OccupyClosedStandardDescriptors()) {
    std::fputs("kiv: cannot open /dev/null\n", stderr);
    return kiv::cli::kTransportError;
  }
  // A reader that leaves early must not kill the program; the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return kiv::cli::UsageError("", "a COMMAND is needed: api or config");
  const std::string_view command = args[0];
  const std::span<const std::string_view> rest(args.begin() + 1, args.end());
  if (command == "api") return kiv::cli::RunApi(rest);
  if (command == "config") return kiv::cli::RunConfig(rest);
  if (command == "--help" || command == "-h" || command == "help") {
    return kiv::cli::WriteOut(kiv::cli::kMainUsage) ? 0 : kiv::cli::kTransportError;
  }
  if (command == "--version") {
    return kiv::cli::WriteOut("kiv " KIV_VERSION "\n") ? 0 : kiv::cli::kTransportError;
  }
  return kiv::cli::UsageError("", "unknown command " + kiv::Quote(command));
}
