// SPDX-License-Identifier: Apache-2.0
#include "kiv/base/ascii.hpp"

#include <algorithm>

namespace kiv {
namespace {

// Maps each byte through range checks on plain letters, so multi-byte UTF-8 sequences, whose bytes
// are all 0x80 or above, pass unchanged.
constexpr char LowerASCII(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// For 'q', 113 - 97 + 65 gives 81, which is 'Q'.
constexpr char UpperASCII(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept {
  // Sizes are compared first because this form of std::equal takes no end for b and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

std::string ToLowerASCII(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), LowerASCII);
  return lower;
}

std::string ToUpperASCII(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), UpperASCII);
  return upper;
}

}  // namespace kiv
