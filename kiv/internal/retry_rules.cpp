// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/retry_rules.hpp"

#include <array>
#include <cstdint>

#include "kiv/http.hpp"
#include "kiv/kiv.hpp"

namespace kiv::internal {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Waits longer than this (about 31 years) are all the same: far beyond any MaxBackoff, and
// still clear of overflow once counted in nanoseconds.
constexpr std::int64_t kLongestWaitSeconds = 1'000'000'000;

// Positions count from 0, so callers add 1 to get the month number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a text left to right; every step fails once one has failed.
class Scanner {
 public:
  // The text is only viewed, so it must outlive the scanner.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool done() const { return ok_ && text_.empty(); }

  // Exactly `n` digits.
  int Digits(std::size_t n) {
    int value = 0;
    // A failure returns 0 and is remembered, so callers may read a whole form in one go and test
    // done() once at the end. The values mean nothing unless that test passes.
    if (!ok_ || text_.size() < n) return Fail();
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(text_[i])) return Fail();
      value = value * 10 + (text_[i] - '0');
    }
    text_.remove_prefix(n);
    return value;
  }
  void Literal(std::string_view literal) {
    if (ok_ && text_.starts_with(literal)) {
      text_.remove_prefix(literal.size());
    } else {
      ok_ = false;
    }
  }
  // The position in `names` of the name the text goes on with, compared exactly.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    // After an earlier failure the loop does not run, and Fail is reached directly.
    for (std::size_t i = 0; ok_ && i < N; ++i) {
      if (text_.starts_with(names[i])) {
        text_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return Fail();
  }
  // Looks ahead without consuming anything, and a mismatch is no failure.
  bool Peek(char c) const { return ok_ && !text_.empty() && text_.front() == c; }

 private:
  int Fail() {
    ok_ = false;
    return 0;
  }
  std::string_view text_;
  bool ok_ = true;
};

// Holds the fields as read, without range checks; ParseRetryAfter makes those.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// hh:mm:ss
void ReadTime(Scanner& s, Civil& c) {
  c.hour = s.Digits(2);
  s.Literal(":");
  c.minute = s.Digits(2);
  s.Literal(":");
  c.second = s.Digits(2);
}

// The three forms of RFC 9110, section 5.6.7, and nothing else. libcurl's curl_getdate gives the
// same instant for each of them, but it also takes any zone, any letter case, one-digit days,
// trailing text and days that do not exist (31 Feb becomes 2 Mar), and reads a two-digit year
// against a fixed century instead of the RFC's 50 years ahead, so it does not replace this.
std::optional<Civil> ParseHttpDate(std::string_view text, int current_year) {
  // Shared by the three attempts. A failed form may leave values behind, but each form sets all
  // six fields before it returns.
  Civil c;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Scanner s(text);
    // The weekday must be a known name, but its position is dropped: a day that does not fit the
    // date is still accepted.
    s.Name(kDays);
    s.Literal(", ");
    c.day = s.Digits(2);
    s.Literal(" ");
    c.month = s.Name(kMonths) + 1;
    s.Literal(" ");
    c.year = s.Digits(4);
    s.Literal(" ");
    ReadTime(s, c);
    s.Literal(" GMT");
    if (s.done()) return c;
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Scanner s(text);
    s.Name(kLongDays);
    s.Literal(", ");
    c.day = s.Digits(2);
    s.Literal("-");
    c.month = s.Name(kMonths) + 1;
    s.Literal("-");
    const int yy = s.Digits(2);
    s.Literal(" ");
    ReadTime(s, c);
    s.Literal(" GMT");
    if (s.done()) {
      // The most recent year with these last two digits, unless it lies within 50 years ahead.
      c.year = current_year - current_year % 100 + yy;
      // With 2024 as the current year, 94 first gives 2094, which is beyond 2074 and becomes 1994,
      // while 30 stays 2030.
      if (c.year > current_year + 50) c.year -= 100;
      return c;
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    Scanner s(text);
    s.Name(kDays);
    s.Literal(" ");
    c.month = s.Name(kMonths) + 1;
    s.Literal(" ");
    // This form pads a one-digit day with a space: "Nov  6" takes this branch, "Nov 16" the other.
    if (s.Peek(' ')) {
      s.Literal(" ");
      c.day = s.Digits(1);
    } else {
      c.day = s.Digits(2);
    }
    s.Literal(" ");
    ReadTime(s, c);
    s.Literal(" ");
    c.year = s.Digits(4);
    if (s.done()) return c;
  }
  return std::nullopt;
}

nanoseconds Seconds(std::int64_t count) {
  // The cap comes before the conversion: 1,000,000,000 seconds are 10^18 nanoseconds, which still
  // fit in 64 bits.
  return std::chrono::duration_cast<nanoseconds>(seconds(std::min(count, kLongestWaitSeconds)));
}

}  // namespace

bool IsRetriedStatus(int status) noexcept {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

bool IsRetriedFailure(const Error& error) noexcept {
  return error.Is(ErrConnect()) || error.Is(ErrNoResponse());
}

nanoseconds BackoffBound(const RetryPolicy& policy, int retry) noexcept {
  // A negative maximum counts as zero, which makes the bound zero whatever the initial value is.
  const nanoseconds most = std::max(policy.MaxBackoff, nanoseconds::zero());
  nanoseconds bound = std::min(std::max(policy.InitialBackoff, nanoseconds::zero()), most);
  // Stops early once the bound is at the maximum or is zero, as more rounds would change nothing;
  // a huge retry number therefore costs little.
  for (int i = 1; i < retry && bound < most && bound > nanoseconds::zero(); ++i) {
    // Compared with half the maximum before doubling, so the product cannot overflow. From 1 s
    // with a maximum of 5 s, the fourth retry goes through 2 s and 4 s to 5 s.
    bound = bound > most / 2 ? most : bound * 2;
  }
  return bound;
}

std::optional<nanoseconds> ParseRetryAfter(std::string_view value,
                                           std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;

  // Only digits count as seconds. Texts such as "-5" or "1.5" go on to the date forms, match none
  // and give no value.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t count = 0;
    for (char c : value) {
      count = count * 10 + (c - '0');
      // Leaving the loop at the first value above the cap keeps count far from overflow however
      // many digits follow; Seconds then cuts it to the cap.
      if (count > kLongestWaitSeconds) break;
    }
    return Seconds(count);
  }

  // The current UTC year, needed to complete two-digit years.
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  const std::optional<Civil> c = ParseHttpDate(value, static_cast<int>(today.year()));
  if (!c) return std::nullopt;
  // Building the date checks nothing, so 30 Feb gets this far; ok() must reject it before sys_days
  // is used.
  const std::chrono::year_month_day date{std::chrono::year(c->year),
                                         std::chrono::month(static_cast<unsigned>(c->month)),
                                         std::chrono::day(static_cast<unsigned>(c->day))};
  // A leap second (60) is allowed in the grammar's range.
  if (!date.ok() || c->hour > 23 || c->minute > 59 || c->second > 60) return std::nullopt;
  // Seconds since 1970: 2 Jan 1970 00:00:10 gives 86400 + 10 = 86410. A second of 60 simply
  // becomes the first second of the next minute.
  const std::int64_t at = std::chrono::sys_days(date).time_since_epoch() / seconds(1) +
                          c->hour * 3600 + c->minute * 60 + c->second;
  const auto since_epoch = now.time_since_epoch();
  const std::int64_t now_seconds = std::chrono::floor<seconds>(since_epoch).count();
  if (at <= now_seconds) return nanoseconds::zero();
  if (at - now_seconds > kLongestWaitSeconds) return Seconds(kLongestWaitSeconds);
  // Takes off the part of the current second that has already passed: with now at 10.25 s and a
  // date at 12 s, 2 s less 0.25 s leaves 1.75 s. The result stays positive, since the difference
  // is at least one whole second here.
  return Seconds(at - now_seconds) - (since_epoch - std::chrono::floor<seconds>(since_epoch));
}

}  // namespace kiv::internal
