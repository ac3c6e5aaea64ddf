// SPDX-License-Identifier: Apache-2.0
// What the process environment and the options say about how the built-in client connects, read
// once per client.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/http.hpp"
#include "kiv/internal/transport/no_proxy.hpp"
#include "kiv/internal/transport/trust_store.hpp"

namespace kiv::internal {

// A proxy from the environment or the options. Its user name and password are kept apart from its
// URL, so that libcurl is never handed a URL holding them and no error text can quote them.
struct ProxySetting {
  std::string variable;  // where it came from, such as "HTTPS_PROXY"
  std::string url;       // without user information; empty: no proxy
  std::string user;      // decoded
  std::string password;  // decoded
  bool valid = true;     // false: the variable holds no URL that parses

  bool has_credentials() const { return !user.empty() || !password.empty(); }
};

// `text` from `variable` as a proxy: a URL, or "host:port" meaning an HTTP proxy.
ProxySetting ParseProxy(std::string variable, std::string_view text);

// "proxy URL (from VARIABLE)", for the error of a connection to `proxy` that failed: a user who
// did not know a proxy took part learns which one, and where to change it. Never its user name
// or password, which its URL does not hold.
std::string ProxyPhrase(const ProxySetting& proxy);

struct TransportSettings {
  ProxySetting https_proxy;
  ProxySetting http_proxy;
  std::string no_proxy;         // as given
  NoProxyList no_proxy_list{};  // the same, parsed: the hosts reached without a proxy
  std::string ca_file;          // empty: none (libcurl's built-in bundle is never used unasked)
  std::string ca_dir;
  // The authorities of ca_file and ca_dir, read once for every connection of the client; null:
  // each connection reads the files itself.
  std::shared_ptr<const TrustStore> trust;
  std::chrono::nanoseconds default_timeout{0};
  int max_redirects = 10;
  std::size_t max_body_bytes = 0;
  bool follow_cross_origin_redirects = true;
  std::chrono::nanoseconds connect_timeout{0};  // zero or negative: libcurl's default
  // Of asynchronous exchanges, as HttpClientOptions says.
  std::size_t max_connections = 0;
  std::size_t max_host_connections = 0;
  int max_event_loops = 0;
};

// The settings of `options` and the environment now. Their trust is `shared_trust` when it reads
// the same bundle and folders (another client's of the same options, so that both read the files
// once), else a store of their own, read at their client's first request.
TransportSettings ReadTransportSettings(const HttpClientOptions& options,
                                        std::shared_ptr<const TrustStore> shared_trust = nullptr);

// A URL split into the URL without user information and the decoded user name and password.
struct SplitUrl {
  std::string url;
  std::string user;
  std::string password;
};

// Splits `url`; a URL without user information comes back exactly as given. None when the URL
// does not parse.
std::optional<SplitUrl> SplitUserInfo(const std::string& url);
// The same of `url` as libcurl parsed it into `parsed`, whose user information it may remove.
std::optional<SplitUrl> SplitUserInfo(CURLU* parsed, const std::string& url);

}  // namespace kiv::internal
