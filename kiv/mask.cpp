// SPDX-License-Identifier: Apache-2.0
#include "kiv/mask.hpp"

#include <algorithm>
#include <cstdio>

#include "kiv/base/ascii.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/internal/common/request_rules.hpp"
#include "kiv/internal/transport/redact.hpp"

namespace kiv {
namespace {

// A mask shows at most this many of a secret's last bytes, and never more than a quarter of it.
constexpr std::size_t kShownBytes = 4;
constexpr std::size_t kShownFraction = 4;
constexpr std::size_t kShortestShown = 16;

bool ContainsFolded(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualFoldASCII(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

// Bytes of the tail of a secret that are no character of their own (Latin-1, a cut sequence)
// are written as "\xNN".
std::string ShownTail(std::string_view tail) {
  std::string out;
  while (!tail.empty()) {
    const std::size_t length = Utf8SequenceLength(tail);
    if (length == 0) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(tail[0]));
      out += escape;
      tail.remove_prefix(1);
    } else {
      out += tail.substr(0, length);
      tail.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  return internal::RedactUrl(url);
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  std::string masked = "****";
  if (secret.size() < kShortestShown) return masked;
  const std::size_t shown = std::min(kShownBytes, secret.size() / kShownFraction);
  std::size_t start = secret.size() - shown;
  // A character that the cut splits shows none of its bytes: the tail begins after it.
  for (std::size_t lead = start; lead > 0 && start - lead < 3;) {
    --lead;
    const std::size_t length = Utf8SequenceLength(secret.substr(lead));
    if (length > 1) {
      if (lead + length > start) start = lead + length;
      break;
    }
    if ((static_cast<unsigned char>(secret[lead]) & 0xC0) != 0x80) break;
  }
  return masked + ShownTail(secret.substr(start));
}

bool IsSecretHeader(std::string_view name) {
  if (internal::IsCredentialHeader(name)) return true;
  for (std::string_view exact :
       {"Proxy-Authorization", "Cookie", "Cookie2", "Set-Cookie", "Set-Cookie2"}) {
    if (EqualFoldASCII(name, exact)) return true;
  }
  for (std::string_view part :
       {"token", "secret", "key", "auth", "session", "passw", "credential", "cookie"}) {
    if (ContainsFolded(name, part)) return true;
  }
  return false;
}

std::string MaskHeaderValue(std::string_view name, std::string_view value) {
  if (!IsSecretHeader(name)) return std::string(value);
  // A timestamp is no secret, but it is signed with one: shown, as it helps to see clock skew.
  if (EqualFoldASCII(name, "X-Kiv-Timestamp")) return std::string(value);
  const std::size_t space = value.find(' ');
  if (space != std::string_view::npos && space > 0 &&
      value.substr(0, space).find_first_of("=;,") == std::string_view::npos &&
      (EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Proxy-Authorization"))) {
    const std::string_view scheme = value.substr(0, space);
    // The end of a Basic credential is the end of the client secret in base64: none of it shows.
    const std::string credential =
        EqualFoldASCII(scheme, "Basic") ? "****" : MaskSecret(value.substr(space + 1));
    return std::string(value.substr(0, space + 1)) + credential;
  }
  return MaskSecret(value);
}

}  // namespace kiv
