// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/response_head.hpp"

#include <algorithm>
#include <cstdlib>

#include "kiv/base/ascii.hpp"

namespace kiv::internal {
namespace {

// Builds a ResponseHead from header lines in the order they arrive. A status line starts the
// answer, each field line is stored and may set a note about the body, and the blank line uses
// those notes to settle the body's length. State between calls lives in the ResponseHead alone.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void ReadHeaderLine(ResponseHead& head, std::string_view line, bool head_request) {
  if (line.starts_with("HTTP/")) {  // a new answer begins: interim ones are forgotten
    if (!head.headers.empty()) head.headers = Headers();
    head.status = 0;
    head.reason.clear();
    head.encoded = false;
    head.chunked = false;
    head.length.reset();
    const auto space = line.find(' ');
    head.version.assign(line.substr(0, std::min(space, line.size())));
    if (space != std::string_view::npos) {
      const std::string_view rest = line.substr(space + 1);
      std::size_t digits = 0;
      int code = 0;
      // "404 Not Found" gives code 4, 40, 404 and the reason "Not Found". Digits past the third
      // are counted but not added, so `code` cannot overflow and "2000" leaves the status 0.
      for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
        if (digits < 3) code = code * 10 + (rest[digits] - '0');
      }
      if (digits > 0 && digits <= 3) head.status = code;
      if (digits < rest.size()) head.reason.assign(TrimOWS(rest.substr(digits)));
    }
    return;
  }
  const std::string_view trimmed = TrimOWS(line);
  if (trimmed.empty()) {
    // After an interim status such as 103, or an unreadable one (0), the head stays open for
    // another status line.
    if (head.status >= 200) {
      head.done = true;
      // The length counts the body only as it travels unencoded and unchunked; a HEAD request
      // and these statuses have no body whatever it says.
      const bool bodiless = head_request || head.status == 204 || head.status == 304;
      if (!bodiless && !head.encoded && !head.chunked) head.body_length = head.length.value_or("");
    }
    return;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = TrimOWS(trimmed.substr(0, colon));
  const std::string_view value = TrimOWS(trimmed.substr(colon + 1));
  if (EqualFoldASCII(name, "Content-Encoding")) {
    head.encoded = true;
  } else if (EqualFoldASCII(name, "Transfer-Encoding")) {
    head.chunked = true;
  } else if (!head.length && EqualFoldASCII(name, "Content-Length")) {
    head.length.emplace(value);
  }
  head.headers.Add(name, value);
}

}  // namespace kiv::internal
