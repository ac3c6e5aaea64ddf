// SPDX-License-Identifier: Apache-2.0
// What kiv shows of a secret: never the secret itself.
#pragma once

#include <string>
#include <string_view>

namespace kiv::cli {

// "****" and the last 4 bytes of `secret`, or "****" alone when it is shorter than 16 bytes (its
// last 4 would tell more than a quarter of it); "" for the empty text. A UTF-8 character that
// the cut would split is left out; a byte that is no character is shown as "\xNN".
std::string Mask(std::string_view secret);

// Whether a header carries a credential (kiv::IsSecretHeader: Authorization, Cookie, every X-Kiv-
// header that authenticates a request, and any name that mentions a token, a secret, a key, a
// password, a credential, a session or a cookie), compared without regard to letter case.
bool IsCredentialHeader(std::string_view name);

// The value to show for header `name`: masked when IsCredentialHeader (a scheme such as "Bearer"
// is kept in front; a Basic credential is masked whole), otherwise `value` with every control
// escaped (terminal_text.hpp), line breaks included.
std::string ShownHeaderValue(std::string_view name, std::string_view value);

// `url` without a user name and password in its authority ("https://u:p@h/x" -> "https://h/x"),
// controls escaped.
std::string WithoutUserInfo(std::string_view url);

}  // namespace kiv::cli
