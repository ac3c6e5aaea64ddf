// SPDX-License-Identifier: Apache-2.0
// The decisions of Client::Retry that need no network: what is retried and how long to wait.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "kiv/error.hpp"

namespace kiv {
struct RetryPolicy;
}  // namespace kiv

namespace kiv::internal {

// 429, 502, 503 and 504.
bool IsRetriedStatus(int status) noexcept;

// An exchange's failure that a retry may mend: ErrConnect() or ErrNoResponse() among its causes.
bool IsRetriedFailure(const Error& error) noexcept;

// The bound of the random wait before retry number `retry` (1 for the second attempt):
// InitialBackoff doubled retry - 1 times, at most MaxBackoff; never negative, never overflowing.
std::chrono::nanoseconds BackoffBound(const RetryPolicy& policy, int retry) noexcept;

// How long a "Retry-After" value asks to wait from `now`: delta-seconds, or an HTTP date in any
// of its three forms (IMF-fixdate, RFC 850, asctime); a date in the past is zero. None for a
// value that is neither. Very large values saturate instead of overflowing.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

}  // namespace kiv::internal
