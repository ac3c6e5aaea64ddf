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
