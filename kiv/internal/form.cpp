// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/form.hpp"

#include <openssl/evp.h>

#include "kiv/base/quote.hpp"

namespace kiv::internal {
namespace {

// Encodes and decodes form fields byte by byte and converts base64 both ways. ParseForm cuts a
// body at "&" and at the first "=" before FormDecode runs on each side, so escaped separators stay
// inside their field. The functions share no state, and a decoder that meets bad input returns an
// error and drops what it had built.
bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Without the cast, a byte from 0x80 up could be negative and index outside kHex; 0xE9
      // becomes "%E9".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

Result<std::string> FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // A missing digit counts as a bad one, so "%4" at the end fails instead of reading past the
      // text; "%2F" gives 2 * 16 + 15 = 47, a "/".
      const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error::New("invalid URL escape " + Quote(text.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    Result<std::string> name = FormDecode(pair.substr(0, eq));
    if (!name) return name.error();
    // A pair without "=" is a name with an empty value; "a=b=c" gives "a" and "b=c".
    Result<std::string> value =
        FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return value.error();
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

std::string Base64Encode(std::string_view data) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes:
  // 4 bytes need 4 * 2 + 1 = 9, which resize cuts to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return Error::New("malformed base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    unsigned value = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      unsigned digit = 0;
      // "=" may stand only in the last two places of the last group; the padding == 0 test below
      // refuses a digit after it, as in "QQ=A".
      if (c == '=' && last && j >= 2) {
        ++padding;
      } else if (const std::size_t pos = kAlphabet.find(c);
                 c != '\0' && pos != std::string_view::npos && padding == 0) {
        digit = static_cast<unsigned>(pos);
      } else {
        return Error::New("malformed base64");
      }
      value = value << 6 | digit;
    }
    // The 24 bits hold three bytes, less one for each "=": "TWE=" gives 0x4D6100, of which 0x4D
    // and 0x61 are kept, "Ma".
    out += static_cast<char>(value >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(value >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(value & 0xFF);
  }
  return out;
}

}  // namespace kiv::internal
