// SPDX-License-Identifier: Apache-2.0
// The authentication methods, each described once, in one row: its value, label and keys as the
// report shows them, its pair and the message when half of it is given, its step in configuration
// resolution, its step in client creation and how it authenticates a request. Configuration
// resolution, client creation, request authentication, the header checks and the resolution
// report all read the rows, so a new method is one more row here and a file for its steps.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kiv/error.hpp"
#include "kiv/http.hpp"
#include "kiv/resolution.hpp"

namespace kiv {
class Client;
}

namespace kiv::internal {

class TokenSource;

// What request authentication and client creation reach of a client beyond its public fields.
struct AuthAccess {
  static TokenSource* tokenSource(Client& client);
  static void setTokenSource(Client& client, std::shared_ptr<TokenSource> source);
  // The client that the token requests go through instead of the token source's own (see
  // Client::TokenRequestsThroughHTTPClient); null: that one.
  static std::shared_ptr<HttpClient> tokenHTTPClient(const Client& client);
  // Whether the client's clock offset has been measured.
  static bool knowsTimeDelta(const Client& client);
};

// One credential: its configuration key (also "KIV_" + the key in capitals), the fields of the
// client and of the caller's settings that hold it, and whether it travels in a header value
// (then CR, LF and NUL are refused).
struct Credential {
  std::string_view key;
  std::string Client::*field;
  std::string ClientSettings::*setting;
  bool in_header;
};

// Every credential, in the order in which they are looked up and reported.
extern const std::span<const Credential> kCredentials;

// The request that a method authenticates: the method text and target URL exactly as the call
// gave and built them, and the body bytes sent. With `no_wait`, a method that would have to wait
// (for the time request, the token source's lock or a token fetch) adds nothing and fails with
// ErrWouldBlock() instead, so that a thread that must not block can hand the work on.
struct Signable {
  std::string_view method;
  std::string_view target;
  std::string_view body;
  bool no_wait = false;
};

// What a method gives in the no_wait mode when it cannot authenticate without waiting.
const Error& ErrWouldBlock();

struct AuthMethodRow {
  // Its value, label, summary and keys; with `about.Paired`, its first two keys go together.
  AuthMethodInfo about;
  // The message when only one key of the pair is given.
  std::string_view pair_message;
  // Configuration resolution's step for the method, the last check, once the endpoint's base URL
  // is in `c.BaseURL`: refuses an endpoint that the method cannot serve, and notes in the report
  // what the method will need (the token URL). None: nothing to check.
  Error (*prepare)(Configuration& c);
  // Client creation's step for the method, once the client holds the resolved credentials and
  // endpoint: gives it what its requests will need (a token source). None: nothing.
  void (*attach)(Client& client, const Configuration& c, const HttpClientOptions& transport);
  // Request authentication takes the first method, in table order, whose `chooser` is set.
  std::string Client::*chooser;
  // Adds the method's headers to `request`.
  Error (*authenticate)(Client& client, HttpRequest& request, const Signable& signable);
};

// The methods, in the order that the messages name them and request authentication tries them:
// signed requests, OAuth 2.0 client credentials, a fixed access token.
extern const std::span<const AuthMethodRow> kAuthMethods;

// The method whose chooser is set first, or none (the request goes out without credentials).
const AuthMethodRow* ChosenMethod(const Client& client);

// The row of `method`; none for AuthMethod::kNone.
const AuthMethodRow* RowOf(AuthMethod method);

}  // namespace kiv::internal
