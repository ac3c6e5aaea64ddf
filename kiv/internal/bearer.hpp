// SPDX-License-Identifier: Apache-2.0
// Bearer tokens: from the client's OAuth 2.0 token source, or the fixed access token.
#pragma once

#include "kiv/internal/auth_methods.hpp"

namespace kiv::internal {

// "Authorization: Bearer" and the token source's current token. Errors: "failed to retrieve
// OAuth2 Access Token: ..." around the token source's error.
Error AddOAuth2Token(Client& client, HttpRequest& request, const Signable& signable);

// "Authorization: Bearer" and Client::AccessToken.
Error AddAccessToken(Client& client, HttpRequest& request, const Signable& signable);

}  // namespace kiv::internal
