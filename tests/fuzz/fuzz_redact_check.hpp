// SPDX-License-Identifier: Apache-2.0
// What must hold for any text that the transport redacts before it reaches an error: the empty
// text when every property holds, otherwise a description of the first one broken. The fuzz
// target aborts on a description; the transport tests run the same check on the kept inputs.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/internal/redact.hpp"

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

inline std::string CheckRedaction(std::string_view input) {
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
