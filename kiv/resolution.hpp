// SPDX-License-Identifier: Apache-2.0
// Configuration resolution, reported: the values that NewClient takes for the endpoint and each
// credential, where each one comes from, which configuration files were read, and the method or
// the error that results. For tools that show a user why a client is made as it is, or not at
// all:
//
//   kiv::Configuration c = kiv::ResolveConfiguration("");  // as NewEndpointClient("") resolves
//   for (const kiv::ConfigValue& v : c.Credentials) { /* v.Key, v.Source, v.File, v.Section */ }
//   if (c.Err) { /* exactly the error of NewEndpointClient("") */ }
//
// NewClient resolves through the same code, so the two never disagree.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/client_settings.hpp"
#include "kiv/error.hpp"
#include "kiv/mask.hpp"  // RedactURL, which this header used to declare

namespace kiv {

// Where a configuration value came from.
enum class ValueSource {
  kDefault,      // no source gave it: "kiv-eu" for the endpoint name, the empty text otherwise
  kArgument,     // the caller's: an argument of NewClient, or a field of ClientSettings
  kEnvironment,  // the environment variable ConfigValue::Variable
  kFile,         // a key of a configuration file: ConfigValue::File, ConfigValue::Section
};

// One value: the endpoint name, or a credential.
struct ConfigValue {
  std::string Key{};    // "endpoint", "access_token", "application_key", ...
  std::string Value{};  // the value taken; empty: not given. Credentials are secrets: mask them
  ValueSource Source = ValueSource::kDefault;  // where Value came from
  std::string Variable{};  // the variable looked at for it: "KIV_" and the key in capitals
  // With kFile: the file whose key gave the value (the last one that has it, as later files
  // override earlier ones), and the section that holds the key: the one asked for, or a parent
  // section of it. Empty otherwise.
  std::string File{};
  std::string Section{};  // with kFile: the section that holds the key (see File)
};

// Where the home folder that a "~/" path stands for came from.
enum class HomeSource {
  kNone,          // the path does not begin with "~/", or no home folder was found
  kUserDatabase,  // the user database's entry for the process's user (whatever HOME says)
  kEnvironment,   // HOME, as the user database has no entry for the user
};

// One of the configuration files, in the order they are read.
struct ConfigFile {
  std::string Path{};      // as configured: "/etc/kiv.conf", "~/.kiv.conf", "./kiv.conf"
  std::string Expanded{};  // what is opened; empty when "~/" stands for a home folder not found
  HomeSource Home = HomeSource::kNone;  // for a "~/" path: where its home folder came from
  bool Exists = false;                  // something is there (a file that cannot be read, too)
  bool Read = false;                    // it was read into the configuration
  Error Problem{};  // why it was not read, when it exists or the home folder is unknown
};

// The ways of authenticating, in the order in which the messages of resolution name them.
enum class AuthMethod {
  kNone,            // no method: none is configured, or more than one
  kApplicationKey,  // "application_key/application_secret": signed requests
  kOAuth2,          // "client_id/client_secret": OAuth 2.0 client credentials
  kAccessToken,     // "access_token": a fixed bearer access token
};

// What a report shows of one way of authenticating.
struct AuthMethodInfo {
  AuthMethod Method = AuthMethod::kNone;  // the method described
  // Its name as the messages spell it: "application_key/application_secret",
  // "client_id/client_secret" or "access_token"; empty for kNone.
  std::string_view Label{};
  // How it authenticates, in a few words: "signed", "OAuth 2.0", "fixed bearer token".
  std::string_view Summary{};
  // The keys of its credentials, in the order a report lists them (application_key,
  // application_secret, consumer_key); the method counts as configured when any is given.
  std::span<const std::string_view> Keys{};
  // Whether its first two keys must be given together (the application key and secret, the
  // client id and secret).
  bool Paired = false;
};

// Every way of authenticating, in the order of AuthMethod (kNone left out). A table filled before
// main() runs: safe from any thread.
KIV_EXPORT std::span<const AuthMethodInfo> AuthMethods() noexcept;
// The description of `method`; that of kNone has no label, summary or keys.
KIV_EXPORT const AuthMethodInfo& DescribeAuthMethod(AuthMethod method) noexcept;

// The outcome of resolving a client's configuration.
struct Configuration {
  std::vector<ConfigFile> Files{};  // the configuration files, in the order they are read
  ConfigValue Endpoint;             // the endpoint name: an entry of kiv::Endpoints, or a base URL
  // In the order they are looked up: access_token, application_key, application_secret,
  // consumer_key, client_id, client_secret.
  std::vector<ConfigValue> Credentials{};
  // "application_key/application_secret", "client_id/client_secret" or "access_token" when the
  // credentials name exactly one method; empty otherwise. The label of Authentication.
  std::string Method{};
  // The method that the credentials name, when exactly one; kNone otherwise.
  AuthMethod Authentication = AuthMethod::kNone;
  std::string BaseURL{};   // the endpoint's base URL, once it is resolved
  std::string TokenURL{};  // the OAuth 2.0 token URL, with client_id/client_secret
  // Empty when NewClient would make a client of these arguments now; otherwise exactly the error
  // it would return. The values above are then those that could be found: after a
  // configuration file failed to load, those of the arguments and the environment.
  Error Err{};

  // The credential `key`, or nullptr.
  const ConfigValue* Find(std::string_view key) const {
    for (const ConfigValue& v : Credentials) {
      if (v.Key == key) return &v;
    }
    return nullptr;
  }
};

// Resolves as NewClient(endpoint, appKey, appSecret, consumerKey) does, reading the same
// environment and files, and reports it. Sends nothing and makes no client; never fails (see
// Configuration::Err). Reads each configuration file a second time, alone, to tell which one gave
// each value. Thread-safety: as NewClient.
KIV_EXPORT Configuration ResolveConfiguration(std::string_view endpoint,
                                              std::string_view appKey = {},
                                              std::string_view appSecret = {},
                                              std::string_view consumerKey = {});

// Resolves as NewClientWithSettings(settings, sources) does, and reports it as the other
// ResolveConfiguration does. A source that `sources` leaves out is not read: without Files,
// Configuration::Files is empty; without Environment, no value has the source kEnvironment.
KIV_EXPORT Configuration ResolveConfiguration(const ClientSettings& settings,
                                              ConfigSources sources);

}  // namespace kiv
