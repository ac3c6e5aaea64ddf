// SPDX-License-Identifier: Apache-2.0
// Reads arbitrary bytes as a "Retry-After" value, and dates built from the same bytes and written
// as a server would. A wait is never negative nor beyond the longest, digits alone are seconds,
// and a written date comes back as the time until it. Every date the parser takes means the same
// instant to libcurl's curl_getdate, which takes many more (other zones, any letter case, days
// that do not exist, trailing text) and so cannot stand in for it. They differ only on years
// before 1583, which libcurl refuses or reads as two-digit years below 100 (the parser: no wait,
// long past), and on the century of a two-digit year, where the parser follows RFC 9110 (at most
// 50 years ahead) and libcurl puts 00-70 after 2000.
#include <curl/curl.h>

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

// An RFC 850 date ("Monday, 01-Jan-71 ...") whose two-digit year 71-74 the parser, a year from
// 2024, puts in the 2070s and libcurl in the 1970s.
bool TwoDigitYearOutsideLibcurlsCentury(std::string_view input) {
  const std::size_t comma = input.find(", ");
  if (comma == std::string_view::npos || input.size() < comma + 12) return false;
  const std::string_view rest = input.substr(comma + 2);
  if (rest[2] != '-' || rest[6] != '-') return false;
  return rest[7] == '7' && rest[8] >= '1' && rest[8] <= '4';
}

// The year of a date that the parser took, in IMF-fixdate ("Sun, 06 Nov 1994 ...") or asctime
// ("Sun Nov  6 08:49:37 1994") form; 9999 for RFC 850, whose year has two digits.
int FourDigitYear(std::string_view date) {
  std::string_view year;
  if (date.size() >= 16 && date[3] == ',') {
    year = date.substr(12, 4);
  } else if (date.size() >= 4 && date[3] == ' ') {
    year = date.substr(date.size() - 4);
  } else {
    return 9999;
  }
  int value = 0;
  for (char c : year) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // 2024-01-01 00:00:00.25 UTC
  const SystemClock::time_point now =
      SystemClock::time_point(seconds(1704067200)) + std::chrono::milliseconds(250);

  const std::optional<nanoseconds> wait = kiv::internal::ParseRetryAfter(input, now);
  if (wait && (*wait < nanoseconds::zero() || *wait > kLongest)) Fail("wait out of range", input);
  const bool digits =
      !input.empty() && input.find_first_not_of("0123456789") == std::string_view::npos;
  std::string_view trimmed = input;
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(" \t"), trimmed.size()));
  trimmed.remove_suffix(trimmed.size() - (trimmed.find_last_not_of(" \t") + 1));
  const bool seconds_only = trimmed.find_first_not_of("0123456789") == std::string_view::npos;
  if (wait && !seconds_only && !TwoDigitYearOutsideLibcurlsCentury(trimmed)) {
    const std::string text(input);  // NUL-terminated; the parser refused any NUL inside
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    // libcurl refuses years before 1583, or reads those below 100 as two-digit years; to the
    // parser they are long past, no wait at all.
    const bool before_1583 = FourDigitYear(trimmed) < 1583;
    if (before_1583 && *wait == nanoseconds::zero()) return 0;
    if (at == -1) Fail("libcurl does not read a date the parser took", input);
    const seconds until(at - 1704067200);
    const nanoseconds expected = until <= seconds::zero() ? nanoseconds::zero()
                                 : until > kLongest       ? nanoseconds(kLongest)
                                                          : until - std::chrono::milliseconds(250);
    if (*wait != expected) Fail("libcurl reads a date the parser took as another instant", input);
  }
  if (digits) {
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
    const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y",
                             "%A, %d-%b-%y %H:%M:%S GMT"};
    for (const char* format : formats) {
      // A two-digit year stands for one within 50 years ahead, so only such dates come back.
      const bool two_digit_year = std::string_view(format).find("%y") != std::string_view::npos;
      if (two_digit_year && (tm.tm_year + 1900 < 1975 || tm.tm_year + 1900 > 2073)) continue;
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
