#include "kiv/quote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"

namespace {

struct QuoteCase {
  const char* name;
  std::string input;
  std::string expected;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, WritesGoStyleLiteral) {
  EXPECT_EQ(kiv::Quote(GetParam().input), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(QuoteCase{"empty", "", R"("")"},
                      QuoteCase{"plain", "hello world", R"("hello world")"},
                      QuoteCase{"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
                      QuoteCase{"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                      QuoteCase{"other control bytes", std::string("\x00\x01\x1f", 3),
                                R"("\x00\x01\x1f")"},
                      QuoteCase{"delete", "\x7f", R"("\x7f")"},
                      QuoteCase{"printable unicode kept", "caf\u00e9 \u65e5\u672c \U0001F600",
                                "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
                      QuoteCase{"no-break space", "a\u00a0b", R"("a\u00a0b")"},
                      QuoteCase{"next line control", "\u0085", R"("\u0085")"},
                      QuoteCase{"zero width space is a format char", "\u200b", R"("\u200b")"},
                      QuoteCase{"line separator", "\u2028", R"("\u2028")"},
                      QuoteCase{"private use above the BMP", "\U000F0000", R"("\U000f0000")"},
                      QuoteCase{"unassigned", "\U000E0080", R"("\U000e0080")"},
                      QuoteCase{"byte order mark", "\ufeff", R"("\ufeff")"},
                      QuoteCase{"invalid lead byte", "a\xffz", R"("a\xffz")"},
                      QuoteCase{"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
                      QuoteCase{"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
                      QuoteCase{"surrogate half", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                      QuoteCase{"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                      QuoteCase{"combining mark", "e\u0301", "\"e\u0301\""}),
    kiv::testing::ByCaseName());

}  // namespace
