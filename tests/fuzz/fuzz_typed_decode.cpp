// SPDX-License-Identifier: Apache-2.0
// Decodes arbitrary bytes as a success answer into each kind of destination: the generic
// number-preserving document, an integer, a list of texts and a user record.
#include <cstddef>
#include <cstdint>

#include "fuzz_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::RunCheck(kiv::fuzz::CheckTypedDecode, data, size);
}
