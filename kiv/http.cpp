// SPDX-License-Identifier: Apache-2.0
#include "kiv/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "kiv/base/quote.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/request_head.hpp"

namespace kiv {

// Gives the in-memory side of the HTTP types: reason phrases, the header list, checked
// construction of a request and reading of a body. Header lookups scan one vector and compare
// names with EqualFoldASCII, so order and duplicates survive. A request is built only after its
// method and URL have passed their checks. Bodies are pulled through Read until it returns 0, and
// the in-memory body replaces that loop with a single hand-over.
std::string StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 100:
      return "Continue";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first means the new entry goes to the end with the new spelling: after A, B, setting
  // "a" leaves B, a. Both views must outlive Del, so they cannot point into an entry it removes.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [name](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [name](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : entries_) {
    if (EqualFoldASCII(key, name)) values.push_back(value);
  }
  return values;
}

Result<HttpRequest> NewHttpRequest(std::string_view method, std::string_view url,
                                   std::string body) {
  if (!internal::IsToken(method)) return Error::New("invalid method " + Quote(method));
  // Only an error quotes the URL.
  auto failed = [url](std::string_view why) {
    return Error::New("parse " + Quote(internal::RedactUrl(url)) + ": " + std::string(why));
  };
  // This must come before the parse, which takes a C string and would stop at the NUL, checking
  // only the front part of the text that is sent.
  if (url.find('\0') != std::string_view::npos) return failed("invalid NUL byte in URL");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return failed("out of memory");
  std::string url_text(url);
  // The handle serves only as a check: the request keeps the caller's text, not a normalised form.
  // The flags let through schemes this libcurl does not support and leave dot segments such as
  // "/a/../b" alone.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url_text.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return failed(curl_url_strerror(rc));
  }
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url_text);
  request.body = std::move(body);
  return request;
}

Result<std::string> ResponseBody::ReadAll() {
  std::string data;
  char buffer[16384];
  for (;;) {
    Result<std::size_t> n = Read(buffer, sizeof buffer);
    // An error discards what was read so far, so a caller never takes a partial body for a whole
    // one.
    if (!n) return n.error();
    if (*n == 0) return data;
    data.append(buffer, *n);
  }
}

Result<std::size_t> StringBody::Read(char* buffer, std::size_t size) {
  // offset_ never exceeds data_.size(), so the subtraction cannot wrap. Ten bytes read four at a
  // time give 4, 4, 2, then 0 for the end.
  const std::size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

Result<std::string> StringBody::ReadAll() {
  // Handed over, not copied, when nothing was read yet.
  std::string rest = offset_ == 0 ? std::move(data_) : data_.substr(offset_);
  // A moved-from string has unspecified content, so it is cleared; with offset_ back at 0, later
  // reads report the end.
  data_.clear();
  offset_ = 0;
  return rest;
}

}  // namespace kiv
