#include "kiv/internal/redact.hpp"

namespace kiv::internal {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSchemeChar(char c) {
  return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsSlash(char c) {
  return c == '/' || c == '\\';
}

// Where the authority of `url` begins: after "scheme:" and the slashes that follow it, or at 0
// when there is no scheme followed by a slash.
std::size_t AuthorityStart(std::string_view url) {
  if (url.empty() || !IsAlpha(url[0])) return 0;
  std::size_t i = 1;
  while (i < url.size() && IsSchemeChar(url[i])) ++i;
  if (i + 1 >= url.size() || url[i] != ':' || !IsSlash(url[i + 1])) return 0;
  ++i;
  while (i < url.size() && IsSlash(url[i])) ++i;
  return i;
}

// Removes everything up to the last "@" of the authority in [start, end) of `text`; returns the
// new end of the authority.
std::size_t DropUserInfo(std::string& text, std::size_t start, std::size_t end) {
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return end;
  text.erase(start, at + 1 - start);
  return end - (at + 1 - start);
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string text(url);
  const std::size_t start = AuthorityStart(text);
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  DropUserInfo(text, start, end);
  // A URL quoted inside the text (a parser may skip leading junk) is cleaned as well.
  return RedactUrlsIn(text);
}

std::string RedactUrlsIn(std::string_view input) {
  std::string text(input);
  std::size_t from = 0;
  for (;;) {
    const std::size_t mark = text.find("://", from);
    if (mark == std::string::npos) return text;
    std::size_t start = mark + 3;
    while (start < text.size() && IsSlash(text[start])) ++start;
    std::size_t end = text.find_first_of("/?# \t\r\n\v\f\"'<>`", start);
    if (end == std::string::npos) end = text.size();
    from = DropUserInfo(text, start, end);
  }
}

}  // namespace kiv::internal
