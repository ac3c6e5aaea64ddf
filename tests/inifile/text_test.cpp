// SPDX-License-Identifier: Apache-2.0
#include "inifile/internal/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kiv/quote.hpp"

namespace kiv::inifile::internal {
namespace {

// Checks that trimming treats Unicode white space as whole characters: the tests build their input
// with utf8, pass it to trim, trimLeft and trimRight and compare the bytes left. utf8 picks one,
// two or three bytes by range and goes no further than U+FFFF, enough for the code points used
// here; U+3000 becomes E3 80 80 and U+0085 becomes C2 85.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(Whitespace, EveryWhiteSpaceCharacterIsTrimmedFromBothEnds) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : spaces) {
    const std::string space = utf8(c);
    // Two in front show that a whole run goes, while the one between x and y must survive.
    EXPECT_EQ(trim(space + space + "x" + space + "y" + space), "x" + space + "y")
        << "U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trimLeft(space + "x" + space), "x" + space);
    EXPECT_EQ(trimRight(space + "x" + space), space + "x");
  }
}

TEST(Whitespace, LookAlikesAndBrokenBytesAreNotTrimmed) {
  const std::string kept[] = {
      utf8(0x200B),  // zero width space
      utf8(0x2060),  // word joiner
      utf8(0xFEFF),  // byte order mark
      utf8(0x180E),  // Mongolian vowel separator, no longer White_Space
      utf8(0x84),
      utf8(0x2027),
      utf8(0x2030),
      utf8(0x3001),
      "\xC2",      // truncated sequence
      "\xA0",      // lone continuation byte of U+00A0
      "\xE2\x80",  // truncated U+2000
      "\xC0\xA0",  // overlong form of the space
      std::string(1, '\0'),
  };
  for (const std::string& bytes : kept) {
    // The bytes stand outermost, so trimming must stop at them and the plain spaces inside stay
    // too.
    EXPECT_EQ(trim(bytes + " x " + bytes), bytes + " x " + bytes) << Quote(bytes);
  }
}

TEST(Whitespace, OnlyWhitespaceTrimsToNothing) {
  EXPECT_EQ(trim(" \t\r\n" + utf8(0x3000) + utf8(0x85)), "");
  EXPECT_EQ(trim(""), "");
}

}  // namespace
}  // namespace kiv::inifile::internal
