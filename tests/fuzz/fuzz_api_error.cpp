// SPDX-License-Identifier: Apache-2.0
// Decodes arbitrary bytes as the body of an error answer, alone and through UnmarshalResponse,
// against a reference decoding built on the JSON library's own parser.
#include <cstddef>
#include <cstdint>

#include "fuzz_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::RunCheck(kiv::fuzz::CheckAPIError, data, size);
}
