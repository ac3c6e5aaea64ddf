// SPDX-License-Identifier: Apache-2.0
// The OAuth 2.0 client-credentials token source (RFC 6749, section 4.4). Internal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/error.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/transport/trust_store.hpp"

namespace kiv::internal {

struct Token {
  std::string access_token;
  std::string token_type;
  std::optional<std::chrono::system_clock::time_point> expiry;  // none: never expires
};

struct TokenSourceSettings {
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  std::vector<std::string> scopes;
  // Bound of one whole fetch, from its start to the last byte of the answer read, with
  // both attempts of a probe (Basic, then the form way) together. Zero or negative: no bound.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // The settings of the token requests' HTTP client, those of the API client it belongs to:
  // proxy, trust and connect time-out. Redirects to another origin are never followed, whatever
  // it says, and `timeout` above bounds each fetch.
  HttpClientOptions transport{};
  // The API client's trust (TrustOf), which the source's own client then shares when `transport`
  // names the same authorities; null: a store of its own.
  std::shared_ptr<const TrustStore> trust{};
  // The client that sends the token requests (a test double, say); null: one of the source's own,
  // made from `transport`. A built-in client given here (or to obtainToken) sends them refusing
  // redirects to another origin; any other is used as it is, so it must refuse to follow such a
  // redirect itself: the requests carry the client secret.
  std::shared_ptr<HttpClient> http{};
  // The current time, which a token's expiry counts from and is compared with; empty:
  // std::chrono::system_clock::now.
  std::function<std::chrono::system_clock::time_point()> now{};
};

class TokenSource;
// Makes a token source that sends through the settings' `http`, or else through an HTTP client of
// its own made from their transport (which reads what it leaves unset from the environment now);
// no token is requested until the first obtainToken.
std::shared_ptr<TokenSource> NewTokenSource(TokenSourceSettings settings);
// The current token, fetched (under the source's lock) when none is kept or the kept one expires
// within 10 seconds. A fetch ends within the settings' timeout. Safe to call from several threads:
// a caller that finds a fetch in progress waits for it (no caller's deadline ends that wait),
// then takes the new token or, when the fetch failed, fetches again in its turn. A fetch goes
// through `through` when it is given (the caller's own client, which then sees the token requests
// with the same bound and read limit), else through the source's own client.
Result<Token> obtainToken(TokenSource& source,
                          const std::shared_ptr<HttpClient>& through = nullptr);

// The kept token when it is fresh by the rule of obtainToken, without waiting: none when it is not,
// or when another caller holds the source's lock (a fetch in progress).
std::optional<Token> TryKeptToken(TokenSource& source);

// Internal, exposed for fuzzing and tests: the token or the error that a token endpoint's answer
// gives. `status_text` is the code and reason phrase ("401 Unauthorized"), `content_type` the
// answer's Content-Type header (empty when absent) and `body` what was read of the answer. An
// "expires_in" lifetime counts from `received_at`.
Result<Token> ParseTokenAnswer(int status_code, std::string_view status_text,
                               std::string_view content_type, std::string_view body,
                               std::chrono::system_clock::time_point received_at);
// The same, with "expires_in" counting from the system clock's time of the call.
Result<Token> ParseTokenAnswer(int status_code, std::string_view status_text,
                               std::string_view content_type, std::string_view body);

}  // namespace kiv::internal
