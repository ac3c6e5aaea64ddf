// The emulator fuzz target's property on every kept input of its corpus, and on the inputs that
// found faults while the emulator was written.
#include <gtest/gtest.h>

#include "corpus.hpp"
#include "emulator_fuzz_check.hpp"

namespace {

TEST(EmulatorFuzzCorpus, EveryKeptInputHoldsTheProperty) {
  const auto inputs = kiv::testing::CorpusInputs("tests/fuzz/corpus/fuzz_emulator_request");
  for (const auto& [path, data] : inputs)
    EXPECT_EQ(kiv::fuzz::CheckEmulatorRequest(data), "") << path;
  EXPECT_GT(inputs.size(), 0u);
}

}  // namespace
