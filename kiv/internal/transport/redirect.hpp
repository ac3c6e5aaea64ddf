// SPDX-License-Identifier: Apache-2.0
// Redirects as the transport follows them: where a Location leads, whether it may be followed,
// and what the next request says.
#pragma once

#include <memory>
#include <string>

#include "kiv/error.hpp"
#include "kiv/http.hpp"

namespace kiv::internal {

// 301, 302, 303, 307 and 308.
bool IsRedirectStatus(int status) noexcept;

// The absolute URL that `location` names, relative to `from`. Errors: "invalid URL" for `from`;
// "failed to parse Location header ...: ..." (the location quoted without user information).
Result<std::string> ResolveLocation(const std::string& from, const std::string& location);

// Whether a redirect from `from` to `target` may be followed: never from HTTPS to another scheme,
// and to another origin only when `cross_origin` allows it.
Error CheckRedirect(const std::string& from, const std::string& target, bool cross_origin);

// Turns `request` into the request of the redirect with `status` to `target`: 301, 302 and 303
// drop the body (and turn POST, or with 303 anything but HEAD, into GET); a request to another
// origin loses the headers that carry credentials, for good.
void PrepareRedirect(HttpRequest& request, int status, std::string target);

// For requests that carry a secret of their origin (a token request's client secret): `client`
// itself when it is not a built-in client or refuses redirects to other origins already; else a
// built-in client with its settings and connections that refuses them. Defined with the built-in
// client.
std::shared_ptr<HttpClient> RefusingCrossOriginRedirects(std::shared_ptr<HttpClient> client);

}  // namespace kiv::internal
