// SPDX-License-Identifier: Apache-2.0
// kiv's view of its exchanges: an HTTP client in front of the library's own that adds the
// headers of -H to each request, writes each request's and response's head to standard error
// with --verbose (credentials masked), and keeps the head of the last response, which --include
// writes out, and the body of the last error answer, which kiv writes as received.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "kiv/kiv.hpp"

namespace kiv::cli {

// The head of a response: HTTP version ("HTTP/1.1"), status ("200 OK") and headers, as received.
struct ResponseHead {
  std::string version;
  std::string status;
  kiv::Headers headers;
};

// The text of a request's head for --verbose: "> METHOD URL" and "> Name: value" lines, the URL
// without user information and every credential header masked (masking.hpp).
std::string RequestHeadText(const kiv::HttpRequest& request);
// "< STATUS" and "< Name: value" lines, credential headers masked. Everything the server chose
// has its controls escaped (terminal_text.hpp).
std::string ResponseHeadText(const kiv::HttpResponse& response);

// What --include writes before the answer: the status line with its HTTP version ("HTTP/1.1 200
// OK", "HTTP/2 200", as curl writes them), "Name: value" lines and an empty line, credential
// headers masked and controls escaped.
std::string IncludedHeadText(const ResponseHead& head);

class Observer final : public kiv::HttpClient {
 public:
  // Sends through `inner`. `log`: where --verbose writes (standard error), or nullptr for no
  // log. `extra`: headers added to every request.
  Observer(std::shared_ptr<kiv::HttpClient> inner, std::FILE* log, kiv::Headers extra = {})
      : inner_(std::move(inner)), log_(log), extra_(std::move(extra)) {}

  kiv::Result<kiv::HttpResponse> Send(kiv::HttpRequest request) override;

  // The head of the last response seen; the status is empty when none arrived.
  ResponseHead last_response() const;
  // The body of the last response, as far as it was read, when its status lies outside 200 to
  // 299; empty otherwise.
  std::string error_body() const;

 private:
  class ErrorBody;

  const std::shared_ptr<kiv::HttpClient> inner_;
  std::FILE* const log_;
  const kiv::Headers extra_;
  mutable std::mutex mu_;  // guards what follows
  ResponseHead last_;
  std::shared_ptr<std::string> error_body_ = std::make_shared<std::string>();
};

}  // namespace kiv::cli
