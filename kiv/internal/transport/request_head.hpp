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

// Whether the transport may send a request once more on a new connection when a kept connection
// ended after it was written and before any answer: an idempotent method (GET, HEAD, PUT, DELETE,
// OPTIONS, TRACE), or any request that carries an "Idempotency-Key" header.
bool IsResendable(std::string_view method, const Headers& headers);

}  // namespace kiv::internal
