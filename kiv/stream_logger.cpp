// SPDX-License-Identifier: Apache-2.0
#include "kiv/stream_logger.hpp"

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include "kiv/mask.hpp"
#include "kiv/quote.hpp"

namespace kiv {

namespace {

// `text` as it stands when a terminal may show it so, else as a quoted literal: an answer's
// reason phrase and headers come from the server.
std::string Shown(std::string_view text) {
  std::string quoted = Quote(text);
  // Escapes make the literal longer, so a size of exactly two more means only the quotation marks
  // were added: "OK" has 2 bytes, its literal 4, and it is written bare. An empty text passes too
  // and stays empty.
  if (quoted.size() == text.size() + 2 && text.find('"') == std::string_view::npos) {
    return std::string(text);
  }
  return quoted;
}

std::string Milliseconds(std::chrono::nanoseconds d) {
  char text[32];
  // Dividing as a double keeps the fraction: 48,200,000 ns gives "48.2 ms".
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(d.count()) / 1e6);
  return text;
}

void AppendHeaders(std::string& line, const Headers& headers) {
  for (const auto& [name, value] : headers.entries()) {
    // Masking comes first, on the raw value, as its result may still hold control bytes for Shown
    // to escape. The line break leads, since write() adds the last one.
    line += "\n   " + Shown(name) + ": " + Shown(MaskHeaderValue(name, value));
  }
}

}  // namespace

StreamLogger::StreamLogger(std::ostream& out, bool headers) : out_(out), headers_(headers) {}

void StreamLogger::LogRequest(const HttpRequest& request) {
  // The request line and its headers are gathered into one string, so that a single write() keeps
  // them together.
  std::string line = "-> " + Shown(request.method) + " " + Shown(RedactURL(request.url));
  if (headers_) AppendHeaders(line, request.headers);
  write(line);
}

void StreamLogger::LogResponse(const HttpResponse& response) {
  std::string line = "<- " + Shown(response.status) + " " + Shown(response.method) + " " +
                     Shown(RedactURL(response.url));
  if (response.headers.Has("X-Kiv-QueryID")) {
    line += " (X-Kiv-QueryID: " + Shown(response.headers.Get("X-Kiv-QueryID")) + ")";
  }
  if (headers_) AppendHeaders(line, response.headers);
  write(line);
}

void StreamLogger::LogFailure(const Error& error) {
  write("!! " + Shown(error.message()));
}

void StreamLogger::LogAttempt(int attempt, std::chrono::nanoseconds waited) {
  write(".. attempt " + std::to_string(attempt) + " after " + Milliseconds(waited));
}

void StreamLogger::LogDuration(std::chrono::nanoseconds took) {
  write("== took " + Milliseconds(took));
}

void StreamLogger::write(const std::string& text) {
  // Held through the flush, so that blocks from several threads never interleave.
  std::lock_guard lock(mu_);
  out_ << text << '\n';
  out_.flush();
}

}  // namespace kiv
