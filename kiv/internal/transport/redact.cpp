// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/redact.hpp"

#include "kiv/internal/transport/curl_handles.hpp"

namespace kiv::internal {
namespace {

thread_local std::size_t parsed_bytes = 0;

// Every parse of the redaction goes through here, so that the bytes it reads can be counted.
UrlPtr Parse(const std::string& url) {
  parsed_bytes += url.size();
  return ParseUrl(url);
}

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

// Whether `authority` reads as [user information@]host[:port] the way the transport's parser
// takes it.
bool IsAuthority(std::string_view authority) {
  return authority.find('\0') == std::string_view::npos &&
         Parse("http://" + std::string(authority) + "/") != nullptr;
}

// What ends a URL in a free text: none of these stands in a URL that parses.
constexpr std::string_view kUrlEnd = " \t\r\n\v\f\"'<>`";

// Just after the last "@" of `text` at or after `from`, when there is one and a ":" stands
// between `start` and it: what a password may have run to. Else npos.
std::size_t PasswordReach(std::string_view text, std::size_t start, std::size_t from) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string_view::npos;
  if (text.substr(start, at - start).find(':') == std::string_view::npos) {
    return std::string_view::npos;
  }
  return at + 1;
}

// Where the user information of the authority that begins at `start` ends (just after its "@"),
// or npos when it has none. The authority ends at the first "/", "?" or "#" before `limit`, the
// end of a URL in a free text. When it does not parse, a password may hold any of them, white
// space or "://" too: then the user information runs to the last "@" before `limit` that a host
// follows, or else to the last "@" of the text, so that no byte of a password can remain.
std::size_t UserInfoEnd(std::string_view text, std::size_t start, std::size_t limit) {
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos || end > limit) end = limit;
  const std::string_view authority = text.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (IsAuthority(authority)) return at == std::string_view::npos ? at : start + at + 1;
  const std::size_t last = text.rfind('@', limit == 0 ? 0 : limit - 1);
  if (last != std::string_view::npos && last >= start) {
    std::size_t host_end = text.find_first_of("/?#", last + 1);
    if (host_end == std::string_view::npos || host_end > limit) host_end = limit;
    if (IsAuthority(text.substr(last + 1, host_end - last - 1))) return last + 1;
  }
  if (const std::size_t reach = PasswordReach(text, start, start);
      reach != std::string_view::npos) {
    return reach;
  }
  return at == std::string_view::npos ? at : start + at + 1;
}

bool IsSpace(char c) {
  return std::string_view(" \t\r\n\v\f").find(c) != std::string_view::npos;
}

// Whether the URL whose "://" is at `mark` follows a quote or an angle bracket.
bool Quoted(std::string_view text, std::size_t mark) {
  std::size_t scheme = mark;
  while (scheme > 0 && IsSchemeChar(text[scheme - 1])) --scheme;
  return scheme > 0 && std::string_view("\"'<`").find(text[scheme - 1]) != std::string_view::npos;
}

// Removes [start, end) of `text` when `end` is a position; true when it did.
bool Drop(std::string& text, std::size_t start, std::size_t end) {
  if (end == std::string::npos) return false;
  text.erase(start, end - start);
  return true;
}

// One pass of RedactUrlsIn over `text`.
void RedactUrlsOnce(std::string& text) {
  // The next "://" may begin inside the authority just ended ("a:///x:/" + "/u@h"), so the
  // search goes on right after the present one.
  for (std::size_t mark = text.find("://"); mark != std::string::npos;
       mark = text.find("://", mark + 1)) {
    // Once user information is gone, slashes after it may start the authority anew
    // ("https://u@/x@h"): the same URL is looked at until nothing changes.
    for (bool changed = true; changed;) {
      const std::size_t start = SkipSlashes(text, mark + 3);
      std::size_t limit = text.find_first_of(kUrlEnd, start);
      if (limit == std::string::npos) limit = text.size();
      // As for a whole URL (RedactUrl), with the URL ending where the text's next word begins.
      std::size_t end = std::string::npos;
      if (!Parse("http://" + text.substr(start, limit - start))) {
        end = PasswordReach(text.substr(0, limit), start, start);
      }
      if (end == std::string::npos) end = UserInfoEnd(text, start, limit);
      // Unless the URL stands in quotes, white space may be part of its password: its user
      // information may run on to an "@" before the next URL of the text.
      if (limit < text.size() && IsSpace(text[limit]) && !Quoted(text, mark)) {
        const std::size_t next = text.find("://", limit);
        if (const std::size_t reach = PasswordReach(text.substr(0, next), start, limit);
            reach != std::string::npos &&
            text.substr(start, limit - start).find(':') != std::string::npos) {
          end = reach;
        }
      }
      changed = Drop(text, start, end);
    }
  }
}

// The first round of RedactUrl on its own: the user information of the URL that `text` begins
// with goes. Reads the text a fixed number of times.
void RedactLeadingUrl(std::string& text) {
  // White space and quotes before the text are no part of the URL.
  const std::size_t first = text.find_first_not_of(kUrlEnd);
  if (first == std::string::npos) return;
  const std::size_t start = first + AuthorityStart(std::string_view(text).substr(first));
  // A URL that does not parse may have a password that looks like a port and a path
  // ("https://u:/p@h" and a blank after it): its user information may run to the last "@".
  std::size_t end =
      Parse(text.substr(first)) ? std::string::npos : PasswordReach(text, start, start);
  if (end == std::string::npos) end = UserInfoEnd(text, start, text.size());
  Drop(text, start, end);
}

// The exact redaction looks at every "://" again after each "@" it removes, rereading the rest
// of the text each time. A text with more of either than any URL or error message holds (a
// Location header or a reason phrase full of them) is cut instead, reading it a fixed number of
// times: no "@" is left after the first authority, so no password, whatever it holds, remains.
constexpr std::size_t kMostMarks = 8;

bool TooManyMarks(std::string_view text) {
  std::size_t ats = 0;
  for (const char c : text) {
    if (c == '@' && ++ats > kMostMarks) return true;
  }
  std::size_t urls = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 1)) {
    if (++urls > kMostMarks) return true;
  }
  return false;
}

// Removes [from, just after the last "@" of `text`) when that "@" lies at or after `from`.
void DropThroughLastAt(std::string& text, std::size_t from) {
  const std::size_t at = text.rfind('@');
  if (at != std::string::npos && at >= from) text.erase(from, at + 1 - from);
}

// RedactUrlsIn for a text with too many marks: everything from the authority of its first URL
// to its last "@". Every authority begins at or after the first one, so none keeps an "@".
void CutUrlsIn(std::string& text) {
  const std::size_t mark = text.find("://");
  if (mark != std::string::npos) DropThroughLastAt(text, SkipSlashes(text, mark + 3));
}

// RedactUrl for a text with too many marks. When what is left of the leading URL parses with a
// plain authority, it stays with the character that ends its authority, and the rest goes up to
// the last "@"; otherwise all from the authority on does. No "@" is left after the authority's
// start, nor before it (there stand only white space, a scheme and slashes).
void CutUrl(std::string& text) {
  RedactLeadingUrl(text);
  const std::size_t first = text.find_first_not_of(kUrlEnd);
  if (first == std::string::npos) return;
  const std::size_t start = first + AuthorityStart(std::string_view(text).substr(first));
  const std::size_t end = text.find_first_of("/?#", start);
  const std::string_view authority =
      std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
  if (end != std::string::npos && authority.find('@') == std::string_view::npos &&
      IsAuthority(authority) && Parse(text.substr(first))) {
    DropThroughLastAt(text, end + 1);
  } else {
    DropThroughLastAt(text, start);
  }
}

}  // namespace

std::size_t RedactParsedBytesForTesting() {
  return parsed_bytes;
}

std::string RedactUrl(std::string_view url) {
  std::string text(url);
  if (TooManyMarks(text)) {
    CutUrl(text);
    return text;
  }
  // What is left may read as a URL with user information again ("x@https://u@h"): repeat until
  // nothing changes. Every round that changes the text removes an "@", so there are few.
  for (std::string before; before != text;) {
    before = text;
    RedactLeadingUrl(text);
    // A URL quoted inside the text (a parser may skip leading junk) is cleaned as well.
    text = RedactUrlsIn(text);
  }
  return text;
}

std::string RedactUrlsIn(std::string_view input) {
  std::string text(input);
  if (TooManyMarks(text)) {
    CutUrlsIn(text);
    return text;
  }
  // An "@" that ends the user information of a later URL may lie beyond what an earlier one
  // reached: repeat until nothing changes. Every round that changes the text removes an "@".
  for (std::string before; before != text;) {
    before = text;
    RedactUrlsOnce(text);
  }
  return text;
}

}  // namespace kiv::internal
