// SPDX-License-Identifier: Apache-2.0
// A ready-made Logger that writes each exchange of a client to a stream, credentials masked:
//
//   client->Logger = std::make_shared<kiv::StreamLogger>(std::cerr);
//
//   -> GET https://eu.api.kivcloud.com/1.0/vps/
//      Authorization: Bearer ****
//      ...
//   <- 200 OK GET https://eu.api.kivcloud.com/1.0/vps/ (X-Kiv-QueryID: EU.ext-1.6651)
//      Content-Type: application/json
//   == took 48.2 ms
//   .. attempt 2 after 312.5 ms
//   !! GET "https://eu.api.kivcloud.com/1.0/vps/": <the HTTP client's error>
#pragma once

#include <chrono>
#include <iosfwd>
#include <mutex>

#include "kiv/base/export.hpp"
#include "kiv/error.hpp"
#include "kiv/http.hpp"
#include "kiv/kiv.hpp"

namespace kiv {

// Writes one line for each hook of Logger to a stream: "-> " and the request's method and URL,
// "<- " and the response's status, method, URL and "X-Kiv-QueryID", "!! " and the error of an
// exchange that failed, ".. " and the number of a retry's attempt with the wait before it, "== "
// and how long the exchange took. With `headers`, each request and response line is followed by
// its headers, one a line, indented. What it writes is masked and escaped: URLs without user
// name and password (RedactURL), credential headers through MaskHeaderValue, and every text
// that holds control bytes or other unprintable characters (an answer's reason phrase or
// headers may) written as a quoted literal (Quote), so that nothing reaches a terminal raw.
// Thread-safety: a client shared by threads may use one StreamLogger from all of them; each line
// is written whole, under a lock, and flushed. The stream must outlive the logger, and nothing
// else may write to it without that lock meanwhile.
class KIV_EXPORT StreamLogger : public Logger {
 public:
  // Writes to `out`; with `headers`, each request's and response's headers too.
  explicit StreamLogger(std::ostream& out, bool headers = true);

  // "-> METHOD URL", then its headers.
  void LogRequest(const HttpRequest& request) override;
  // "<- STATUS METHOD URL (X-Kiv-QueryID: ID)", then its headers.
  void LogResponse(const HttpResponse& response) override;
  // "!! " and the error's text, which names the method and URL.
  void LogFailure(const Error& error) override;
  // ".. attempt N after D ms".
  void LogAttempt(int attempt, std::chrono::nanoseconds waited) override;
  // "== took D ms".
  void LogDuration(std::chrono::nanoseconds took) override;

 private:
  void write(const std::string& text);

  std::ostream& out_;
  const bool headers_;
  std::mutex mu_;
};

}  // namespace kiv
