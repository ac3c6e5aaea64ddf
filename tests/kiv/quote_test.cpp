// SPDX-License-Identifier: Apache-2.0
#include "kiv/quote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"

namespace {

using kiv::testing::PrintTo;

struct QuoteCase {
  const char* name;
  // A std::string, not a C string, because one case holds a NUL byte and passes its length of 3
  // explicitly.
  std::string input;
  // Includes the surrounding quotes, so the empty input expects two quote characters.
  std::string expected;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, WritesADoubleQuotedLiteralWithEscapes) {
  EXPECT_EQ(kiv::Quote(GetParam().input), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(
        QuoteCase{.name = "empty", .input = "", .expected = R"("")"},
        QuoteCase{.name = "plain", .input = "hello world", .expected = R"("hello world")"},
        QuoteCase{.name = "quote and backslash", .input = R"(a"b\c)", .expected = R"("a\"b\\c")"},
        QuoteCase{
            .name = "named escapes", .input = "\a\b\f\n\r\t\v", .expected = R"("\a\b\f\n\r\t\v")"},
        QuoteCase{.name = "other control bytes",
                  .input = std::string("\x00\x01\x1f", 3),
                  .expected = R"("\x00\x01\x1f")"},
        QuoteCase{.name = "delete", .input = "\x7f", .expected = R"("\x7f")"},
        QuoteCase{.name = "printable unicode kept",
                  .input = "caf\u00e9 \u65e5\u672c \U0001F600",
                  .expected = "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
        QuoteCase{.name = "no-break space", .input = "a\u00a0b", .expected = R"("a\u00a0b")"},
        QuoteCase{.name = "next line control", .input = "\u0085", .expected = R"("\u0085")"},
        QuoteCase{.name = "zero width space is a format char",
                  .input = "\u200b",
                  .expected = R"("\u200b")"},
        QuoteCase{.name = "line separator", .input = "\u2028", .expected = R"("\u2028")"},
        QuoteCase{.name = "private use above the BMP",
                  .input = "\U000F0000",
                  .expected = R"("\U000f0000")"},
        QuoteCase{.name = "unassigned", .input = "\U000E0080", .expected = R"("\U000e0080")"},
        QuoteCase{.name = "byte order mark", .input = "\ufeff", .expected = R"("\ufeff")"},
        QuoteCase{.name = "invalid lead byte", .input = "a\xffz", .expected = R"("a\xffz")"},
        QuoteCase{.name = "truncated sequence", .input = "\xe2\x82", .expected = R"("\xe2\x82")"},
        QuoteCase{.name = "overlong slash", .input = "\xc0\xaf", .expected = R"("\xc0\xaf")"},
        QuoteCase{
            .name = "surrogate half", .input = "\xed\xa0\x80", .expected = R"("\xed\xa0\x80")"},
        QuoteCase{.name = "above U+10FFFF",
                  .input = "\xf4\x90\x80\x80",
                  .expected = R"("\xf4\x90\x80\x80")"},
        QuoteCase{.name = "combining mark", .input = "e\u0301", .expected = "\"e\u0301\""}),
    kiv::testing::ByCaseName());

}  // namespace
