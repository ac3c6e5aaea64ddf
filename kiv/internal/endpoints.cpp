// SPDX-License-Identifier: Apache-2.0
// The endpoint tables and how a call's target URL is made from an endpoint.
#include "kiv/internal/endpoints.hpp"

#include "kiv/kiv.hpp"

namespace kiv {

const std::map<std::string, std::string, std::less<>> Endpoints = {
    {"kiv-eu", "https://eu.api.kivcloud.com/1.0"},  {"kiv-ca", "https://ca.api.kivcloud.com/1.0"},
    {"kiv-us", "https://api.kivcloud.us/1.0"},      {"dulmar-eu", "https://eu.api.dulmar.com/1.0"},
    {"dulmar-ca", "https://ca.api.dulmar.com/1.0"}, {"pelkon-eu", "https://eu.api.pelkon.com/1.0"},
    {"pelkon-ca", "https://ca.api.pelkon.com/1.0"},
};

namespace internal {

const std::map<std::string, std::string, std::less<>> tokensURLs = {
    {"https://eu.api.kivcloud.com/1.0", "https://www.kivcloud.com/auth/oauth2/token"},
    {"https://ca.api.kivcloud.com/1.0", "https://ca.kivcloud.com/auth/oauth2/token"},
    {"https://api.kivcloud.us/1.0", "https://www.kivcloud.us/auth/oauth2/token"},
};

Error checkEndpointName(std::string_view name) {
  if (!name.empty() && name.back() == '/') {
    return Error::New("endpoint name cannot have a tailing slash");
  }
  return {};
}

std::string getTarget(std::string_view endpoint, std::string_view path) {
  // Paths of other API versions replace the base URL's "/1.0".
  if (endpoint.ends_with("/1.0") && (path.starts_with("/v1/") || path.starts_with("/v2/"))) {
    endpoint.remove_suffix(4);
  }
  std::string target(endpoint);
  target += path;
  return target;
}

}  // namespace internal

}  // namespace kiv
