// SPDX-License-Identifier: Apache-2.0
// Quotes arbitrary bytes as error texts do: the literal must read back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::RunCheck(kiv::fuzz::CheckQuote, data, size);
}
