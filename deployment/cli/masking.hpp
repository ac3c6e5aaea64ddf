// SPDX-License-Identifier: Apache-2.0
// What kiv shows of a secret: never the secret itself.
#pragma once

#include <string>
#include <string_view>

namespace kiv::cli {

// "****" and the last 4 characters of `secret`, or "****" alone when it is shorter than 12
// bytes (its last 4 would tell too much of it); "" for the empty text. Characters are counted
// in UTF-8 so that no sequence is cut.
std::string Mask(std::string_view secret);

// Whether a header carries a credential (Authorization, Proxy-Authorization, Cookie, Set-Cookie,
// every X-Kiv- header that authenticates a request, and any name that mentions a token, a secret
// or a key), compared without regard to letter case.
bool IsCredentialHeader(std::string_view name);

// The value to show for header `name`: masked when IsCredentialHeader (a scheme such as "Bearer"
// or "Basic" is kept in front), otherwise `value` with control bytes shown as "\xNN".
std::string ShownHeaderValue(std::string_view name, std::string_view value);

// `url` without a user name and password in its authority ("https://u:p@h/x" -> "https://h/x").
std::string WithoutUserInfo(std::string_view url);

}  // namespace kiv::cli
