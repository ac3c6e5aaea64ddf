// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/signing.hpp"

#include <openssl/evp.h>

#include "kiv/kiv.hpp"

namespace kiv::internal {
namespace {
// Signs API requests with a timestamp moved onto the server's clock. SignRequest reads local time
// through the replaceable getLocalTime, subtracts the client's offset and hands the seconds to
// Signature, which joins them to the secret and request parts for SHA1Hex. The offset must come
// first, because the timestamp is hashed too.
std::chrono::system_clock::time_point SystemNow() {
  return std::chrono::system_clock::now();
}
}  // namespace

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
    // Overflow with positive b means the difference fell below the minimum: -2 minus the maximum
    // gives the minimum.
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
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so byte 0xA7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string Signature(std::string_view appSecret, std::string_view consumerKey,
                      std::string_view method, std::string_view target, std::string_view body,
                      std::int64_t timestamp) {
  std::string input;
  // The 26 covers five separators and a timestamp of up to 20 characters.
  input.reserve(appSecret.size() + consumerKey.size() + method.size() + target.size() +
                body.size() + 26);
  // Empty fields keep their '+': s, k, GET, /x, no body and 5 give "s+k+GET+/x++5".
  for (std::string_view field : {appSecret, consumerKey, method, target, body}) {
    input += field;
    input += '+';
  }
  input += std::to_string(timestamp);
  return "$1$" + SHA1Hex(input);
}

Error SignRequest(Client& client, HttpRequest& request, const Signable& signable) {
  // Checked before TimeDelta, which may have to ask the server.
  if (signable.no_wait && !AuthAccess::knowsTimeDelta(client)) return ErrWouldBlock();
  Result<std::chrono::nanoseconds> delta = client.TimeDelta();
  if (!delta) return delta.error();
  const std::int64_t server_now_ns = SaturatingSub(NanosSinceEpoch(getLocalTime()), delta->count());
  // Floor rounds down even before the epoch: -0.5 s becomes -1, not 0.
  const std::int64_t timestamp =
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(server_now_ns)).count();
  request.headers.Add("X-Kiv-Timestamp", std::to_string(timestamp));
  request.headers.Add("X-Kiv-Consumer", client.ConsumerKey);
  request.headers.Add("X-Kiv-Signature",
                      Signature(client.AppSecret, client.ConsumerKey, signable.method,
                                signable.target, signable.body, timestamp));
  return {};
}

}  // namespace kiv::internal
