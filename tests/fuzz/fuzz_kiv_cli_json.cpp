// SPDX-License-Identifier: Apache-2.0
// Any bytes as an answer that kiv writes out: find its first JSON value, write it both ways.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kiv_cli_fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken =
      kiv::fuzz::CheckAnswerOutput({reinterpret_cast<const char*>(data), size});
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
