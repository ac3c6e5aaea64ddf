// SPDX-License-Identifier: Apache-2.0
// Signed requests: a timestamp on the API server's clock, the consumer key and the signature;
// the local clock that the timestamp and the client's clock offset are read from.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "kiv/internal/auth_methods.hpp"

namespace kiv::internal {

using LocalClock = std::chrono::system_clock::time_point (*)();
// The process-wide clock behind every reading of local time in signatures and the clock offset.
// Replace it only while no request is being built.
extern LocalClock getLocalTime;

// The value of an empty clock-offset cell.
inline constexpr std::int64_t kNoTimeDelta = std::numeric_limits<std::int64_t>::min();

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b);
std::int64_t NanosSinceEpoch(std::chrono::system_clock::time_point t);

// The lower-case hex SHA-1 digest of `data`.
std::string SHA1Hex(std::string_view data);

// "$1$" and the SHA-1 digest, in lower-case hex, of the signature input.
std::string Signature(std::string_view appSecret, std::string_view consumerKey,
                      std::string_view method, std::string_view target, std::string_view body,
                      std::int64_t timestamp);

// Adds "X-Kiv-Timestamp", "X-Kiv-Consumer" and "X-Kiv-Signature", in that order, after the
// client's clock offset is known (the first signed request of a client asks the server's time).
// Errors: those of the time request, unchanged; nothing is added then.
Error SignRequest(Client& client, HttpRequest& request, const Signable& signable);

}  // namespace kiv::internal
