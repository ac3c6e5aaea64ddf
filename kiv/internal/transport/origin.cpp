// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/origin.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "kiv/base/ascii.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/transport/curl_handles.hpp"

namespace kiv::internal {
namespace {

std::string Part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text = ToLowerASCII(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<Origin> OriginOf(const std::string& url) {
  const UrlPtr parsed = ParseUrl(url);
  if (!parsed) return std::nullopt;
  return OriginOf(parsed.get());
}

std::optional<Origin> OriginOf(CURLU* parsed) {
  Origin origin{Part(parsed, CURLUPART_SCHEME, 0), Part(parsed, CURLUPART_HOST, 0),
                Part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (origin.scheme.empty() || origin.host.empty()) return std::nullopt;
  return origin;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  // Brackets hold an IPv6 address and nothing else.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  in_addr v4{};
  if (!bracketed && inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

std::string_view AuthorityText(std::string_view url) noexcept {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view prefix = url.substr(0, url.find_first_of("/?#", scheme_end + 3));
  if (prefix.find('@') != std::string_view::npos) return {};
  return prefix;
}

std::string ReusableAuthority(std::string_view url, const Origin& origin) {
  std::string authority(AuthorityText(url));
  // The authority must hold the whole of what libcurl read as host and port: then whatever
  // follows it from "/", "?" or "#" on is path, query or fragment.
  if (authority.empty() || OriginOf(authority) != origin) return {};
  return authority;
}

std::string ParsedAuthority(const std::string& url) {
  const UrlPtr parsed = ParseUrl(url);
  if (!parsed) return {};
  const std::optional<Origin> origin = OriginOf(parsed.get());
  if (!origin) return {};
  return ReusableAuthority(url, *origin);
}

bool ExtendsAuthority(std::string_view url, std::string_view authority) noexcept {
  // libcurl's own bound of a URL it takes.
  constexpr std::size_t kMaxUrlBytes = 8'000'000;
  if (authority.empty() || url.size() >= kMaxUrlBytes || !url.starts_with(authority)) {
    return false;
  }
  const std::string_view rest = url.substr(authority.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return false;  // the authority goes on: another port, or the host of a user name
  }
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace kiv::internal
