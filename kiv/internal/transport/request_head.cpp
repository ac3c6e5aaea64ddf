// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/request_head.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "kiv/base/quote.hpp"
#include "kiv/internal/common/request_rules.hpp"

namespace kiv::internal {
namespace {

// Checks the text of a request head and decides which requests may be repeated. CheckRequestHead
// tests the method, then each header, adding up the size in the same pass and comparing it with
// the limit at the end. The first failure is returned.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL, so without the first test a NUL byte would pass as a
  // token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool IsToken(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

Error CheckRequestHead(const HttpRequest& request) {
  if (!IsToken(request.method)) return Error::New("invalid method " + Quote(request.method));
  // "METHOD URL HTTP/1.1\r\n" and the blank line that ends the head.
  std::size_t size = request.method.size() + request.url.size() + 13;
  for (const auto& [name, value] : request.headers.entries()) {
    if (!IsToken(name)) return Error::New("invalid header field name " + Quote(name));
    // A line break in a value would end the field early and start another.
    if (BreaksHeaderLine(value)) {
      return Error::New("invalid header field value for " + Quote(name) + ": holds CR, LF or NUL");
    }
    size += name.size() + value.size() + 4;  // "Name: value\r\n"
  }
  if (size > kMaxRequestHeadBytes) {
    return Error::New("request line and headers larger than " +
                      std::to_string(kMaxRequestHeadBytes) + " bytes");
  }
  return {};
}

bool IsResendable(std::string_view method, const Headers& headers) {
  // The key's presence is enough, whatever its value.
  return IsRepeatableMethod(method) || method == "OPTIONS" || method == "TRACE" ||
         headers.Has("Idempotency-Key");
}

}  // namespace kiv::internal
