// SPDX-License-Identifier: Apache-2.0
// Helpers of request authentication: the signature, the local clock, header values.
#include "kiv/internal/auth.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "kiv/base/ascii.hpp"

namespace kiv::internal {
namespace {
// Builds the text that a signed request is hashed from and checks header values. Signature joins
// its fields and hands them to SHA1Hex, which does the hashing through OpenSSL. Local time comes
// through the replaceable pointer getLocalTime, which starts at SystemNow; the two integer helpers
// work on such times without wrapping round.
std::chrono::system_clock::time_point SystemNow() {
  return std::chrono::system_clock::now();
}
}  // namespace

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
    // A difference can overflow downwards only when b is positive and upwards only when b is
    // negative: the minimum less 1 stays the minimum, and 0 less the minimum gives the maximum.
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return result;
}

std::int64_t NanosSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

LocalClock getLocalTime = &SystemNow;

std::string SHA1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty result marks a failed digest, since success gives 40 digits for SHA-1's 20 bytes.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string Signature(std::string_view appSecret, std::string_view consumerKey,
                      std::string_view method, std::string_view target, std::string_view body,
                      std::int64_t timestamp) {
  std::string input;
  // The 26 covers five separators and the at most 20 characters of a 64-bit timestamp.
  input.reserve(appSecret.size() + consumerKey.size() + method.size() + target.size() +
                body.size() + 26);
  // Field order is part of the signature, and an empty field keeps its separator: "s", "c", "GET",
  // "u", no body and time 5 give "s+c+GET+u++5".
  for (std::string_view field : {appSecret, consumerKey, method, target, body}) {
    input += field;
    input += '+';
  }
  input += std::to_string(timestamp);
  return "$1$" + SHA1Hex(input);
}

bool BreaksHeaderLine(std::string_view value) noexcept {
  // The explicit length 3 keeps the NUL in the set, where a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Error HeaderValueError(std::string_view name) {
  std::string text(name);
  text += " holds a CR, LF or NUL byte, which a header value cannot carry";
  return Error::New(std::move(text));
}

bool IsCredentialHeader(std::string_view name) noexcept {
  return std::any_of(kCredentialHeaders.begin(), kCredentialHeaders.end(),
                     [name](std::string_view known) { return EqualFoldASCII(name, known); });
}

}  // namespace kiv::internal
