// SPDX-License-Identifier: Apache-2.0
// The authentication methods, each described once: its name as the messages spell it, its keys,
// its checks and how it authenticates a request. Configuration resolution, request
// authentication, the header checks and the resolution report all read this description, so a
// new method is one more row here and a file for its way of authenticating.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/error.hpp"
#include "kiv/http.hpp"

namespace kiv {
class Client;
}

namespace kiv::internal {

class TokenSource;

// What request authentication reads of a client beyond its public fields.
struct AuthAccess {
  static TokenSource* tokenSource(Client& client);
  // The client that the token requests go through instead of the token source's own (see
  // Client::TokenRequestsThroughHTTPClient); null: that one.
  static std::shared_ptr<HttpClient> tokenHTTPClient(const Client& client);
};

// One credential: its configuration key (also "KIV_" + the key in capitals), the client's field
// that holds it, and whether it travels in a header value (then CR, LF and NUL are refused).
struct Credential {
  std::string_view key;
  std::string Client::*field;
  bool in_header;
};

// Every credential, in the order in which they are looked up and reported.
extern const std::array<Credential, 6> kCredentials;

// The request that a method authenticates: the method text and target URL exactly as the call
// gave and built them, and the body bytes sent.
struct Signable {
  std::string_view method;
  std::string_view target;
  std::string_view body;
};

struct AuthMethod {
  std::string_view name;  // "application_key/application_secret", as the messages spell it
  // Its credentials: the method counts as configured when any of them is given.
  std::array<std::string_view, 3> keys;
  // The two keys that must be given together, and the message when only one is.
  std::string_view pair_first, pair_second, pair_message;
  // Request authentication takes the first method, in table order, whose `chooser` is set.
  std::string Client::*chooser;
  // Adds the method's headers to `request`.
  Error (*authenticate)(Client& client, HttpRequest& request, const Signable& signable);
};

// The methods, in the order that the messages name them and request authentication tries them:
// signed requests, OAuth 2.0 client credentials, a fixed access token.
extern const std::array<AuthMethod, 3> kAuthMethods;

// The method whose chooser is set first, or none (the request goes out without credentials).
const AuthMethod* ChosenMethod(const Client& client);

}  // namespace kiv::internal
