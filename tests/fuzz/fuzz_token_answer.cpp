// SPDX-License-Identifier: Apache-2.0
// Parses arbitrary bytes as a token endpoint's answer ("STATUS CONTENT-TYPE" line, then the
// body), and answers built from the same bytes and written as a server would.
#include <cstddef>
#include <cstdint>

#include "fuzz_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kiv::fuzz::RunCheck(kiv::fuzz::CheckTokenAnswer, data, size);
}
