// The emulator fuzz target's property on every kept input of its corpus, and on the inputs that
// found faults while the emulator was written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "emulator_fuzz_check.hpp"

namespace {

TEST(EmulatorFuzzCorpus, EveryKeptInputHoldsTheProperty) {
  const char* root = std::getenv("KIV_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const auto dir = std::filesystem::path(root) / "tests/deployment/corpus/fuzz_emulator_request";
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kiv::fuzz::CheckEmulatorRequest(data), "") << entry.path();
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
