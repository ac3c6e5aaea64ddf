// SPDX-License-Identifier: Apache-2.0
// The client's request authentication: signatures on the server's clock, and bearer tokens.
#include "kiv/internal/auth.hpp"

#include <algorithm>
#include <limits>

#include "kiv/internal/token_source.hpp"
#include "kiv/kiv.hpp"

namespace kiv {

Error Client::authenticateRequest(HttpRequest& request, std::string_view method,
                                  std::string_view target, std::string_view body) {
  if (!AppKey.empty()) return signRequest(request, method, target, body);
  if (!ClientID.empty()) {
    if (!oauth2TokenSource) {
      return Error::Wrap("failed to retrieve OAuth2 Access Token",
                         Error::New("no token source: the client was not made with OAuth2 "
                                    "credentials"));
    }
    Result<internal::Token> token = internal::obtainToken(*oauth2TokenSource, tokenHTTPClient());
    if (!token) return Error::Wrap("failed to retrieve OAuth2 Access Token", token.error());
    request.headers.Set("Authorization", "Bearer " + token->access_token);
    return {};
  }
  if (!AccessToken.empty()) request.headers.Set("Authorization", "Bearer " + AccessToken);
  return {};
}

std::shared_ptr<HttpClient> Client::tokenHTTPClient() const {
  // The built-in client made with this one follows redirects to other origins, which a token
  // request (carrying the client secret) must not: the token source's own client, made with the
  // same options, stands in for it.
  if (!TokenRequestsThroughHTTPClient || !HTTPClient) return nullptr;
  const bool built_in =
      !builtInHTTPClient.owner_before(HTTPClient) && !HTTPClient.owner_before(builtInHTTPClient);
  return built_in ? nullptr : HTTPClient;
}

Error Client::signRequest(HttpRequest& request, std::string_view method, std::string_view target,
                          std::string_view body) {
  Result<std::chrono::nanoseconds> delta = TimeDelta();
  if (!delta) return delta.error();
  const std::int64_t server_now_ns =
      internal::SaturatingSub(internal::NanosSinceEpoch(internal::getLocalTime()), delta->count());
  const std::int64_t timestamp =
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(server_now_ns)).count();
  request.headers.Add("X-Kiv-Timestamp", std::to_string(timestamp));
  request.headers.Add("X-Kiv-Consumer", ConsumerKey);
  request.headers.Add("X-Kiv-Signature",
                      internal::Signature(AppSecret, ConsumerKey, method, target, body, timestamp));
  return {};
}

Result<std::chrono::nanoseconds> Client::TimeDelta() {
  return getTimeDelta();
}

Result<std::chrono::nanoseconds> Client::getTimeDelta() {
  if (const std::int64_t cached = timeDelta.load(); cached != internal::kNoTimeDelta) {
    return std::chrono::nanoseconds(cached);
  }
  Result<std::int64_t> server_seconds = getTime();
  if (!server_seconds) return server_seconds.error();
  const std::int64_t local_ns = internal::NanosSinceEpoch(internal::getLocalTime());

  // local - server, saturated: the server may answer any 64-bit number of seconds. The one value
  // that marks the cell as empty is kept out of the range.
  std::int64_t server_ns = 0;
  if (__builtin_mul_overflow(*server_seconds, std::int64_t{1'000'000'000}, &server_ns)) {
    server_ns = *server_seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                    : std::numeric_limits<std::int64_t>::min();
  }
  const std::int64_t offset =
      std::max(internal::SaturatingSub(local_ns, server_ns), internal::kNoTimeDelta + 1);
  timeDelta.store(offset);
  return std::chrono::nanoseconds(offset);
}

Result<std::int64_t> Client::getTime() {
  std::int64_t seconds = 0;
  if (Error e = GetUnAuth("/auth/time", &seconds)) return e;
  return seconds;
}

}  // namespace kiv
