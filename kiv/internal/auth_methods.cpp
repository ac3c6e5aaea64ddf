// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/auth_methods.hpp"

#include "kiv/internal/bearer.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/kiv.hpp"

namespace kiv::internal {

const std::array<Credential, 6> kCredentials = {{
    {"access_token", &Client::AccessToken, true},
    {"application_key", &Client::AppKey, true},
    {"application_secret", &Client::AppSecret, false},
    {"consumer_key", &Client::ConsumerKey, true},
    {"client_id", &Client::ClientID, false},
    {"client_secret", &Client::ClientSecret, false},
}};

const std::array<AuthMethod, 3> kAuthMethods = {{
    {.name = "application_key/application_secret",
     .keys = {"application_key", "application_secret", "consumer_key"},
     .pair_first = "application_key",
     .pair_second = "application_secret",
     .pair_message = "invalid authentication config, both application_key and application_secret "
                     "must be given",
     .chooser = &Client::AppKey,
     .authenticate = &SignRequest},
    {.name = "client_id/client_secret",
     .keys = {"client_id", "client_secret", {}},
     .pair_first = "client_id",
     .pair_second = "client_secret",
     .pair_message = "invalid oauth2 config, both client_id and client_secret must be given",
     .chooser = &Client::ClientID,
     .authenticate = &AddOAuth2Token},
    {.name = "access_token",
     .keys = {"access_token", {}, {}},
     .pair_first = {},
     .pair_second = {},
     .pair_message = {},
     .chooser = &Client::AccessToken,
     .authenticate = &AddAccessToken},
}};

const AuthMethod* ChosenMethod(const Client& client) {
  for (const AuthMethod& method : kAuthMethods) {
    if (!(client.*method.chooser).empty()) return &method;
  }
  return nullptr;
}

}  // namespace kiv::internal
