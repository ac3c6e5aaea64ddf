// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/response_head.hpp"

#include <algorithm>
#include <cstdlib>

namespace kiv::internal {
namespace {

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
    head.headers = Headers();
    head.status = 0;
    head.reason.clear();
    const auto space = line.find(' ');
    head.version = std::string(line.substr(0, std::min(space, line.size())));
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      const auto code_end = rest.find_first_not_of("0123456789");
      const std::string_view code = rest.substr(0, code_end);
      if (!code.empty() && code.size() <= 3) head.status = std::atoi(std::string(code).c_str());
      if (code_end != std::string_view::npos) {
        head.reason = std::string(TrimOWS(rest.substr(code_end)));
      }
    }
    return;
  }
  const std::string_view trimmed = TrimOWS(line);
  if (trimmed.empty()) {
    if (head.status >= 200) {
      head.done = true;
      // The length counts the body only as it travels unencoded and unchunked; a HEAD request
      // and these statuses have no body whatever it says.
      const bool bodiless = head_request || head.status == 204 || head.status == 304;
      head.encoded = head.headers.Has("Content-Encoding");
      if (!bodiless && !head.encoded && !head.headers.Has("Transfer-Encoding")) {
        head.body_length = head.headers.Get("Content-Length");
      }
    }
    return;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return;
  head.headers.Add(TrimOWS(trimmed.substr(0, colon)), TrimOWS(trimmed.substr(colon + 1)));
}

}  // namespace kiv::internal
