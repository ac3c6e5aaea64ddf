// SPDX-License-Identifier: Apache-2.0
// What a URL's origin is and which hosts are this machine, for redirects and proxies.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::internal {

// Scheme, host and port of a URL, in lower case, with the scheme's default port filled in.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an absolute URL; none when it does not parse or has no host.
std::optional<Origin> OriginOf(const std::string& url);
// The same of a URL that libcurl parsed already.
std::optional<Origin> OriginOf(CURLU* parsed);

// True for "localhost" and for literal loopback addresses: 127.0.0.0/8, ::1 and IPv4-mapped
// ::ffff:127.x.y.z, bracketed or not, in any IPv6 spelling. Decided by address, never by a
// prefix of the name: "127.example.com" is a name like any other.
bool IsLoopbackHost(std::string_view host);

// The text of the scheme and authority that begin `url` ("https://host:port"), unchecked; empty
// when there is no "://" or the authority holds user information.
std::string_view AuthorityText(std::string_view url) noexcept;

// AuthorityText of `url`, whose origin the transport's parse found to be `origin`, when that
// text on its own parses to `origin` too; empty otherwise. libcurl takes one to three slashes
// after the scheme, so the text of "https:///host/x" is "https://", which ends before the host
// and decides nothing: every URL would extend it.
std::string ReusableAuthority(std::string_view url, const Origin& origin);

// ReusableAuthority of `url` once `url` parses as the transport parses URLs, with a host; empty
// otherwise.
std::string ParsedAuthority(const std::string& url);

// True when `url` is `authority` (from ReusableAuthority, not empty) followed by nothing or by a
// path, query or fragment of printable ASCII without spaces, below the parser's length limit:
// such a URL parses, with the origin of `authority` and no user information, so it need not be
// parsed again.
bool ExtendsAuthority(std::string_view url, std::string_view authority) noexcept;

}  // namespace kiv::internal
