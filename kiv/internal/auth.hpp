// SPDX-License-Identifier: Apache-2.0
// Helpers of request authentication: the signature, the local clock, header values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "kiv/error.hpp"

namespace kiv::internal {

using LocalClock = std::chrono::system_clock::time_point (*)();
// The process-wide clock behind every reading of local time in signatures and the clock offset.
// Replace it only while no request is being built.
extern LocalClock getLocalTime;

// The value of an empty clock-offset cell.
inline constexpr std::int64_t kNoTimeDelta = std::numeric_limits<std::int64_t>::min();

// "$1$" and the SHA-1 digest, in lower-case hex, of the signature input.
std::string Signature(std::string_view appSecret, std::string_view consumerKey,
                      std::string_view method, std::string_view target, std::string_view body,
                      std::int64_t timestamp);
std::int64_t SaturatingSub(std::int64_t a, std::int64_t b);
std::int64_t NanosSinceEpoch(std::chrono::system_clock::time_point t);

// The lower-case hex SHA-1 digest of `data`.
std::string SHA1Hex(std::string_view data);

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

}  // namespace kiv::internal
