// SPDX-License-Identifier: Apache-2.0
#include "kiv/base/quote.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace kiv {
namespace {

// Turns arbitrary bytes into a double-quoted literal by consuming the input from the front. Quote
// copies printable ASCII directly and passes other bytes to DecodeRune, whose length result
// separates invalid bytes, escaped one at a time, from whole code points. IsPrintable then decides
// whether a code point keeps its original bytes or goes through AppendHexEscape. Calls share
// nothing but this constant digit table.
constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `s` strictly (no overlong forms, no surrogates,
// nothing above U+10FFFF). Returns the length, or 0 when the first byte starts no valid sequence.
std::size_t DecodeRune(std::string_view s, char32_t& rune) {
  // Reads the first byte unchecked, so `s` must not be empty; the loop in Quote guarantees that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so both fall
  // through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, rune = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below the minimum 0x800; ED A0
  // 80 gives the surrogate U+D800; F4 90 80 80 gives 0x110000.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool IsPrintable(char32_t rune) {
  // The one separator accepted; others, such as U+00A0, reach the default case and are escaped.
  if (rune == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  // Highest digit first: four digits use shifts 12, 8, 4 and 0, so 0xA0 becomes 00a0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the common case
      if (byte == '"' || byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      text.remove_prefix(1);
      continue;
    }
    char32_t rune = 0;
    const std::size_t len = DecodeRune(text, rune);
    // Drops a single byte so that decoding resumes at the next one: E2 82 41 becomes \xe2\x82A.
    if (len == 0) {
      AppendHexEscape(out, 'x', byte, 2);
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          AppendHexEscape(out, 'x', rune, 2);
        } else if (IsPrintable(rune)) {
          out.append(text.substr(0, len));
        } else if (rune < 0x10000) {
          AppendHexEscape(out, 'u', rune, 4);
        } else {
          AppendHexEscape(out, 'U', rune, 8);
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace kiv
