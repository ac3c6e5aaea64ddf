// SPDX-License-Identifier: Apache-2.0
// Bearer tokens: from the client's OAuth 2.0 token source, or the fixed access token.
#pragma once

#include "kiv/internal/auth_methods.hpp"

namespace kiv::internal {

// OAuth 2.0's step in configuration resolution: the token URL of the base URL `c.BaseURL`, kept
// in `c.TokenURL`. Errors: "oauth2 authentication is not compatible with endpoint %q" for a base
// URL that has none (shown without user name and password).
Error FindTokenURL(Configuration& c);

// OAuth 2.0's step in client creation: the client's token source, of its client id and secret,
// the token URL of `c` and the scope "all", sending through `transport`. It fetches nothing yet.
void AttachTokenSource(Client& client, const Configuration& c, const HttpClientOptions& transport);

// "Authorization: Bearer" and the token source's current token. Errors: "failed to retrieve
// OAuth2 Access Token: ..." around the token source's error.
Error AddOAuth2Token(Client& client, HttpRequest& request, const Signable& signable);

// "Authorization: Bearer" and Client::AccessToken.
Error AddAccessToken(Client& client, HttpRequest& request, const Signable& signable);

}  // namespace kiv::internal
