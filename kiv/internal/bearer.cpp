// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/bearer.hpp"

#include "kiv/internal/token_source.hpp"
#include "kiv/kiv.hpp"

namespace kiv::internal {

Error AddOAuth2Token(Client& client, HttpRequest& request, const Signable&) {
  TokenSource* source = AuthAccess::tokenSource(client);
  if (source == nullptr) {
    return Error::Wrap(
        "failed to retrieve OAuth2 Access Token",
        Error::New("no token source: the client was not made with OAuth2 credentials"));
  }
  Result<Token> token = obtainToken(*source, AuthAccess::tokenHTTPClient(client));
  if (!token) return Error::Wrap("failed to retrieve OAuth2 Access Token", token.error());
  // The word is Bearer whatever token type the token server named.
  request.headers.Set("Authorization", "Bearer " + token->access_token);
  return {};
}

Error AddAccessToken(Client& client, HttpRequest& request, const Signable&) {
  request.headers.Set("Authorization", "Bearer " + client.AccessToken);
  return {};
}

}  // namespace kiv::internal
