// SPDX-License-Identifier: Apache-2.0
#include "terminal_text.hpp"

#include <cstdio>

namespace kiv::cli {
namespace {

enum class Control { kNone, kByte, kC1 };

// What starts at `text[0]`, and how many bytes it takes.
Control Classify(std::string_view text, bool line, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[0]);
  length = 1;
  if (byte < 0x20)
    return (!line && (byte == '\t' || byte == '\n')) ? Control::kNone : Control::kByte;
  if (byte == 0x7f) return Control::kByte;
  if (byte < 0x80) return Control::kNone;
  const std::size_t sequence = Utf8SequenceLength(text);
  if (sequence == 0) return byte <= 0x9f ? Control::kByte : Control::kNone;
  length = sequence;
  // U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
  if (byte == 0xc2 && static_cast<unsigned char>(text[1]) <= 0x9f) return Control::kC1;
  return Control::kNone;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned low = 0x80;
  unsigned high = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    if (b0 == 0xe0) low = 0xa0;   // no overlong form
    if (b0 == 0xed) high = 0x9f;  // no surrogate
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

bool HasControls(std::string_view text, bool line) {
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    if (Classify(text.substr(i), line, length) != Control::kNone) return true;
  }
  return false;
}

std::string Harmless(std::string_view text, bool line) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    const Control control = Classify(text.substr(i), line, length);
    if (control == Control::kNone) {
      out.append(text.substr(i, length));
      continue;
    }
    char escape[8];
    if (control == Control::kC1) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
    } else {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
    }
    out += escape;
  }
  return out;
}

}  // namespace kiv::cli
