// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' properties as ordinary tests: on every kept input of their corpora, on the
// faults found while writing and running them, and on inputs that short runs do not reach.
#include <gtest/gtest.h>

#include <string>

#include "corpus.hpp"
#include "fuzz_properties.hpp"

namespace {

using Check = std::string (*)(std::string_view);

struct Target {
  const char* name;
  Check check;
};

constexpr Target kTargets[] = {
    {.name = "fuzz_quote", .check = kiv::fuzz::CheckQuote},
    {.name = "fuzz_api_error", .check = kiv::fuzz::CheckAPIError},
    {.name = "fuzz_typed_decode", .check = kiv::fuzz::CheckTypedDecode},
    {.name = "fuzz_token_answer", .check = kiv::fuzz::CheckTokenAnswer},
};

TEST(FuzzCorpusTest, EveryKeptInputHoldsTheProperties) {
  for (const Target& target : kTargets) {
    const auto inputs = kiv::testing::CorpusInputs(std::string("tests/fuzz/corpus/") + target.name);
    for (const auto& [path, bytes] : inputs) EXPECT_EQ(target.check(bytes), "") << path;
    EXPECT_GE(inputs.size(), 10u) << target.name;
  }
}

// Member names match under Unicode simple case folding, where the dotted capital I and the
// dotless small i fold to nothing else, although their case mappings lead to the ASCII i.
TEST(FuzzFindingsTest, DottedAndDotlessIDoNotMatchI) {
  struct Case {
    std::string body;
    bool matches;
  };
  const Case cases[] = {
      {.body = "{\"DETAILS\":{\"a\":\"b\"},\"QUERYID\":\"q\"}", .matches = true},
      {.body = "{\"deta\u0131ls\":{\"a\":\"b\"},\"query\u0131d\":\"q\"}", .matches = false},
      {.body = "{\"DETA\u0130LS\":{\"a\":\"b\"},\"QUERY\u0130D\":\"q\"}", .matches = false},
      {.body = "{\"cla\u017f\u017f\":\"long s folds to s\"}", .matches = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const kiv::APIError e = kiv::internal::DecodeAPIError(400, c.body);
    EXPECT_EQ(!e.Details.empty() || !e.Class.empty(), c.matches);
    EXPECT_EQ(kiv::fuzz::CheckAPIError(c.body), "");
  }
}

std::string Repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Inputs beyond what the targets reach in short runs, or at the edges of what they check.
TEST(FuzzFindingsTest, EdgeInputsHoldTheProperties) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  const std::string code_point_edges =
      "\u007e\u007f\u0080\u009f\u00a0\u00a1\u07ff\u0800\ud7ff\ue000\uf8ff\uf900\ufffd\ufffe\uffff"
      "\U00010000\U0001fffe\U000e0001\U000effff\U000f0000\U0010ffff";
  for (const std::string& input :
       {every_byte, code_point_edges, std::string("\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", 8)}) {
    EXPECT_EQ(kiv::fuzz::CheckQuote(input), "") << kiv::Quote(input);
  }
  for (const std::string& input :
       {Repeat("[", 1000) + Repeat("]", 1000), Repeat("[", 1001) + Repeat("]", 1001),
        Repeat("{\"a\":", 1001) + "1" + Repeat("}", 1001), std::string(R"(["a",null])"),
        std::string(R"([-0.0,1e999])")}) {
    EXPECT_EQ(kiv::fuzz::CheckTypedDecode(input), "") << input.substr(0, 40);
  }
}

}  // namespace
