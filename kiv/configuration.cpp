// SPDX-License-Identifier: Apache-2.0
// Configuration resolution: completes a client, while it is created, from the caller, the
// environment and the configuration files.
#include "kiv/configuration.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inifile/loader.hpp"
#include "kiv/base/ascii.hpp"
#include "kiv/base/internal/errno_text.hpp"
#include "kiv/base/quote.hpp"
#include "kiv/internal/auth.hpp"
#include "kiv/internal/auth_methods.hpp"
#include "kiv/internal/endpoints.hpp"
#include "kiv/internal/redact.hpp"
#include "kiv/internal/token_source.hpp"
#include "kiv/kiv.hpp"
#include "kiv/resolution.hpp"

namespace kiv {

namespace detail {

std::vector<std::string> configPaths = {"/etc/kiv.conf", "~/.kiv.conf", "./kiv.conf"};

namespace {

std::string EnvironmentName(std::string_view key) {
  std::string name = "KIV_";
  name += ToUpperASCII(key);
  return name;
}

// The value of `key`: the environment (unless `environment` is off), else the key of `section`
// (or of a parent section) after interpolation, else `fallback`; with where it was found. File
// is left to the caller.
ConfigValue lookUp(const inifile::ConfigDocument& document, std::string_view section,
                   std::string_view key, std::string_view fallback, bool environment = true) {
  ConfigValue found{.Key = std::string(key), .Variable = EnvironmentName(key)};
  if (const char* value = environment ? std::getenv(found.Variable.c_str()) : nullptr;
      value && *value) {
    found.Value = value;
    found.Source = ValueSource::kEnvironment;
    return found;
  }
  found.Value = fallback;
  Result<const inifile::ConfigSection*> found_section = document.findSection(section);
  if (!found_section) return found;
  Result<const inifile::ConfigKey*> found_key = (*found_section)->findKey(key);
  if (!found_key) return found;
  found.Value = (*found_key)->expandedValue();
  found.Source = ValueSource::kFile;
  found.Section = (*found_key)->section().name();
  return found;
}

}  // namespace

std::string getConfigValue(const inifile::ConfigDocument& document, std::string_view section,
                           std::string_view key, std::string_view fallback) {
  return lookUp(document, section, key, fallback).Value;
}

Result<std::string> currentUserHome() {
  Result<UserHome> home = lookUpUserHome();
  if (!home) return home.error();
  return std::move(home->directory);
}

Result<UserHome> lookUpUserHome() {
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
  if (rc == 0 && result != nullptr) {
    return UserHome{result->pw_dir ? result->pw_dir : "", HomeSource::kUserDatabase};
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return UserHome{home, HomeSource::kEnvironment};
  }
  if (rc != 0) {
    return Error::New("user: lookup userid " + std::to_string(uid) + ": " +
                      internal::ErrnoText(rc));
  }
  return Error::New("user: unknown userid " + std::to_string(uid));
}

namespace {

// The configured paths, each with what it expands to or why it cannot be.
std::vector<ConfigFile> expandConfigPathsReported() {
  std::vector<ConfigFile> files;
  std::optional<Result<UserHome>> home;  // looked up once, on the first "~/" path
  for (const std::string& path : configPaths) {
    ConfigFile& file = files.emplace_back(ConfigFile{.Path = path});
    if (!path.starts_with("~/")) {
      file.Expanded = path;
      continue;
    }
    if (!home) home = lookUpUserHome();
    if (home->ok()) {
      file.Expanded = (*home)->directory + path.substr(1);
      file.Home = (*home)->source;
    } else {
      file.Problem = Error::Wrap("the home folder is unknown", home->error());
    }
  }
  return files;
}

}  // namespace

std::vector<std::string> expandConfigPaths() {
  std::vector<std::string> paths;
  for (ConfigFile& file : expandConfigPathsReported()) {
    if (!file.Expanded.empty() || file.Problem.ok()) paths.push_back(std::move(file.Expanded));
  }
  return paths;
}

Result<std::unique_ptr<inifile::ConfigDocument>> loadINI() {
  const std::vector<std::string> paths = expandConfigPaths();
  if (paths.empty()) return inifile::emptyConfigDocument();
  return inifile::loadConfigFiles(paths);
}

}  // namespace detail

namespace detail {
namespace {

// Which file of `files` (those read, in order) gave `value`, which was found in the merged
// document: the last one whose own document has the key in that section.
void Attribute(ConfigValue& value, const std::vector<ConfigFile>& files) {
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    if (!file->Read) continue;
    Result<std::unique_ptr<inifile::ConfigDocument>> alone =
        inifile::loadConfigFiles({file->Expanded});
    if (!alone) continue;  // changed since: no claim is made
    Result<const inifile::ConfigSection*> section = (*alone)->findSection(value.Section);
    if (!section) continue;
    Result<const inifile::ConfigKey*> key = (*section)->findKey(value.Key);
    if (key && (*key)->section().name() == value.Section) {
      value.File = file->Expanded;
      return;
    }
  }
}

// The base URL of an endpoint name: a name holding "/" is one; else the row of Endpoints.
Result<std::string> resolveEndpoint(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (auto row = Endpoints.find(name); row != Endpoints.end() && !row->second.empty()) {
    return row->second;
  }
  return Error::New("unknown endpoint '" + std::string(name) +
                    "', consider checking 'Endpoints' list or using an URL");
}

// The credential `key` as the caller's settings give it.
std::string_view settingOf(const ClientSettings& settings, std::string_view key) {
  static constexpr std::pair<std::string_view, std::string ClientSettings::*> kFields[] = {
      {"access_token", &ClientSettings::AccessToken},
      {"application_key", &ClientSettings::AppKey},
      {"application_secret", &ClientSettings::AppSecret},
      {"consumer_key", &ClientSettings::ConsumerKey},
      {"client_id", &ClientSettings::ClientID},
      {"client_secret", &ClientSettings::ClientSecret},
  };
  for (const auto& [name, field] : kFields) {
    if (name == key) return settings.*field;
  }
  return {};
}

}  // namespace

// The resolution of NewClient, NewClientWithSettings and ResolveConfiguration. With `report`,
// every file is looked at and each value attributed to its file; without, the work stops at the
// first error. The sources that `sources` leaves out are neither read nor reported.
Configuration resolve(const ClientSettings& settings, ConfigSources sources, bool report) {
  const std::string_view endpointName = settings.Endpoint;
  Configuration c;
  c.Endpoint = {.Key = "endpoint", .Variable = EnvironmentName("endpoint")};
  for (const internal::Credential& credential : internal::kCredentials) {
    ConfigValue& v = c.Credentials.emplace_back(ConfigValue{
        .Key = std::string(credential.key), .Variable = EnvironmentName(credential.key)});
    if (const std::string_view given = settingOf(settings, credential.key); !given.empty()) {
      v.Value = given;
      v.Source = ValueSource::kArgument;
    }
  }
  if (!endpointName.empty()) {
    c.Endpoint.Value = endpointName;
    c.Endpoint.Source = ValueSource::kArgument;
  }

  if (Error e = internal::checkEndpointName(endpointName)) {
    c.Err = e;
    if (report && sources.Files) c.Files = expandConfigPathsReported();
    return c;
  }

  // As loadINI reads them.
  if (sources.Files) c.Files = expandConfigPathsReported();
  std::vector<std::string> paths;
  for (const ConfigFile& file : c.Files) {
    if (!file.Expanded.empty() || file.Problem.ok()) paths.push_back(file.Expanded);
  }
  Result<std::unique_ptr<inifile::ConfigDocument>> loaded = paths.empty() || !sources.Files
                                                                ? inifile::emptyConfigDocument()
                                                                : inifile::loadConfigFiles(paths);
  if (!loaded) {
    c.Err = Error::Wrap("cannot load configuration", loaded.error());
    if (!report) return c;
    loaded = inifile::emptyConfigDocument();
  }
  if (report) {
    const inifile::LoadError* failed = c.Err ? c.Err.As<inifile::LoadError>() : nullptr;
    bool before_failure = true;
    for (ConfigFile& file : c.Files) {
      if (file.Expanded.empty() && !file.Problem.ok()) continue;  // no home folder
      struct stat info {};
      file.Exists = stat(file.Expanded.c_str(), &info) == 0 || errno != ENOENT;
      if (failed != nullptr && before_failure && failed->Path == file.Expanded) {
        file.Problem = c.Err.Unwrap();
        before_failure = false;
        continue;
      }
      file.Read = file.Exists && before_failure;
    }
  }
  const inifile::ConfigDocument& document = **loaded;

  std::string name(endpointName);
  if (name.empty()) {
    c.Endpoint = lookUp(document, "default", "endpoint", "kiv-eu", sources.Environment);
    if (report && c.Endpoint.Source == ValueSource::kFile) Attribute(c.Endpoint, c.Files);
    name = c.Endpoint.Value;
  }
  for (ConfigValue& v : c.Credentials) {
    if (!v.Value.empty()) continue;
    v = lookUp(document, name, v.Key, "", sources.Environment);
    if (report && v.Source == ValueSource::kFile) Attribute(v, c.Files);
  }
  if (c.Err) return c;

  auto value = [&c](std::string_view key) -> const std::string& { return c.Find(key)->Value; };
  // A method counts as configured when any of its credentials is given.
  std::vector<const internal::AuthMethod*> methods;
  for (const internal::AuthMethod& method : internal::kAuthMethods) {
    if (std::any_of(method.keys.begin(), method.keys.end(),
                    [&](std::string_view key) { return !key.empty() && !value(key).empty(); })) {
      methods.push_back(&method);
    }
  }
  if (methods.size() > 1) {
    std::string joined;
    for (const internal::AuthMethod* method : methods) {
      if (!joined.empty()) joined += ", ";
      joined += method->name;
    }
    c.Err = Error::New("can't use multiple authentication methods: " + joined);
    return c;
  }
  if (methods.empty()) {
    c.Err = Error::New(
        "missing authentication information, you need to provide one of the following: "
        "application_key/application_secret, client_id/client_secret, or access_token");
    return c;
  }
  const internal::AuthMethod& method = *methods.front();
  c.Method = method.name;
  if (!method.pair_first.empty() &&
      value(method.pair_first).empty() != value(method.pair_second).empty()) {
    c.Err = Error::New(std::string(method.pair_message));
    return c;
  }
  Result<std::string> base_url = resolveEndpoint(name);
  if (!base_url) {
    c.Err = base_url.error();
    return c;
  }
  c.BaseURL = std::move(*base_url);
  // The values that travel in header values; the error names the key, never the value.
  for (const internal::Credential& credential : internal::kCredentials) {
    if (credential.in_header && internal::BreaksHeaderLine(value(credential.key))) {
      c.Err = internal::HeaderValueError(credential.key);
      return c;
    }
  }
  if (!value("client_id").empty()) {
    const auto token_url = internal::tokensURLs.find(c.BaseURL);
    if (token_url == internal::tokensURLs.end()) {
      c.Err = Error::New("oauth2 authentication is not compatible with endpoint " +
                         Quote(internal::RedactUrl(c.BaseURL)));
      return c;
    }
    c.TokenURL = token_url->second;
  }
  return c;
}

}  // namespace detail

Configuration ResolveConfiguration(std::string_view endpoint, std::string_view appKey,
                                   std::string_view appSecret, std::string_view consumerKey) {
  return detail::resolve({.Endpoint = std::string(endpoint),
                          .AppKey = std::string(appKey),
                          .AppSecret = std::string(appSecret),
                          .ConsumerKey = std::string(consumerKey)},
                         ConfigSources::All(), /*report=*/true);
}

Configuration ResolveConfiguration(const ClientSettings& settings, ConfigSources sources) {
  return detail::resolve(settings, sources, /*report=*/true);
}

Error Client::loadConfig(const ClientSettings& settings, ConfigSources sources) {
  const HttpClientOptions& transport = settings.Transport;
  const Configuration c = detail::resolve(settings, sources, /*report=*/false);
  if (c.Err) return c.Err;
  for (const internal::Credential& credential : internal::kCredentials) {
    this->*credential.field = c.Find(credential.key)->Value;
  }
  endpoint = c.BaseURL;
  if (!ClientID.empty()) {
    oauth2TokenSource = internal::NewTokenSource({.client_id = ClientID,
                                                  .client_secret = ClientSecret,
                                                  .token_url = c.TokenURL,
                                                  .scopes = {"all"},
                                                  .transport = transport,
                                                  .trust = internal::TrustOf(*HTTPClient)});
  }
  return {};
}

}  // namespace kiv
