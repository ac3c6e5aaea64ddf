// The fuzz targets' properties as ordinary tests: on every kept input of their corpora, on the
// faults found while writing and running them, and on inputs that short runs do not reach.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_properties.hpp"

namespace {

namespace fs = std::filesystem;

using Check = std::string (*)(std::string_view);

struct Target {
  const char* name;
  Check check;
};

constexpr Target kTargets[] = {
    {"fuzz_quote", kiv::fuzz::CheckQuote},
    {"fuzz_api_error", kiv::fuzz::CheckAPIError},
    {"fuzz_typed_decode", kiv::fuzz::CheckTypedDecode},
    {"fuzz_token_answer", kiv::fuzz::CheckTokenAnswer},
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzCorpusTest, EveryKeptInputHoldsTheProperties) {
  const char* root = std::getenv("KIV_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  for (const Target& target : kTargets) {
    const fs::path dir = fs::path(root) / "tests/kiv/corpus" / target.name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int inputs = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      ++inputs;
      EXPECT_EQ(target.check(ReadFile(entry.path())), "") << entry.path();
    }
    EXPECT_GE(inputs, 10) << target.name;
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
      {"{\"DETAILS\":{\"a\":\"b\"},\"QUERYID\":\"q\"}", true},
      {"{\"deta\u0131ls\":{\"a\":\"b\"},\"query\u0131d\":\"q\"}", false},
      {"{\"DETA\u0130LS\":{\"a\":\"b\"},\"QUERY\u0130D\":\"q\"}", false},
      {"{\"cla\u017f\u017f\":\"long s folds to s\"}", true},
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
