// SPDX-License-Identifier: Apache-2.0
// The heads of requests and responses that kiv api shows: --verbose's lines on standard error,
// written by a kiv::Logger, so that they show each request as the library sends it, and
// --include's head of the answer. Every credential is masked and every control escaped.
#pragma once

#include <cstdio>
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

// --verbose: each request's head (RequestHeadText) just before the client sends it, and each
// response's (ResponseHeadText) once it has arrived, written to `log` and flushed. It hears
// what the client's Logger hears: every API request, the time request of signed credentials
// included, and no OAuth 2.0 token request. kiv makes its calls from one thread.
class VerboseLogger final : public kiv::Logger {
 public:
  explicit VerboseLogger(std::FILE* log) : log_(log) {}

  void LogRequest(const kiv::HttpRequest& request) override;
  void LogResponse(const kiv::HttpResponse& response) override;

 private:
  std::FILE* const log_;
};

}  // namespace kiv::cli
