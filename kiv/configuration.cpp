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
#include "kiv/internal/auth_methods.hpp"
#include "kiv/internal/common/request_rules.hpp"
#include "kiv/internal/endpoints.hpp"
#include "kiv/kiv.hpp"
#include "kiv/resolution.hpp"

namespace kiv {

namespace internal {

// Works out a client's endpoint, credentials and authentication method, taking each value from the
// arguments, then the environment, then the INI files. detail::resolve does the work: it expands
// these paths, loads them as one document, fills the values still empty through lookUp, and checks
// that the result names a single method. Client::loadConfig copies the outcome into the client,
// while ResolveConfiguration returns it as a report that also covers the files. This list is read
// without a lock, so it must not change while a resolution runs.
std::vector<std::string> configPaths = {"/etc/kiv.conf", "~/.kiv.conf", "./kiv.conf"};

namespace {

// The section is not part of the name: KIV_APPLICATION_KEY applies whichever endpoint is chosen.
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
    // Leaves out only paths whose expansion failed. The vector being looped over lives until the
    // loop ends, so its strings can be moved out.
    if (!file.Expanded.empty() || file.Problem.ok()) paths.push_back(std::move(file.Expanded));
  }
  return paths;
}

Result<std::unique_ptr<inifile::ConfigDocument>> loadINI() {
  const std::vector<std::string> paths = expandConfigPaths();
  if (paths.empty()) return inifile::emptyConfigDocument();
  return inifile::loadConfigFiles(paths);
}

}  // namespace internal

namespace internal {
namespace {

// Which file of `files` (those read, in order) gave `value`, which was found in the merged
// document: the last one whose own document has the key in that section.
void Attribute(ConfigValue& value, const std::vector<ConfigFile>& files) {
  // Goes backwards because later files override earlier ones: if the first and third file both set
  // the key, the third is named.
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    if (!file->Read) continue;
    Result<std::unique_ptr<inifile::ConfigDocument>> alone =
        inifile::loadConfigFiles({file->Expanded});
    if (!alone) continue;  // changed since: no claim is made
    Result<const inifile::ConfigSection*> section = (*alone)->findSection(value.Section);
    if (!section) continue;
    Result<const inifile::ConfigKey*> key = (*section)->findKey(value.Key);
    // findKey may answer with a key from a parent section. Such a hit in this file is not the
    // value that the merged document gave, so the search goes on.
    if (key && (*key)->section().name() == value.Section) {
      value.File = file->Expanded;
      return;
    }
  }
}

// The base URL of an endpoint name: a name holding "/" is one; else the row of Endpoints.
Result<std::string> resolveEndpoint(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  // A listed name with an empty URL is reported as unknown, like a name that is not listed.
  if (auto row = Endpoints.find(name); row != Endpoints.end() && !row->second.empty()) {
    return row->second;
  }
  return Error::New("unknown endpoint '" + std::string(name) +
                    "', consider checking 'Endpoints' list or using an URL");
}

// The report's values as the caller's settings give them, before anything is looked up.
Configuration givenValues(const ClientSettings& settings) {
  Configuration c;
  c.Endpoint = {.Key = "endpoint", .Variable = EnvironmentName("endpoint")};
  for (const internal::Credential& credential : internal::kCredentials) {
    ConfigValue& v = c.Credentials.emplace_back(ConfigValue{
        .Key = std::string(credential.key), .Variable = EnvironmentName(credential.key)});
    if (const std::string& given = settings.*credential.setting; !given.empty()) {
      v.Value = given;
      v.Source = ValueSource::kArgument;
    }
  }
  if (!settings.Endpoint.empty()) {
    c.Endpoint.Value = settings.Endpoint;
    c.Endpoint.Source = ValueSource::kArgument;
  }
  return c;
}

// With `report`: whether each file exists, and which were read before `c.Err`, the failure to
// load one of them, if any.
void markFiles(Configuration& c) {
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

// The configuration files that `sources` allows, as loadINI reads them, into one document; a
// failure is `c.Err`, after which, with `report`, the empty document stands in for them.
Result<std::unique_ptr<inifile::ConfigDocument>> loadDocument(Configuration& c,
                                                              ConfigSources sources, bool report) {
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
    if (report) loaded = inifile::emptyConfigDocument();
  }
  if (report) markFiles(c);
  return loaded;
}

// Fills the endpoint name, when the caller gave none, and each credential not given, from the
// environment (when `sources` allows) and `document`; returns the endpoint name.
std::string lookUpValues(Configuration& c, const inifile::ConfigDocument& document,
                         ConfigSources sources, bool report) {
  if (c.Endpoint.Value.empty()) {
    c.Endpoint = lookUp(document, "default", "endpoint", "kiv-eu", sources.Environment);
    if (report && c.Endpoint.Source == ValueSource::kFile) Attribute(c.Endpoint, c.Files);
  }
  for (ConfigValue& v : c.Credentials) {
    if (!v.Value.empty()) continue;
    v = lookUp(document, c.Endpoint.Value, v.Key, "", sources.Environment);
    if (report && v.Source == ValueSource::kFile) Attribute(v, c.Files);
  }
  return c.Endpoint.Value;
}

// `texts` joined as a list is written: "a", "a or b", "a, b, or c".
std::string Enumeration(const std::vector<std::string_view>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += texts.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == texts.size()) joined += "or ";
    joined += texts[i];
  }
  return joined;
}

// The checks of the credentials that were found, in their order: exactly one method, its pair
// complete, the endpoint's base URL, the values that travel in headers, then the method's own
// step. The first failure is the error.
Error checkCredentials(Configuration& c, std::string_view name) {
  auto given = [&c](std::string_view key) { return !c.Find(key)->Value.empty(); };
  // A method counts as configured when any of its credentials is given.
  std::vector<const internal::AuthMethodRow*> methods;
  std::vector<std::string_view> labels;
  for (const internal::AuthMethodRow& method : internal::kAuthMethods) {
    labels.push_back(method.about.Label);
    if (std::any_of(method.about.Keys.begin(), method.about.Keys.end(), given)) {
      methods.push_back(&method);
    }
  }
  if (methods.size() > 1) {
    std::string joined;
    for (const internal::AuthMethodRow* method : methods) {
      if (!joined.empty()) joined += ", ";
      joined += method->about.Label;
    }
    return Error::New("can't use multiple authentication methods: " + joined);
  }
  if (methods.empty()) {
    return Error::New(
        "missing authentication information, you need to provide one of the following: " +
        Enumeration(labels));
  }
  const internal::AuthMethodRow& method = *methods.front();
  c.Method = method.about.Label;
  c.Authentication = method.about.Method;
  if (method.about.Paired && given(method.about.Keys[0]) != given(method.about.Keys[1])) {
    return Error::New(std::string(method.pair_message));
  }
  Result<std::string> base_url = resolveEndpoint(name);
  if (!base_url) return base_url.error();
  c.BaseURL = std::move(*base_url);
  // The values that travel in header values; the error names the key, never the value.
  for (const internal::Credential& credential : internal::kCredentials) {
    if (credential.in_header && internal::BreaksHeaderLine(c.Find(credential.key)->Value)) {
      return internal::HeaderValueError(credential.key);
    }
  }
  return method.prepare != nullptr ? method.prepare(c) : Error();
}

}  // namespace

// The resolution of NewClient, NewClientWithSettings and ResolveConfiguration. With `report`,
// every file is looked at and each value attributed to its file; without, the work stops at the
// first error. The sources that `sources` leaves out are neither read nor reported.
Configuration resolve(const ClientSettings& settings, ConfigSources sources, bool report) {
  Configuration c = givenValues(settings);
  if (Error e = internal::checkEndpointName(settings.Endpoint)) {
    c.Err = e;
    if (report && sources.Files) c.Files = expandConfigPathsReported();
    return c;
  }
  Result<std::unique_ptr<inifile::ConfigDocument>> document = loadDocument(c, sources, report);
  if (!document) return c;
  const std::string name = lookUpValues(c, **document, sources, report);
  if (c.Err) return c;
  c.Err = checkCredentials(c, name);
  return c;
}

}  // namespace internal

Configuration ResolveConfiguration(std::string_view endpoint, std::string_view appKey,
                                   std::string_view appSecret, std::string_view consumerKey) {
  return internal::resolve({.Endpoint = std::string(endpoint),
                            .AppKey = std::string(appKey),
                            .AppSecret = std::string(appSecret),
                            .ConsumerKey = std::string(consumerKey)},
                           ConfigSources::All(), /*report=*/true);
}

Configuration ResolveConfiguration(const ClientSettings& settings, ConfigSources sources) {
  return internal::resolve(settings, sources, /*report=*/true);
}

Error Client::loadConfig(const ClientSettings& settings, ConfigSources sources) {
  const Configuration c = internal::resolve(settings, sources, /*report=*/false);
  if (c.Err) return c.Err;
  for (const internal::Credential& credential : internal::kCredentials) {
    this->*credential.field = c.Find(credential.key)->Value;
  }
  endpoint = c.BaseURL;
  if (const internal::AuthMethodRow* method = internal::RowOf(c.Authentication);
      method != nullptr && method->attach != nullptr) {
    method->attach(*this, c, settings.Transport);
  }
  return {};
}

}  // namespace kiv
