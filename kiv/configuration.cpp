// Configuration resolution: completes a client while it is created.
#include "kiv/configuration.hpp"

#include "kiv/kiv.hpp"

namespace kiv {

namespace detail {
std::vector<std::string> configPaths = {"/etc/kiv.conf", "~/.kiv.conf", "./kiv.conf"};
}  // namespace detail

Error Client::loadConfig(std::string_view endpointName) {
  if (Error e = detail::checkEndpointName(endpointName)) return e;
  std::string name(endpointName.empty() ? "kiv-eu" : endpointName);

  std::vector<std::string> methods;
  if (!AppKey.empty() || !AppSecret.empty() || !ConsumerKey.empty()) {
    methods.emplace_back("application_key/application_secret");
  }
  if (!ClientID.empty() || !ClientSecret.empty()) methods.emplace_back("client_id/client_secret");
  if (!AccessToken.empty()) methods.emplace_back("access_token");
  if (methods.size() > 1) {
    std::string joined;
    for (const auto& method : methods) joined += (joined.empty() ? "" : ", ") + method;
    return Error::New("can't use multiple authentication methods: " + joined);
  }
  if (methods.empty()) {
    return Error::New(
        "missing authentication information, you need to provide one of the following: "
        "application_key/application_secret, client_id/client_secret, or access_token");
  }
  if (ClientID.empty() != ClientSecret.empty()) {
    return Error::New("invalid oauth2 config, both client_id and client_secret must be given");
  }
  if (AppKey.empty() != AppSecret.empty()) {
    return Error::New(
        "invalid authentication config, both application_key and application_secret must be "
        "given");
  }
  return resolveEndpoint(name);
}

}  // namespace kiv
