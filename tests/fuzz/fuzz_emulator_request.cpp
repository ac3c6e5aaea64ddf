// SPDX-License-Identifier: Apache-2.0
// Any bytes as a request to the emulator: parse the head, bound the body, answer it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "emulator_fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken =
      kiv::fuzz::CheckEmulatorRequest({reinterpret_cast<const char*>(data), size});
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
