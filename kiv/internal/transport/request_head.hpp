// SPDX-License-Identifier: Apache-2.0
// What a request must look like before any of it is sent.
#pragma once

#include <string_view>

#include "kiv/error.hpp"
#include "kiv/http.hpp"

namespace kiv::internal {

// True for a non-empty RFC 9110 token, which methods and header names consist of.
bool IsToken(std::string_view text) noexcept;

// Checks what the request line and header fields of `request` will say. Errors, in this order:
// "invalid method ..." for a method that is no token; "invalid header field name ..." for a name
// that is no token; "invalid header field value for NAME: holds CR, LF or NUL" (the value itself
// is never quoted: it may be a credential); "request line and headers larger than N bytes" beyond
// kMaxRequestHeadBytes.
Error CheckRequestHead(const HttpRequest& request);

}  // namespace kiv::internal
