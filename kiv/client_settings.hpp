// SPDX-License-Identifier: Apache-2.0
// What a program gives NewClientWithSettings: the endpoint, the credentials of one way of
// authenticating and the transport, and which surroundings the client may read besides them.
//
//   kiv::ClientSettings settings;
//   settings.AccessToken = token;  // or AppKey/AppSecret/ConsumerKey, or ClientID/ClientSecret
//   auto client = kiv::NewClientWithSettings(settings, kiv::ConfigSources::None());
#pragma once

#include <string>

#include "kiv/http.hpp"

namespace kiv {

// The settings of a new client. Every text may be left empty: an empty credential is not given,
// and an empty Endpoint means the configured default ("kiv-eu" when nothing is configured).
struct ClientSettings {
  // An endpoint name of kiv::Endpoints ("kiv-eu", ...), or a base URL (any text holding "/").
  std::string Endpoint{};
  // The fixed bearer access token.
  std::string AccessToken{};
  // The application key of signed requests, also sent in "X-Kiv-Application".
  std::string AppKey{};
  // The application secret of signed requests.
  std::string AppSecret{};
  // The consumer key of signed requests.
  std::string ConsumerKey{};
  // The OAuth 2.0 client id, with ClientSecret; tokens are fetched from the endpoint's token URL.
  std::string ClientID{};
  // The OAuth 2.0 client secret.
  std::string ClientSecret{};
  // The settings of the client's HTTP client and of its OAuth 2.0 token requests (see
  // NewClient). Their own environment variables (HTTPS_PROXY, SSL_CERT_FILE, ...) are read unless
  // these options replace them, whatever ConfigSources says: those belong to the transport.
  HttpClientOptions Transport{};
};

// The surroundings from which a client completes the settings that the program left empty.
struct ConfigSources {
  // The KIV_ variables of the process environment: KIV_ENDPOINT, KIV_ACCESS_TOKEN,
  // KIV_APPLICATION_KEY, KIV_APPLICATION_SECRET, KIV_CONSUMER_KEY, KIV_CLIENT_ID,
  // KIV_CLIENT_SECRET.
  bool Environment = true;
  // The configuration files /etc/kiv.conf, ~/.kiv.conf and ./kiv.conf (finding the home folder
  // may read HOME). Off: no file is opened, so none can fail to load either.
  bool Files = true;

  // Both, as NewClient and NewEndpointClient read them.
  static constexpr ConfigSources All() { return {}; }
  // Neither: the client is made of what the program gives alone.
  static constexpr ConfigSources None() { return {false, false}; }
  // The environment only, no file.
  static constexpr ConfigSources EnvironmentOnly() { return {true, false}; }
};

}  // namespace kiv
