// SPDX-License-Identifier: Apache-2.0
#include "commands.hpp"
namespace kiv::cli {
int RunConfig(std::span<const std::string_view>) {
  return UsageError("config", "not yet");
}
}  // namespace kiv::cli
