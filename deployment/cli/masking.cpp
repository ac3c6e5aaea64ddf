// SPDX-License-Identifier: Apache-2.0
#include "masking.hpp"

#include <cstdio>

#include "kiv/base/ascii.hpp"

namespace kiv::cli {
namespace {

constexpr std::size_t kShownCharacters = 4;
// In bytes. At this length the 4 characters shown are a third of an ASCII secret; in a longer one
// they are less.
constexpr std::size_t kShortestShown = 12;

bool ContainsFolded(std::string_view text, std::string_view part) {
  // The sum on the left avoids a subtraction that would wrap around when part is longer than text;
  // the loop then does not run.
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualFoldASCII(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Backslash, "x", two digits and the closing NUL make 5. Bytes from 0x80 up are copied
      // unchanged, which keeps UTF-8 text readable.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Mask(std::string_view secret) {
  if (secret.empty()) return {};
  std::string masked = "****";
  if (secret.size() < kShortestShown) return masked;
  // Back to the start of the 4th character from the end, skipping UTF-8 continuation bytes.
  std::size_t start = secret.size();
  // Only a byte that starts a character is counted. "abcdefghijklmn" stops at index 10 and gives
  // "****klmn"; a three-byte character moves start by three but counts once.
  for (std::size_t shown = 0; shown < kShownCharacters && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(secret[start]) & 0xC0) != 0x80) ++shown;
  }
  masked += Printable(secret.substr(start));
  return masked;
}

bool IsCredentialHeader(std::string_view name) {
  for (std::string_view exact :
       {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2", "Set-Cookie", "Set-Cookie2",
        "X-Kiv-Application", "X-Kiv-Consumer", "X-Kiv-Signature", "X-Kiv-Timestamp"}) {
    if (EqualFoldASCII(name, exact)) return true;
  }
  // Matches anywhere in the name, so "Idempotency-Key" is masked too.
  for (std::string_view part : {"token", "secret", "key", "auth", "session", "password"}) {
    if (ContainsFolded(name, part)) return true;
  }
  return false;
}

std::string ShownHeaderValue(std::string_view name, std::string_view value) {
  if (!IsCredentialHeader(name)) return Printable(value);
  // A timestamp is no secret, but it is signed with one: shown, as it helps to see clock skew.
  if (EqualFoldASCII(name, "X-Kiv-Timestamp")) return Printable(value);
  // The first word is kept only if it looks like a scheme. "Bearer abc" becomes "Bearer ****",
  // while a first word holding "=", ";" or "," may be data, and the whole value is masked.
  const std::size_t space = value.find(' ');
  if (space != std::string_view::npos && space > 0 &&
      value.substr(0, space).find_first_of("=;,") == std::string_view::npos &&
      (EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Proxy-Authorization"))) {
    return Printable(value.substr(0, space + 1)) + Mask(value.substr(space + 1));
  }
  return Mask(value);
}

std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(
      authority, end == std::string_view::npos ? std::string_view::npos : end - authority);
  const std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return Printable(url);
  return Printable(std::string(url.substr(0, authority)) +
                   std::string(url.substr(authority + at + 1)));
}

}  // namespace kiv::cli
