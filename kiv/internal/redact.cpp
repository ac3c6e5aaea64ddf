// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/redact.hpp"

#include <algorithm>

namespace kiv::internal {
namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Only "/": libcurl keeps a backslash as part of the authority, and so does the redaction.
bool IsSlash(char c) {
  return c == '/';
}

std::size_t SkipSlashes(std::string_view text, std::size_t i) {
  while (i < text.size() && IsSlash(text[i])) ++i;
  return i;
}

// Where the authority of `url` begins: after "scheme:" and the slashes that follow it, or after
// the leading slashes when there is no scheme followed by a slash (libcurl reads a proxy without
// a scheme as if "http://" came first).
std::size_t AuthorityStart(std::string_view url) {
  // libcurl takes a scheme that begins with a digit as well.
  if (url.empty() || !IsSchemeChar(url[0])) return SkipSlashes(url, 0);
  std::size_t i = 1;
  while (i < url.size() && IsSchemeChar(url[i])) ++i;
  if (i + 1 >= url.size() || url[i] != ':' || !IsSlash(url[i + 1])) return 0;
  return SkipSlashes(url, i + 1);
}

// Removes everything up to the last "@" of the authority in [start, end) of `text`; true when
// there was one.
bool DropUserInfo(std::string& text, std::size_t start, std::size_t end) {
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return false;
  text.erase(start, at + 1 - start);
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `authority` (without user information) reads as host[:port] the way a URL parser
// takes it: a bracketed IPv6 literal or a name of the bytes a host may hold, then ":" and a port
// of at most 5 digits (none too), or nothing.
bool IsHostPort(std::string_view authority) {
  std::size_t host_end;
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
    for (const char c : authority.substr(0, host_end)) {
      const bool allowed = IsSchemeChar(c) || c == '_' || c == '~' || c == '%' || c == '!' ||
                           c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                           c == ',' || c == ';' || c == '=' ||
                           static_cast<unsigned char>(c) >= 0x80;
      if (!allowed) return false;
    }
  }
  if (host_end == authority.size()) return true;
  const std::string_view port = authority.substr(host_end + 1);
  // An empty port is one, as URL parsers take "host:" for "host".
  if (authority[host_end] != ':' || port.size() > 5) return false;
  for (const char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Whether `plain`, an authority without "@" that ended at "/", "?" or "#", is the front of
// "user:password" cut short by one of them: a ":" (outside brackets) not followed by a port of at
// most 5 digits, which no URL parser takes ("u:pa" of "https://u:pa/ss@h/x").
bool CutPassword(std::string_view plain) {
  const std::size_t bracket = plain.rfind(']');
  const std::size_t colon = plain.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon == std::string_view::npos) return false;
  const std::string_view port = plain.substr(colon + 1);
  return port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit);
}

// Where the authority that begins at `start` ends, looking no further than `limit`. It ends at
// the first "/", "?" or "#", unless what comes before is a password cut short (CutPassword):
// then the authority runs to the first "@" after which a host[:port] follows, or else to the
// last "@".
std::size_t AuthorityEnd(std::string_view text, std::size_t start, std::size_t limit) {
  text = text.substr(0, limit);
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view plain = text.substr(start, end - start);
  if (plain.find('@') != std::string_view::npos || !CutPassword(plain)) return end;
  std::size_t last_at = text.rfind('@');
  if (last_at == std::string_view::npos || last_at < end) return end;
  // User information holds no white space and no URL of its own: a URL inside the text is
  // cleaned on its own (RedactUrlsIn).
  const std::size_t other =
      std::min(text.find("://", start), text.find_first_of(" \t\r\n\v\f", start));
  if (other < last_at) {
    last_at = text.rfind('@', other);
    if (last_at == std::string_view::npos || last_at < end) return end;
  }
  for (std::size_t at = text.find('@', end); at != std::string_view::npos && at <= last_at;
       at = text.find('@', at + 1)) {
    std::size_t host_end = text.find_first_of("/?#@", at + 1);
    if (host_end == std::string_view::npos) host_end = text.size();
    if ((host_end == text.size() || text[host_end] != '@') &&
        IsHostPort(text.substr(at + 1, host_end - at - 1))) {
      return at + 1;
    }
  }
  return last_at + 1;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string text(url);
  // What is left may read as a URL with user information again ("x@https://u@h"): repeat until
  // nothing changes. Every round makes the text shorter.
  for (std::string before; before != text;) {
    before = text;
    const std::size_t start = AuthorityStart(text);
    DropUserInfo(text, start, AuthorityEnd(text, start, text.size()));
    // A URL quoted inside the text (a parser may skip leading junk) is cleaned as well.
    text = RedactUrlsIn(text);
  }
  return text;
}

std::string RedactUrlsIn(std::string_view input) {
  std::string text(input);
  // The next "://" may begin inside the authority just ended ("a:///x:/" + "/u@h"), so the
  // search goes on right after the present one.
  for (std::size_t mark = text.find("://"); mark != std::string::npos;
       mark = text.find("://", mark + 1)) {
    // Once user information is gone, slashes after it may start the authority anew
    // ("https://u@/x@h"): the same URL is looked at until nothing changes.
    for (bool changed = true; changed;) {
      const std::size_t start = SkipSlashes(text, mark + 3);
      std::size_t limit = text.find_first_of(" \t\r\n\v\f\"'<>`", start);
      if (limit == std::string::npos) limit = text.size();
      changed = DropUserInfo(text, start, AuthorityEnd(text, start, limit));
    }
  }
  return text;
}

}  // namespace kiv::internal
