// SPDX-License-Identifier: Apache-2.0
// The provider's side of the protocol: the API's time and server-list paths, the OAuth 2.0 token
// endpoint, and the checks of every credential, apart from any socket so that it can be tested
// request by request.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_message.hpp"

namespace kiv::emulator {

// The provider's API hosts (one per endpoint of the client's table) and its OAuth 2.0 token hosts.
const std::vector<std::string>& ApiHosts();
const std::vector<std::string>& TokenHosts();
// Whether the host of `authority` ("host:port", or a host alone) is one of those, in any case.
bool IsProviderHost(std::string_view authority);

// Whether a presented secret is the expected one, compared in constant time; never for an empty
// expected one.
bool SameSecret(std::string_view presented, std::string_view expected);

// The credentials the emulator accepts.
struct Credentials {
  std::string application_key;
  std::string application_secret;
  std::string consumer_key;
  std::string client_id;
  std::string client_secret;
  std::string access_token;  // a fixed bearer token
};

// How the token endpoint lets clients authenticate.
enum class ClientAuth { kAny, kBasicOnly, kFormOnly };

using ServerClock = std::function<std::chrono::system_clock::time_point()>;

struct ProviderSettings {
  Credentials credentials;
  std::vector<std::string> servers;  // what "/1.0/vps/" lists at first, in order
  // Lifetime of the tokens the token endpoint issues; zero: they never expire.
  std::chrono::seconds token_lifetime{3600};
  // How far a signed request's timestamp may lie from the server clock, either way.
  std::chrono::seconds timestamp_window{300};
  ClientAuth client_auth = ClientAuth::kAny;
  ServerClock clock;  // the API server's clock; empty: the system clock
};

// Classes of the API's error answers.
inline constexpr std::string_view kBadRequest = "Client::BadRequest";
inline constexpr std::string_view kUnauthorized = "Client::Unauthorized";
inline constexpr std::string_view kForbidden = "Client::Forbidden";
inline constexpr std::string_view kNotFound = "Client::NotFound";
inline constexpr std::string_view kMethodNotAllowed = "Client::MethodNotAllowed";

// An error answer in the API's form: {"class": ..., "message": ...} and "X-Kiv-QueryID".
Response ApiErrorResponse(int status, std::string_view error_class, std::string_view message,
                          std::string_view query_id);

// "$1$" and the lower-case hex SHA-1 of the signature input.
std::string ExpectedSignature(std::string_view secret, std::string_view consumer,
                              std::string_view method, std::string_view url, std::string_view body,
                              std::string_view timestamp);

// Answers requests; safe to call from several threads at once.
class Provider {
 public:
  explicit Provider(ProviderSettings settings);

  // The answer to `request`, which arrived over TLS; `query_id` identifies it in the answer.
  Response Handle(const Request& request, std::string_view query_id);

  const ProviderSettings& settings() const { return settings_; }
  // The access tokens issued so far, oldest first (at most kMaxTokens are remembered).
  std::vector<std::string> IssuedTokens() const;

  // The servers that GET /1.0/vps/ lists now: those of the settings, then the ones created.
  std::vector<std::string> Servers() const;

  static constexpr std::size_t kMaxTokens = 10000;
  // Servers that POST /1.0/vps/ may create in all.
  static constexpr std::size_t kMaxCreatedServers = 1000;

 private:
  std::chrono::system_clock::time_point Now() const;
  Response Time(const Request& request, std::string_view query_id);
  Response Servers(const Request& request, std::string_view query_id);
  Response CreateServer(const Request& request, std::string_view query_id);
  Response Echo(const Request& request, std::string_view query_id);
  Response Token(const Request& request, std::string_view query_id);
  // A new access token, remembered for the API, and the answer that gives it.
  Response IssueToken(std::string_view query_id);
  // The error answer for a request whose credentials fail, or none when they pass.
  std::optional<Response> CheckCredentials(const Request& request, std::string_view query_id);
  std::optional<Response> CheckBearer(std::string_view authorization, std::string_view query_id);
  std::optional<Response> CheckSignature(const Request& request, std::string_view query_id);

  ProviderSettings settings_;
  mutable std::mutex mu_;
  // Issued token -> its expiry (none: never), and the order of issue for the bound.
  std::map<std::string, std::optional<std::chrono::system_clock::time_point>, std::less<>> tokens_;
  std::deque<std::string> token_order_;
  std::vector<std::string> servers_;  // what GET /1.0/vps/ lists
  std::size_t created_ = 0;
};

}  // namespace kiv::emulator
