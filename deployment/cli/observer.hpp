// SPDX-License-Identifier: Apache-2.0
// kiv's Logger: with --verbose it writes each request's and response's head to standard error,
// credentials masked; it also keeps the head of the last response, which --include writes out.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "kiv/kiv.hpp"

namespace kiv::cli {

// The head of a response: status ("200 OK") and headers, as received.
struct ResponseHead {
  std::string status;
  kiv::Headers headers;
};

// The text of a request's head for --verbose: "> METHOD URL" and "> Name: value" lines, the URL
// without user information and every credential header masked (masking.hpp).
std::string RequestHeadText(const kiv::HttpRequest& request);
// "< STATUS" and "< Name: value" lines, credential headers masked. Everything the server chose
// has its controls escaped (terminal_text.hpp).
std::string ResponseHeadText(const kiv::HttpResponse& response);

// What --include writes before the answer: the status line, "Name: value" lines and an empty
// line, credential headers masked and controls escaped, as on the terminal.
std::string IncludedHeadText(const ResponseHead& head);

class Observer final : public kiv::Logger {
 public:
  // `log`: where --verbose writes (standard error), or nullptr for no log.
  explicit Observer(std::FILE* log) : log_(log) {}

  void LogRequest(const kiv::HttpRequest& request) override;
  void LogResponse(const kiv::HttpResponse& response) override;

  // The head of the last response seen; the status is empty when none arrived.
  ResponseHead last_response() const;

 private:
  std::FILE* const log_;
  mutable std::mutex mu_;
  ResponseHead last_;
};

}  // namespace kiv::cli
