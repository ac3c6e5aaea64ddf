// SPDX-License-Identifier: Apache-2.0
#include "kiv/base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

struct FoldCase {
  std::string a, b;
  bool equal;
};

TEST(EqualFoldASCII, MatchesLettersOfEitherCaseAndNothingElse) {
  const FoldCase cases[] = {
      {"Content-Type", "content-type", true},
      {"X-KIV-QUERYID", "X-Kiv-QueryID", true},
      {"", "", true},
      {"abc", "abcd", false},
      // The neighbours of the letters are no letters: @ [ ` { differ from each other.
      {"@[", "`{", false},
      // Bytes beyond ASCII compare as they are: no folding of É and é, nor of the Kelvin sign.
      {"\xC3\x89", "\xC3\xA9", false},
      {"\xE2\x84\xAA", "k", false},
      {"\xE2\x84\xAA", "\xE2\x84\xAA", true},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), "ab", false},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << "'" << c.a << "' and '" << c.b << "'";
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << "'" << c.b << "' and '" << c.a << "'";
  }
}

TEST(ASCIICase, ChangesOnlyTheLetters) {
  const std::string all = [] {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
  }();
  const std::string lower = ToLowerASCII(all);
  const std::string upper = ToUpperASCII(all);
  ASSERT_EQ(lower.size(), 256u);
  ASSERT_EQ(upper.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const bool capital = b >= 'A' && b <= 'Z';
    const bool small = b >= 'a' && b <= 'z';
    EXPECT_EQ(static_cast<unsigned char>(lower[b]), capital ? b + 32 : b) << "byte " << b;
    EXPECT_EQ(static_cast<unsigned char>(upper[b]), small ? b - 32 : b) << "byte " << b;
  }
  EXPECT_EQ(ToLowerASCII("Permission Denied"), "permission denied");
  EXPECT_EQ(ToUpperASCII("application_key"), "APPLICATION_KEY");
}

}  // namespace
}  // namespace kiv
