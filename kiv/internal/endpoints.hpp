// SPDX-License-Identifier: Apache-2.0
// Endpoints internals: the OAuth 2.0 token URLs, the check of an endpoint name and the target URL
// of a call. The public table of endpoint names, Endpoints, is in kiv/kiv.hpp.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kiv/error.hpp"

namespace kiv::internal {

// Base URL to OAuth 2.0 token URL, for the base URLs that allow OAuth 2.0. The token hosts are not
// the API hosts. Filled before main() runs and never changed.
extern const std::map<std::string, std::string, std::less<>> tokensURLs;

// Refuses an endpoint name that ends in "/": "endpoint name cannot have a tailing slash".
Error checkEndpointName(std::string_view name);

// The URL of a call: the base URL `endpoint` followed by `path`; a path that begins with "/v1/"
// or "/v2/" replaces the base URL's "/1.0".
std::string getTarget(std::string_view endpoint, std::string_view path);

}  // namespace kiv::internal
