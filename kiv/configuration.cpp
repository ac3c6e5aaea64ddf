// SPDX-License-Identifier: Apache-2.0
// Configuration resolution: completes a client, while it is created, from the caller, the
// environment and the configuration files.
#include "kiv/configuration.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inifile/loader.hpp"
#include "kiv/base/ascii.hpp"
#include "kiv/base/internal/errno_text.hpp"
#include "kiv/base/quote.hpp"
#include "kiv/internal/endpoints.hpp"
#include "kiv/internal/token_source.hpp"
#include "kiv/kiv.hpp"

namespace kiv {

namespace detail {

std::vector<std::string> configPaths = {"/etc/kiv.conf", "~/.kiv.conf", "./kiv.conf"};

namespace {

std::string EnvironmentName(std::string_view key) {
  std::string name = "KIV_";
  name += ToUpperASCII(key);
  return name;
}

}  // namespace

std::string getConfigValue(const inifile::ConfigDocument& document, std::string_view section,
                           std::string_view key, std::string_view fallback) {
  if (const char* value = std::getenv(EnvironmentName(key).c_str()); value && *value) {
    return value;
  }
  Result<const inifile::ConfigSection*> found_section = document.findSection(section);
  if (!found_section) return std::string(fallback);
  Result<const inifile::ConfigKey*> found_key = (*found_section)->findKey(key);
  if (!found_key) return std::string(fallback);
  return (*found_key)->expandedValue();
}

Result<std::string> currentUserHome() {
  const uid_t uid = getuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  passwd entry{};
  passwd* result = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc == 0 && result != nullptr) return std::string(result->pw_dir ? result->pw_dir : "");
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (rc != 0) {
    return Error::New("user: lookup userid " + std::to_string(uid) + ": " +
                      internal::ErrnoText(rc));
  }
  return Error::New("user: unknown userid " + std::to_string(uid));
}

std::vector<std::string> expandConfigPaths() {
  std::vector<std::string> paths;
  std::optional<Result<std::string>> home;  // looked up once, on the first "~/" path
  for (const std::string& path : configPaths) {
    if (!path.starts_with("~/")) {
      paths.push_back(path);
      continue;
    }
    if (!home) home = currentUserHome();
    if (home->ok()) paths.push_back(**home + path.substr(1));
  }
  return paths;
}

Result<std::unique_ptr<inifile::ConfigDocument>> loadINI() {
  const std::vector<std::string> paths = expandConfigPaths();
  if (paths.empty()) return inifile::emptyConfigDocument();
  return inifile::loadConfigFiles(paths);
}

}  // namespace detail

Error Client::loadConfig(std::string_view endpointName, const HttpClientOptions& transport) {
  if (Error e = internal::checkEndpointName(endpointName)) return e;

  Result<std::unique_ptr<inifile::ConfigDocument>> loaded = detail::loadINI();
  if (!loaded) return Error::Wrap("cannot load configuration", loaded.error());
  const inifile::ConfigDocument& document = **loaded;

  std::string name(endpointName);
  if (name.empty()) name = detail::getConfigValue(document, "default", "endpoint", "kiv-eu");

  const std::pair<std::string*, std::string_view> credentials[] = {
      {&AccessToken, "access_token"},     {&AppKey, "application_key"},
      {&AppSecret, "application_secret"}, {&ConsumerKey, "consumer_key"},
      {&ClientID, "client_id"},           {&ClientSecret, "client_secret"},
  };
  for (const auto& [field, key] : credentials) {
    if (field->empty()) *field = detail::getConfigValue(document, name, key, "");
  }

  std::vector<std::string_view> methods;
  if (!AppKey.empty() || !AppSecret.empty() || !ConsumerKey.empty()) {
    methods.emplace_back("application_key/application_secret");
  }
  if (!ClientID.empty() || !ClientSecret.empty()) methods.emplace_back("client_id/client_secret");
  if (!AccessToken.empty()) methods.emplace_back("access_token");
  if (methods.size() > 1) {
    std::string joined;
    for (const auto method : methods) {
      if (!joined.empty()) joined += ", ";
      joined += method;
    }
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
  if (Error e = resolveEndpoint(name)) return e;
  if (Error e = checkHeaderValues()) return e;

  if (!ClientID.empty()) {
    const auto token_url = internal::tokensURLs.find(endpoint);
    if (token_url == internal::tokensURLs.end()) {
      return Error::New("oauth2 authentication is not compatible with endpoint " + Quote(endpoint));
    }
    oauth2TokenSource = internal::NewTokenSource({.client_id = ClientID,
                                                  .client_secret = ClientSecret,
                                                  .token_url = token_url->second,
                                                  .scopes = {"all"},
                                                  .transport = transport});
  }
  return {};
}

}  // namespace kiv
