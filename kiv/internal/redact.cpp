// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/redact.hpp"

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

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string text(url);
  // What is left may read as a URL with user information again ("x@https://u@h"): repeat until
  // nothing changes. Every round makes the text shorter.
  for (std::string before; before != text;) {
    before = text;
    const std::size_t start = AuthorityStart(text);
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    DropUserInfo(text, start, end);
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
      std::size_t end = text.find_first_of("/?# \t\r\n\v\f\"'<>`", start);
      if (end == std::string::npos) end = text.size();
      changed = DropUserInfo(text, start, end);
    }
  }
  return text;
}

}  // namespace kiv::internal
