// SPDX-License-Identifier: Apache-2.0
// The client's request authentication: the method its credentials choose (see auth_methods.hpp),
// and the clock offset that signed requests need.
#include <algorithm>
#include <limits>

#include "kiv/internal/auth_methods.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/kiv.hpp"

namespace kiv {

Error Client::authenticateRequest(HttpRequest& request, std::string_view method,
                                  std::string_view target, std::string_view body, bool noWait) {
  const internal::AuthMethodRow* chosen = internal::ChosenMethod(*this);
  if (chosen == nullptr) return {};  // no credentials: the API's answer decides
  return chosen->authenticate(
      *this, request, {.method = method, .target = target, .body = body, .no_wait = noWait});
}

namespace internal {

TokenSource* AuthAccess::tokenSource(Client& client) {
  return client.oauth2TokenSource.get();
}

void AuthAccess::setTokenSource(Client& client, std::shared_ptr<TokenSource> source) {
  client.oauth2TokenSource = std::move(source);
}

std::shared_ptr<HttpClient> AuthAccess::tokenHTTPClient(const Client& client) {
  // The built-in client made with this one follows redirects to other origins, which a token
  // request (carrying the client secret) must not: the token source's own client, made with the
  // same options, stands in for it.
  const std::shared_ptr<HttpClient>& http = client.HTTPClient;
  if (!client.TokenRequestsThroughHTTPClient || !http) return nullptr;
  const std::weak_ptr<HttpClient>& built_in = client.builtInHTTPClient;
  const bool is_built_in = !built_in.owner_before(http) && !http.owner_before(built_in);
  return is_built_in ? nullptr : http;
}

bool AuthAccess::knowsTimeDelta(const Client& client) {
  return client.timeDelta.load() != kNoTimeDelta;
}

}  // namespace internal

Result<std::chrono::nanoseconds> Client::TimeDelta() {
  return getTimeDelta();
}

Result<std::chrono::nanoseconds> Client::getTimeDelta() {
  if (const std::int64_t cached = timeDelta.load(); cached != internal::kNoTimeDelta) {
    return std::chrono::nanoseconds(cached);
  }
  Result<std::int64_t> server_seconds = getTime();
  // A failed request stores nothing, so the next call asks the server again.
  if (!server_seconds) return server_seconds.error();
  const std::int64_t local_ns = internal::NanosSinceEpoch(internal::getLocalTime());

  // local - server, saturated: the server may answer any 64-bit number of seconds. The one value
  // that marks the cell as empty is kept out of the range.
  std::int64_t server_ns = 0;
  // 10,000,000,000 seconds would be 10^19 ns, past the 64-bit limit of about 9.22 * 10^18, so the
  // maximum is used instead.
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
  // A signed request would need the very offset being computed and come back here without end.
  if (Error e = GetUnAuth("/auth/time", &seconds)) return e;
  return seconds;
}

}  // namespace kiv
