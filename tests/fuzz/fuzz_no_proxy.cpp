// SPDX-License-Identifier: Apache-2.0
// NO_PROXY lists: the transport's matcher bypasses the proxy exactly where a plain reading of
// the documented forms does.
#include <cstddef>
#include <cstdint>

#include "fuzz_properties.hpp"
#include "fuzz_routing_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::RunCheck(kiv::fuzz::CheckNoProxy, data, size);
}
