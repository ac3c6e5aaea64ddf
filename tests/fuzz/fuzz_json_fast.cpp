// SPDX-License-Identifier: Apache-2.0
// The fast answer decoder against the JSON library's parser: same success or failure, same
// values, same error texts, for every destination.
#include <cstddef>
#include <cstdint>

#include "fuzz_json_fast_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::RunCheck(kiv::fuzz::CheckFastDecoder, data, size);
}
