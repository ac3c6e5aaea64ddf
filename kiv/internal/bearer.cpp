// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/bearer.hpp"

#include "kiv/base/quote.hpp"
#include "kiv/internal/endpoints.hpp"
#include "kiv/internal/token_source.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/trust_store.hpp"
#include "kiv/kiv.hpp"

namespace kiv::internal {

// Carries the bearer-token methods from configuration to the request header. For OAuth 2.0 the
// steps run in order: the token URL is found from the base URL, a token source is made with it,
// and each request then takes its token from that source. A fixed access token needs neither of
// the first two steps and is read straight from the client.
Error FindTokenURL(Configuration& c) {
  const auto token_url = tokensURLs.find(c.BaseURL);
  if (token_url == tokensURLs.end()) {
    return Error::New("oauth2 authentication is not compatible with endpoint " +
                      Quote(RedactUrl(c.BaseURL)));
  }
  c.TokenURL = token_url->second;
  return {};
}

void AttachTokenSource(Client& client, const Configuration& c, const HttpClientOptions& transport) {
  // The client's HTTPClient is dereferenced for its trust settings, so it must be set before this
  // step.
  AuthAccess::setTokenSource(client, NewTokenSource({.client_id = client.ClientID,
                                                     .client_secret = client.ClientSecret,
                                                     .token_url = c.TokenURL,
                                                     .scopes = {"all"},
                                                     .transport = transport,
                                                     .trust = TrustOf(*client.HTTPClient)}));
}

Error AddOAuth2Token(Client& client, HttpRequest& request, const Signable& signable) {
  TokenSource* source = AuthAccess::tokenSource(client);
  // ChosenMethod goes by ClientID alone, so a ClientID filled in after creation can lead here
  // without a source.
  if (source == nullptr) {
    return Error::Wrap(
        "failed to retrieve OAuth2 Access Token",
        Error::New("no token source: the client was not made with OAuth2 credentials"));
  }
  Result<Token> token = Error();
  if (signable.no_wait) {
    std::optional<Token> kept = TryKeptToken(*source);
    // Returned without the prefix used for other failures, and before any header is set, so the
    // caller can hand the untouched request on.
    if (!kept) return ErrWouldBlock();
    token = std::move(*kept);
  } else {
    token = obtainToken(*source, AuthAccess::tokenHTTPClient(client));
  }
  if (!token) return Error::Wrap("failed to retrieve OAuth2 Access Token", token.error());
  // The word is Bearer whatever token type the token server named.
  request.headers.Set("Authorization", "Bearer " + token->access_token);
  return {};
}

// Nothing here waits, so the Signable is ignored. The field is read for each request, so a changed
// token applies from the next one.
Error AddAccessToken(Client& client, HttpRequest& request, const Signable&) {
  request.headers.Set("Authorization", "Bearer " + client.AccessToken);
  return {};
}

}  // namespace kiv::internal
