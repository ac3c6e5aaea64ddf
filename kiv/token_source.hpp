// The OAuth 2.0 client-credentials token source (RFC 6749, section 4.4). Internal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kiv/error.hpp"

namespace kiv::detail {

struct Token {
  std::string access_token;
  std::string token_type;
  std::optional<std::chrono::system_clock::time_point> expiry;  // none: never expires
};

struct TokenSourceSettings {
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  std::vector<std::string> scopes;
};

class TokenSource;
// Makes a token source; no token is requested until the first obtainToken.
std::shared_ptr<TokenSource> NewTokenSource(TokenSourceSettings settings);
// The current token, fetched (under the source's lock) when none is kept or the kept one expires
// within 10 seconds. Safe to call from several threads.
Result<Token> obtainToken(TokenSource& source);

}  // namespace kiv::detail
