// SPDX-License-Identifier: Apache-2.0
// Two URLs on one channel: when the second skips the full parse, it has the origin, the lack of
// user information and the route that the full parse would give it.
#include <cstddef>
#include <cstdint>

#include "fuzz_properties.hpp"
#include "fuzz_routing_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::RunCheck(kiv::fuzz::CheckUrlShortcut, data, size);
}
