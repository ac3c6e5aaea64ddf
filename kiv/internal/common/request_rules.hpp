// SPDX-License-Identifier: Apache-2.0
// Rules of a request that both the client (authentication, retries) and the transport (redirects,
// a second sending on a new connection) hold: what a header value may carry, which headers are
// credentials, which methods may be repeated.
#pragma once

#include <array>
#include <string_view>

#include "kiv/base/error.hpp"

namespace kiv::internal {

// True when `value` holds CR, LF or NUL: in a header value a CR or LF would end the header and
// let the rest pass for headers of its own, and a NUL would cut it.
bool BreaksHeaderLine(std::string_view value) noexcept;
// The error for a value that BreaksHeaderLine, named by `name` only: the value may be a secret.
Error HeaderValueError(std::string_view name);

// The headers that request authentication writes: credentials, the signature and its parts.
inline constexpr std::array<std::string_view, 5> kCredentialHeaders = {
    "Authorization", "X-Kiv-Application", "X-Kiv-Timestamp", "X-Kiv-Consumer", "X-Kiv-Signature"};

// Whether `name` is one of kCredentialHeaders, without regard to case: a caller's own headers may
// not stand in for them.
bool IsCredentialHeader(std::string_view name) noexcept;

// GET, HEAD, PUT and DELETE (exact spelling: methods are case-sensitive).
bool IsRepeatableMethod(std::string_view method) noexcept;

}  // namespace kiv::internal
