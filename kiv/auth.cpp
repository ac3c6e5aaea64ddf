// Request authentication: signatures on the server's clock, and bearer tokens.
#include "kiv/internal/auth.hpp"

#include <openssl/evp.h>

#include "kiv/internal/token_source.hpp"
#include "kiv/kiv.hpp"

namespace kiv {

namespace detail {

namespace {
std::chrono::system_clock::time_point SystemNow() {
  return std::chrono::system_clock::now();
}
}  // namespace

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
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
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string Signature(std::string_view appSecret, std::string_view consumerKey,
                      std::string_view method, std::string_view target, std::string_view body,
                      std::int64_t timestamp) {
  std::string input;
  input.reserve(appSecret.size() + consumerKey.size() + method.size() + target.size() +
                body.size() + 26);
  for (std::string_view field : {appSecret, consumerKey, method, target, body}) {
    input += field;
    input += '+';
  }
  input += std::to_string(timestamp);
  return "$1$" + SHA1Hex(input);
}

bool BreaksHeaderLine(std::string_view value) noexcept {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Error HeaderValueError(std::string_view name) {
  std::string text(name);
  text += " holds a CR, LF or NUL byte, which a header value cannot carry";
  return Error::New(std::move(text));
}

}  // namespace detail

Error Client::authenticateRequest(HttpRequest& request, std::string_view method,
                                  std::string_view target, std::string_view body) {
  if (!AppKey.empty()) return signRequest(request, method, target, body);
  if (!ClientID.empty()) {
    if (!oauth2TokenSource) {
      return Error::Wrap("failed to retrieve OAuth2 Access Token",
                         Error::New("no token source: the client was not made with OAuth2 "
                                    "credentials"));
    }
    Result<detail::Token> token = detail::obtainToken(*oauth2TokenSource);
    if (!token) return Error::Wrap("failed to retrieve OAuth2 Access Token", token.error());
    request.headers.Set("Authorization", "Bearer " + token->access_token);
    return {};
  }
  if (!AccessToken.empty()) request.headers.Set("Authorization", "Bearer " + AccessToken);
  return {};
}

Error Client::signRequest(HttpRequest& request, std::string_view method, std::string_view target,
                          std::string_view body) {
  Result<std::chrono::nanoseconds> delta = TimeDelta();
  if (!delta) return delta.error();
  const std::int64_t server_now_ns =
      detail::SaturatingSub(detail::NanosSinceEpoch(detail::getLocalTime()), delta->count());
  const std::int64_t timestamp =
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(server_now_ns)).count();
  request.headers.Add("X-Kiv-Timestamp", std::to_string(timestamp));
  request.headers.Add("X-Kiv-Consumer", ConsumerKey);
  request.headers.Add("X-Kiv-Signature",
                      detail::Signature(AppSecret, ConsumerKey, method, target, body, timestamp));
  return {};
}

Result<std::chrono::nanoseconds> Client::TimeDelta() {
  return getTimeDelta();
}

Result<std::chrono::nanoseconds> Client::getTimeDelta() {
  if (const std::int64_t cached = timeDelta.load(); cached != detail::kNoTimeDelta) {
    return std::chrono::nanoseconds(cached);
  }
  Result<std::int64_t> server_seconds = getTime();
  if (!server_seconds) return server_seconds.error();
  const std::int64_t local_ns = detail::NanosSinceEpoch(detail::getLocalTime());

  // local - server, saturated: the server may answer any 64-bit number of seconds. The one value
  // that marks the cell as empty is kept out of the range.
  std::int64_t server_ns = 0;
  if (__builtin_mul_overflow(*server_seconds, std::int64_t{1'000'000'000}, &server_ns)) {
    server_ns = *server_seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                    : std::numeric_limits<std::int64_t>::min();
  }
  const std::int64_t offset =
      std::max(detail::SaturatingSub(local_ns, server_ns), detail::kNoTimeDelta + 1);
  timeDelta.store(offset);
  return std::chrono::nanoseconds(offset);
}

Result<std::int64_t> Client::getTime() {
  std::int64_t seconds = 0;
  if (Error e = GetUnAuth("/auth/time", &seconds)) return e;
  return seconds;
}

}  // namespace kiv
