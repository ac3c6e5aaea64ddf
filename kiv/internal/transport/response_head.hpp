// SPDX-License-Identifier: Apache-2.0
// The head of an answer as libcurl hands it over, line by line, interim answers included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/http.hpp"

namespace kiv::internal {

struct ResponseHead {
  int status = 0;
  std::string reason;
  std::string version;  // "HTTP/1.1", "HTTP/2"
  Headers headers;
  bool done = false;  // the final answer's head is complete
  // Its Content-Length where that sizes the body as it travels (unencoded, unchunked, a status
  // and method with a body); empty otherwise.
  std::string body_length;
  bool encoded = false;  // its body has a Content-Encoding

  // What the lines read so far of this answer said of its body, noted as each header arrives so
  // that the head's end looks through the headers no more.
  bool chunked = false;               // a Transfer-Encoding header
  std::optional<std::string> length;  // the first Content-Length
};

// Takes one header line (with its line end) into `head`. A status line begins a new answer and
// forgets an interim one; the blank line after a final status completes the head.
void ReadHeaderLine(ResponseHead& head, std::string_view line, bool head_request);

}  // namespace kiv::internal
