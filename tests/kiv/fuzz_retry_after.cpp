// SPDX-License-Identifier: Apache-2.0
// Reads arbitrary bytes as a "Retry-After" value, and dates built from the same bytes and written
// as a server would. A wait is never negative nor beyond the longest, digits alone are seconds,
// and a written date comes back as the time until it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/internal/retry_rules.hpp"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using SystemClock = std::chrono::system_clock;

constexpr seconds kLongest{1'000'000'000};

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // 2024-01-01 00:00:00.25 UTC
  const SystemClock::time_point now =
      SystemClock::time_point(seconds(1704067200)) + std::chrono::milliseconds(250);

  const std::optional<nanoseconds> wait = kiv::internal::ParseRetryAfter(input, now);
  if (wait && (*wait < nanoseconds::zero() || *wait > kLongest)) Fail("wait out of range", input);
  if (!input.empty() && input.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t value = 0;
    for (char c : input) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 1'000'000'000) break;
    }
    const seconds expected = std::min(seconds(static_cast<std::int64_t>(value)), kLongest);
    if (wait != nanoseconds(expected)) Fail("digits are not their seconds", input);
  }

  // A date up to about 68 years either side of now, from the first four bytes.
  if (size >= 4) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = (bits << 8) | data[i];
    const auto offset = static_cast<std::int32_t>(bits);
    const std::time_t at = std::time_t{1704067200} + offset;
    std::tm tm{};
    if (gmtime_r(&at, &tm) == nullptr) return 0;
    char text[64];
    const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    for (const char* format : formats) {
      if (std::strftime(text, sizeof text, format, &tm) == 0) continue;
      const std::optional<nanoseconds> got = kiv::internal::ParseRetryAfter(text, now);
      const nanoseconds expected = offset <= 0 ? nanoseconds::zero()
                                   : seconds(offset) > kLongest
                                       ? nanoseconds(kLongest)
                                       : seconds(offset) - std::chrono::milliseconds(250);
      if (got != expected) Fail("a written date does not come back", text);
    }
  }
  return 0;
}
