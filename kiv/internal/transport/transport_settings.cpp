// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/transport_settings.hpp"

#include <curl/curl.h>
#include <dirent.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "kiv/internal/transport/curl_handles.hpp"

namespace kiv::internal {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The first of two variables that is set and not empty, and its name.
std::pair<std::string, std::string> FirstEnv(const char* upper, const char* lower) {
  std::string value = GetEnv(upper);
  if (!value.empty()) return {upper, std::move(value)};
  return {lower, GetEnv(lower)};
}

bool GetPart(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
  char* value = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &value, flags);
  if (rc == CURLUE_OK && value != nullptr) {
    out = value;
    curl_free(value);
    return true;
  }
  out.clear();
  // A part that is absent is no failure.
  return rc == CURLUE_NO_USER || rc == CURLUE_NO_PASSWORD || rc == CURLUE_NO_OPTIONS;
}

// True when one of the folders (separated by ':') holds an entry named like "5ad8a5d6.0", the
// form in which OpenSSL looks certificates up by subject.
bool HasHashedCertificates(const std::string& folders) {
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    std::unique_ptr<DIR, DirCloser> dir(folder.empty() ? nullptr : opendir(folder.c_str()));
    if (!dir) continue;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name.size() >= 10 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8 &&
          name.find_first_not_of("0123456789", 9) == std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<SplitUrl> SplitUserInfo(const std::string& url) {
  const UrlPtr parsed = ParseUrl(url);
  if (!parsed) return std::nullopt;
  return SplitUserInfo(parsed.get(), url);
}

std::optional<SplitUrl> SplitUserInfo(CURLU* parsed, const std::string& url) {
  SplitUrl split;
  std::string options;
  if (!GetPart(parsed, CURLUPART_USER, CURLU_URLDECODE, split.user) ||
      !GetPart(parsed, CURLUPART_PASSWORD, CURLU_URLDECODE, split.password) ||
      !GetPart(parsed, CURLUPART_OPTIONS, 0, options)) {
    return std::nullopt;
  }
  if (split.user.empty() && split.password.empty() && options.empty()) {
    split.url = url;  // sent exactly as given
    return split;
  }
  if (curl_url_set(parsed, CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed, CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK ||
      !GetPart(parsed, CURLUPART_URL, 0, split.url) || split.url.empty()) {
    return std::nullopt;
  }
  return split;
}

ProxySetting ParseProxy(std::string variable, std::string_view text) {
  ProxySetting proxy;
  proxy.variable = std::move(variable);
  if (text.empty()) return proxy;
  // libcurl's reading of a proxy without a scheme.
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  std::optional<SplitUrl> split = SplitUserInfo(url);
  if (!split) {
    proxy.valid = false;
    return proxy;
  }
  proxy.url = std::move(split->url);
  proxy.user = std::move(split->user);
  proxy.password = std::move(split->password);
  return proxy;
}

std::string ProxyPhrase(const ProxySetting& proxy) {
  std::string_view url = proxy.url;
  // The root path that libcurl adds where it took the user information out.
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && url.find('/', scheme + 3) == url.size() - 1) {
    url.remove_suffix(1);
  }
  std::string phrase = "proxy ";
  phrase += url;
  phrase += " (from ";
  phrase += proxy.variable;
  phrase += ')';
  return phrase;
}

TransportSettings ReadTransportSettings(const HttpClientOptions& options,
                                        std::shared_ptr<const TrustStore> shared_trust) {
  TransportSettings s;
  if (options.proxy) {
    // A proxy given in code replaces the environment's proxy settings as a whole.
    s.https_proxy = ParseProxy("HttpClientOptions::proxy", *options.proxy);
    s.http_proxy = s.https_proxy;
  } else {
    auto [https_variable, https_proxy] = FirstEnv("HTTPS_PROXY", "https_proxy");
    s.https_proxy = ParseProxy(https_variable, https_proxy);
    // Under CGI, HTTP_PROXY comes from the client's "Proxy:" header and must not be trusted.
    if (GetEnv("REQUEST_METHOD").empty()) {
      auto [http_variable, http_proxy] = FirstEnv("HTTP_PROXY", "http_proxy");
      s.http_proxy = ParseProxy(http_variable, http_proxy);
    } else {
      s.http_proxy = ParseProxy("http_proxy", GetEnv("http_proxy"));
    }
  }
  if (options.no_proxy) {
    s.no_proxy = *options.no_proxy;
  } else if (!options.proxy) {
    s.no_proxy = FirstEnv("NO_PROXY", "no_proxy").second;
  }
  s.no_proxy_list = NoProxyList(s.no_proxy);
  s.ca_file = options.ca_file ? *options.ca_file : GetEnv("SSL_CERT_FILE");
  s.ca_dir = options.ca_dir ? *options.ca_dir : GetEnv("SSL_CERT_DIR");
  const curl_version_info_data* built_in = curl_version_info(CURLVERSION_NOW);
  if (s.ca_dir.empty() && built_in->capath != nullptr) s.ca_dir = built_in->capath;
  // The system's folder holds the same authorities as its bundle file, but a handshake reads only
  // the few it needs from it, where the bundle would be parsed whole by every process (tens of
  // milliseconds). The bundle stays the source only where the folder has no hashed entries.
  if (s.ca_file.empty() && !HasHashedCertificates(s.ca_dir) && built_in->cainfo != nullptr) {
    s.ca_file = built_in->cainfo;
  }
  if (shared_trust && shared_trust->ca_file() == s.ca_file && shared_trust->ca_dir() == s.ca_dir) {
    s.trust = std::move(shared_trust);
  } else {
    s.trust = std::make_shared<const TrustStore>(s.ca_file, s.ca_dir);
  }
  s.default_timeout = options.timeout;
  s.max_redirects = options.max_redirects;
  s.max_body_bytes = options.max_body_bytes;
  s.follow_cross_origin_redirects = options.follow_cross_origin_redirects;
  s.connect_timeout = options.connect_timeout;
  s.max_connections = options.max_connections;
  s.max_host_connections = options.max_host_connections;
  s.max_event_loops = options.max_event_loops;
  return s;
}

}  // namespace kiv::internal
