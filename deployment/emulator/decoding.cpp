// SPDX-License-Identifier: Apache-2.0
#include "decoding.hpp"

#include <algorithm>

#include "kiv/base/quote.hpp"

namespace kiv::emulator {
namespace {

// The value of a hex digit, or -1.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value of a base64 digit, or -1.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> FormDecode(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '%') {
      // "%2B" still gives a plus sign, since decoded bytes are not looked at again.
      out += text[at] == '+' ? ' ' : text[at];
      ++at;
      continue;
    }
    // substr stops at the end of the text, so a cut "%4" gives two characters; the size is tested
    // first to keep the indexing in range.
    const std::string_view escape = text.substr(at, 3);
    if (escape.size() < 3 || Hex(escape[1]) < 0 || Hex(escape[2]) < 0) {
      return Error::New("invalid URL escape " + Quote(escape));
    }
    // "%2F" gives 2 << 4 | 15 = 47, which is "/".
    out += static_cast<char>(Hex(escape[1]) << 4 | Hex(escape[2]));
    at += 3;
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  // "<=" lets start reach the end after a trailing "&"; that last empty field is skipped below.
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view field = body.substr(start, end - start);
    start = end + 1;
    if (field.empty()) continue;
    // The split comes before decoding, so an escaped "&" or "=" stays data. "a=b=c" is a with
    // "b=c"; a field without "=" is a name with an empty value.
    const std::size_t equals = field.find('=');
    Result<std::string> name = FormDecode(field.substr(0, equals));
    Result<std::string> value = FormDecode(
        equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1));
    if (!name) return name.error();
    if (!value) return value.error();
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

Result<std::string> Base64Decode(std::string_view text) {
  const Error malformed = Error::New("malformed base64");
  if (text.size() % 4 != 0) return malformed;
  // At most two "=", at the very end.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  unsigned bits = 0;
  int count = 0;
  // A "=" anywhere but in the counted padding reaches Sextet and fails, so "====" is malformed.
  for (char c : text.substr(0, text.size() - padding)) {
    const int sextet = Sextet(c);
    if (sextet < 0) return malformed;
    bits = (bits << 6 | static_cast<unsigned>(sextet)) & 0xFFFFFF;
    count += 6;
    // Four digits make three bytes: count goes 6, 12 to 4, 10 to 2, 8 to 0. "QQ==" gives 16 and
    // 16, 12 bits in all: the upper eight are 65, "A", and the last four are dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

}  // namespace kiv::emulator
