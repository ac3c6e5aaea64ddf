// SPDX-License-Identifier: Apache-2.0
// What must hold for any text that the transport redacts before it reaches an error: the empty
// text when every property holds, otherwise a description of the first one broken. The fuzz
// target aborts on a description; the transport tests run the same check on the kept inputs.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/internal/transport/redact.hpp"

namespace kiv::fuzz {

struct ParsedUrl {
  std::string user;
  std::string password;
  std::string host;
};

// What libcurl's own parser makes of `url`: its user, password and host; none when it refuses.
inline std::optional<ParsedUrl> CurlParse(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || url.find('\0') != std::string::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string text;
    if (curl_url_get(parsed.get(), which, &value, 0) == CURLUE_OK && value != nullptr) {
      text = value;
      curl_free(value);
    }
    return text;
  };
  return ParsedUrl{part(CURLUPART_USER), part(CURLUPART_PASSWORD), part(CURLUPART_HOST)};
}

// Every "scheme://" authority in `text` is free of "@".
inline bool NoUserInfoLeft(std::string_view text) {
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 1)) {
    std::size_t start = mark + 3;
    while (start < text.size() && text[start] == '/') ++start;
    const std::size_t end = text.find_first_of("/?# \t\r\n\v\f\"'<>`", start);
    if (text.substr(start, end == std::string_view::npos ? end : end - start).find('@') !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A URL with a password built from the input: "PREFIX\0SCHEME\0USER\0PASSWORD\0HOST\0REST", or
// the whole input as the password of https://bob:PASSWORD@host.example/1.0. The user holds none
// of ":@/?#", the host is a name, the rest starts with "/", "?" or "#".
struct UrlWithPassword {
  std::string prefix, scheme = "https", user = "bob", password, host = "host.example",
                      rest = "/1.0";

  std::string url() const {
    return prefix + scheme + "://" + user + ":" + password + "@" + host + rest;
  }
};

inline UrlWithPassword BuildUrl(std::string_view input) {
  UrlWithPassword u;
  if (input.find('\0') == std::string_view::npos) {
    u.password = input;
    return u;
  }
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    parts.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos || parts.size() == 6) break;
    start = end + 1;
  }
  parts.resize(6);
  const auto keep = [](const std::string& text, auto allowed) {
    std::string out;
    for (const char c : text) {
      if (allowed(c)) out += c;
    }
    return out;
  };
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  u.prefix = parts[0];
  u.scheme = keep(parts[1], [&](char c) { return alnum(c) || c == '+' || c == '-' || c == '.'; });
  u.user = keep(parts[2],
                [](char c) { return std::string_view(":@/?#").find(c) == std::string_view::npos; });
  u.password = parts[3];
  u.host = keep(parts[4], [&](char c) { return alnum(c) || c == '.' || c == '-'; });
  if (u.host.empty()) u.host = "host.example";
  u.rest = parts[5];
  if (!u.rest.empty() && std::string_view("/?#").find(u.rest[0]) == std::string_view::npos) {
    u.rest.insert(0, 1, '/');
  }
  return u;
}

// The same password with each letter replaced by another of its kind (hexadecimal letters among
// themselves; digits and percent escapes kept, as their values decide what a parser takes of
// ports, addresses and escapes): whatever a redaction keeps of its letters differs between the
// two.
inline std::string Twin(std::string password) {
  for (std::size_t i = 0; i < password.size(); ++i) {
    char& c = password[i];
    if (c == '%') {
      i += 2;
    } else if ((c >= 'a' && c <= 'e') || (c >= 'A' && c <= 'E') || (c >= 'g' && c <= 'y') ||
               (c >= 'G' && c <= 'Y')) {
      ++c;
    } else if (c == 'f' || c == 'F' || c == 'z' || c == 'Z') {
      c = static_cast<char>(c - (c == 'f' || c == 'F' ? 5 : 19));
    }
  }
  return password;
}

// No byte of a password survives RedactUrl or RedactUrlsIn, whatever it holds and whether the
// URL parses or not. Where libcurl parses the URL as the redaction reads it, its password is
// libcurl's.
inline std::string CheckPasswordHidden(std::string_view input) {
  const UrlWithPassword built = BuildUrl(input);
  if (built.password.empty()) return "";
  UrlWithPassword twin = built;
  twin.password = Twin(built.password);
  // In a free text white space or a quote ends a URL: one in the user name, a quote in the
  // password, or white space in one that also holds an "@" or "://", cannot be told from the text
  // after the URL.
  constexpr std::string_view kUrlEnd = " \t\r\n\v\f\"'<>`";
  const std::string& p = built.password;
  const bool free_text_too =
      built.user.find_first_of(kUrlEnd) == std::string::npos &&
      p.find_first_of("\"'<>`") == std::string::npos &&
      (p.find_first_of(kUrlEnd) == std::string::npos ||
       (p.find('@') == std::string::npos && p.find("://") == std::string::npos));
  // A text that begins with white space or a quote is read as a free text.
  const bool text_first = !built.prefix.empty() && kUrlEnd.find(built.prefix[0]) != kUrlEnd.npos;
  struct Way {
    const char* name;
    std::string (*redact)(std::string_view);
    bool in_text;
  };
  for (const Way& way : {Way{"RedactUrl", internal::RedactUrl, false},
                         Way{"RedactUrlsIn", internal::RedactUrlsIn, true}}) {
    const bool as_text = way.in_text || text_first;
    if (as_text && !free_text_too) continue;
    // A free text: the URL without what stands before its scheme, between words.
    const auto text = [&way](const UrlWithPassword& u) {
      if (!way.in_text) return u.url();
      UrlWithPassword bare = u;
      bare.prefix.clear();
      return "see " + bare.url() + " now";
    };
    // What libcurl makes of the URL as the redaction reads it: in a free text, from the "://" on
    // to the end of the word. Where it finds another password, part of the one built is the host
    // or the path, and the properties of CheckRedaction hold for what it finds.
    UrlWithPassword bare = built;
    bare.prefix.clear();
    std::string url = bare.url();
    url = url.substr(url.find("://") + 3);
    const std::optional<ParsedUrl> parsed =
        CurlParse(as_text ? "http://" + url.substr(0, url.find_first_of(kUrlEnd)) : built.url());
    if (parsed && (parsed->user != built.user || parsed->password != built.password)) continue;
    // Its letters, wherever they would stand: they differ in the twin's.
    const std::string shown = way.redact(text(built));
    if (way.redact(text(twin)) != shown) {
      return std::string(way.name) + " shows letters of the password in " + shown;
    }
  }
  return "";
}

inline std::string CheckRedaction(std::string_view input) {
  if (std::string why = CheckPasswordHidden(input); !why.empty()) return why;
  const std::string url = internal::RedactUrl(input);
  if (internal::RedactUrl(url) != url) return "RedactUrl is not idempotent";
  if (url.size() > input.size()) return "RedactUrl made the text longer";
  if (!NoUserInfoLeft(url)) return "RedactUrl left an authority with \"@\"";
  // Whatever libcurl would take for credentials is gone, read as a URL or as a proxy.
  for (const std::string& candidate : {url, "http://" + url}) {
    if (const auto parsed = CurlParse(candidate);
        parsed && (!parsed->user.empty() || !parsed->password.empty())) {
      return "libcurl still finds a user or password in " + candidate;
    }
  }
  // Scheme, host and port stay.
  if (const auto before = CurlParse(std::string(input)); before && !before->user.empty()) {
    const auto after = CurlParse(url);
    if (!after || after->host != before->host) return "RedactUrl lost the host";
  }
  const std::string text = internal::RedactUrlsIn(input);
  if (internal::RedactUrlsIn(text) != text) return "RedactUrlsIn is not idempotent";
  if (text.size() > input.size()) return "RedactUrlsIn made the text longer";
  if (!NoUserInfoLeft(text)) return "RedactUrlsIn left an authority with \"@\"";
  return "";
}

}  // namespace kiv::fuzz
