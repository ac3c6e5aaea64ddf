// SPDX-License-Identifier: Apache-2.0
// What must hold for the transport's choice of route (through the proxy or not) for any input:
// the empty text when every property holds, otherwise a description of the first one broken. The
// fuzz targets abort on a description; the transport tests run the same checks on the kept
// inputs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/internal/transport/curl_handles.hpp"
#include "kiv/internal/transport/no_proxy.hpp"
#include "kiv/internal/transport/origin.hpp"
#include "kiv/internal/transport/transport_settings.hpp"

namespace kiv::fuzz {

// The input split at its first `count` line feeds; missing parts are empty.
inline std::vector<std::string> Lines(std::string_view input, std::size_t count) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t eol = input.find('\n');
    parts.emplace_back(input.substr(0, eol));
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  }
  parts.emplace_back(input);
  return parts;
}

// ---------------------------------------------------------------------------------------------
// The parse-once shortcut of a channel. Input: "FIRST\nSECOND\nNO_PROXY". FIRST is the URL that
// the channel parsed last, SECOND the next one; when the shortcut takes SECOND as an extension
// of what FIRST left, a full parse of SECOND must find the same scheme, host and port, no user
// information, and so the same route.

inline bool Direct(const internal::Origin& origin, const internal::NoProxyList& list) {
  return internal::IsLoopbackHost(origin.host) || list.Bypasses(origin.host, origin.port);
}

inline std::string CheckUrlShortcut(std::string_view input) {
  const std::vector<std::string> parts = Lines(input, 2);
  const std::string& first = parts[0];
  const std::string& second = parts[1];
  if (first.find('\0') != std::string::npos || second.find('\0') != std::string::npos) return {};
  const internal::NoProxyList list(parts[2]);

  // What the channel keeps of FIRST, as the exchange's full parse leaves it.
  std::string authority;
  std::optional<internal::Origin> kept;
  if (const internal::UrlPtr parsed = internal::ParseUrl(first)) {
    kept = internal::OriginOf(parsed.get());
    if (kept) authority = internal::ReusableAuthority(first, *kept);
  }
  if (internal::ParsedAuthority(first) != authority) {
    return "ParsedAuthority and the exchange keep different authorities of " + first;
  }
  if (!internal::ExtendsAuthority(second, authority)) return {};

  const internal::UrlPtr parsed = internal::ParseUrl(second);
  if (!parsed) return "the shortcut took " + second + ", which does not parse";
  const std::optional<internal::Origin> origin = internal::OriginOf(parsed.get());
  if (!origin) return "the shortcut took " + second + ", which has no host";
  if (*origin != *kept) {
    return "the shortcut gave " + second + " the origin of " + first + ": " + kept->host + ":" +
           kept->port + " for " + origin->host + ":" + origin->port;
  }
  const std::optional<internal::SplitUrl> split = internal::SplitUserInfo(second);
  if (!split || !split->user.empty() || !split->password.empty() || split->url != second) {
    return "the shortcut took " + second + ", which holds user information";
  }
  if (Direct(*origin, list) != Direct(*kept, list)) return "the route differs for " + second;
  return {};
}

// ---------------------------------------------------------------------------------------------
// NO_PROXY against a plain reading of the README's table. Input: "LIST\nHOST\nPORT", HOST as a
// URL holds it (an IPv6 address in brackets), PORT a decimal number below 65536 (443 when it is
// none).
//
//   *                                        every host
//   example.com, .example.com, *.example.com  that name and every name under it
//   192.0.2.7, 2001:db8::7, [2001:db8::7]    that address, written as such in the URL
//   192.0.2.0/24, 2001:db8::/32, [2001:db8::]/32  every address in that range
//   any of these but *, then ":PORT"         that host on that port only
//
// Entries are separated by commas, spaces or tabs; letter case does not matter; a trailing dot
// is ignored. A port has one to five digits and a prefix one to three; an entry in no form
// matches nothing.

struct ReferenceAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

inline std::optional<ReferenceAddress> ReferenceAddressOf(const std::string& text, bool v4_too) {
  // inet_pton reads up to a NUL; an address written with one in it is no address.
  if (text.size() > 45 || text.find('\0') != std::string::npos) return std::nullopt;
  ReferenceAddress a;
  if (v4_too && inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

inline std::optional<unsigned> ReferenceNumber(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

inline std::string ReferenceLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the one entry covers HOST on PORT.
inline bool ReferenceEntryCovers(std::string_view entry, const std::string& host, unsigned port) {
  if (entry == "*") return true;
  // The entry's parts: what it names, and the port or the prefix length that may follow.
  std::string_view what = entry;
  std::optional<std::string_view> wanted_port, prefix;
  const bool bracketed = what.starts_with('[');
  if (bracketed) {
    const std::size_t close = what.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = what.substr(close + 1);
    what = what.substr(1, close - 1);
    if (after.starts_with(':')) {
      wanted_port = after.substr(1);
    } else if (after.starts_with('/')) {
      prefix = after.substr(1);
    } else if (!after.empty()) {
      return false;
    }
  } else {
    if (const std::size_t colon = what.find(':');
        colon != std::string_view::npos && what.find(':', colon + 1) == std::string_view::npos) {
      wanted_port = what.substr(colon + 1);
      what = what.substr(0, colon);
    }
    if (const std::size_t slash = what.find('/'); slash != std::string_view::npos) {
      prefix = what.substr(slash + 1);
      what = what.substr(0, slash);
    }
  }
  if (what.empty()) return false;
  if (wanted_port) {
    const std::optional<unsigned> n = ReferenceNumber(*wanted_port, 5);
    if (!n || *n != port) return false;
  }

  const bool host_bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::optional<ReferenceAddress> host_address =
      ReferenceAddressOf(host_bracketed ? host.substr(1, host.size() - 2) : host, !host_bracketed);

  // An address, or a range of them: in brackets an IPv6 address only.
  if (const std::optional<ReferenceAddress> address =
          ReferenceAddressOf(std::string(what), !bracketed)) {
    const unsigned bits = address->v6 ? 128 : 32;
    unsigned length = bits;
    if (prefix) {
      const std::optional<unsigned> n = ReferenceNumber(*prefix, 3);
      if (!n || *n > bits) return false;
      length = *n;
    }
    if (!host_address || host_address->v6 != address->v6) return false;
    for (unsigned bit = 0; bit < length; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      if ((host_address->bytes[bit / 8] & mask) != (address->bytes[bit / 8] & mask)) return false;
    }
    return true;
  }
  if (bracketed || prefix) return false;

  // A name, which covers names only, never an address of the URL.
  std::string name = ReferenceLower(what);
  if (name.starts_with("*.")) {
    name = name.substr(2);
  } else if (name.starts_with(".")) {
    name = name.substr(1);
  }
  if (name.ends_with('.')) name.pop_back();
  if (name.empty() || host_address) return false;
  std::string wanted = ReferenceLower(host);
  if (wanted.ends_with('.')) wanted.pop_back();
  return wanted == name || wanted.ends_with("." + name);
}

inline bool ReferenceBypasses(std::string_view list, const std::string& host, unsigned port) {
  std::string entry;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ',' || list[i] == ' ' || list[i] == '\t') {
      if (!entry.empty() && ReferenceEntryCovers(entry, host, port)) return true;
      entry.clear();
    } else {
      entry += list[i];
    }
  }
  return false;
}

inline std::string CheckNoProxy(std::string_view input) {
  const std::vector<std::string> parts = Lines(input, 2);
  const std::string& list = parts[0];
  const std::string& host = parts[1];
  const std::optional<unsigned> number = ReferenceNumber(parts[2], 5);
  const unsigned port = number && *number < 65536 ? *number : 443;
  const bool got = internal::NoProxyList(list).Bypasses(host, std::to_string(port));
  if (got != ReferenceBypasses(list, host, port)) {
    return std::string(got ? "bypasses" : "does not bypass") + " the proxy for " + host + ":" +
           std::to_string(port) + " with NO_PROXY " + list;
  }
  return {};
}

}  // namespace kiv::fuzz
