// SPDX-License-Identifier: Apache-2.0
// Text handling of the configuration file dialect: Unicode whitespace on UTF-8 bytes. Internal to
// inifile; no promise to users.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::inifile::internal {

// The length of the whitespace character (Unicode White_Space) that starts `text`, or 0 when
// `text` does not start with one. Bytes that are not valid UTF-8 are never whitespace.
std::size_t leadingSpaceLength(std::string_view text) noexcept;
// The same for the whitespace character that ends `text`.
std::size_t trailingSpaceLength(std::string_view text) noexcept;

constexpr bool isAsciiSpace(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Inline, as every line is trimmed: ASCII is handled here, a byte that may start or end a wider
// space character by the functions above.
inline std::string_view trimLeft(std::string_view text) noexcept {
  for (;;) {
    std::size_t ascii = 0;
    while (ascii < text.size() && isAsciiSpace(text[ascii])) ++ascii;
    text.remove_prefix(ascii);
    // No wider space starts below 0xC2.
    if (text.empty() || static_cast<unsigned char>(text.front()) < 0xC2) return text;
    const std::size_t wide = leadingSpaceLength(text);
    if (wide == 0) return text;
    text.remove_prefix(wide);
  }
}

inline std::string_view trimRight(std::string_view text) noexcept {
  for (;;) {
    std::size_t ascii = 0;
    while (ascii < text.size() && isAsciiSpace(text[text.size() - 1 - ascii])) ++ascii;
    text.remove_suffix(ascii);
    if (text.empty() || static_cast<unsigned char>(text.back()) < 0x80) return text;
    const std::size_t wide = trailingSpaceLength(text);
    if (wide == 0) return text;
    text.remove_suffix(wide);
  }
}

inline std::string_view trim(std::string_view text) noexcept {
  return trimRight(trimLeft(text));
}

}  // namespace kiv::inifile::internal
