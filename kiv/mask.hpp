// SPDX-License-Identifier: Apache-2.0
// What a log may show of the requests a Logger sees: the hooks receive requests as they are sent,
// credentials and signature included, and these helpers mask them the way `kiv --verbose` does.
// The results keep control bytes: escape them before they reach a terminal.
#pragma once

#include <string>
#include <string_view>

#include "kiv/base/export.hpp"

namespace kiv {

// "****" and at most the last 4 bytes of `secret`, never more than a quarter of it: "****"
// alone for a secret shorter than 16 bytes; "" for the empty text. A UTF-8 character that the
// cut would split is left out; a shown byte that is no character is written as "\xNN".
KIV_EXPORT std::string MaskSecret(std::string_view secret);

// Whether header `name` carries a credential: Authorization, Proxy-Authorization, Cookie,
// Cookie2, Set-Cookie, Set-Cookie2, the X-Kiv- headers that authenticate a request, and any name
// that holds "token", "secret", "key", "auth", "session", "passw", "credential" or "cookie"
// (X-Passwd, X-Credentials); letter case aside.
KIV_EXPORT bool IsSecretHeader(std::string_view name);

// The value of header `name` as a log may show it: as it is for other headers (and for
// X-Kiv-Timestamp, which is signed but no secret); MaskSecret of it for a credential, with the
// scheme of an Authorization value kept in front ("Bearer ****wxyz"); a Basic credential masked
// whole, as its last characters encode the client secret.
KIV_EXPORT std::string MaskHeaderValue(std::string_view name, std::string_view value);

// `url` as a tool may show it: without the user name and password of its authority, as the
// library's own error texts quote URLs ("https://u:p@h/1.0" gives "https://h/1.0"). Works on any
// text: no byte of a password remains, whatever it holds. Where a password makes the URL
// unparsable (an unencoded "/", "?", "#", "]", a blank or "://" in it), everything up to the last
// "@" goes. Control bytes are kept: quote or escape the result before it reaches a terminal.
KIV_EXPORT std::string RedactURL(std::string_view url);

}  // namespace kiv
