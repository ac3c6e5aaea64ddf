// SPDX-License-Identifier: Apache-2.0
// The one road of every call up to its answer: build the request, send it, and repeat both as the
// retry policy says. Decoding comes after, so that a caller who needs the answer's head (a
// paginator, a command that shows it) takes the same road as the typed calls.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/common/request_rules.hpp"
#include "kiv/internal/retry_rules.hpp"
#include "kiv/internal/retry_series.hpp"
#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"

namespace kiv {
namespace {

using Clock = Context::Clock;
using std::chrono::nanoseconds;

// No wait is longer (about 31 years), so that adding one to the clock cannot overflow.
constexpr nanoseconds kLongestWait = std::chrono::seconds(1'000'000'000);

// Waits `delay` or until `ctx` is cancelled, whichever comes first.
Error WaitOn(const Context& ctx, nanoseconds delay) {
  std::mutex mu;
  std::condition_variable woken;
  bool canceled = false;
  // Subscribed before the lock is taken: the callback runs at once if ctx is cancelled already.
  const Context::Subscription subscription = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    canceled = true;
    woken.notify_all();
  });
  std::unique_lock lock(mu);
  woken.wait_for(lock, delay, [&] { return canceled; });
  lock.unlock();
  return ctx.Err();
}

// What LastAttemptError finds in the error of a series.
struct SeriesFailure {
  Error last;
};

// The error of a series that ended with `last`. Once an earlier attempt may have reached the
// server (`arrived`), the series is no "not sent", whatever its last attempt was: a caller who
// repeats on ErrConnect() must not repeat what may have been carried out.
Error AfterAttempts(int attempts, Error last, bool arrived = false) {
  std::string text = "after " + std::to_string(attempts) +
                     (attempts == 1 ? " attempt: " : " attempts: ") + last.message();
  Error cause = arrived && last.Is(ErrConnect()) ? ErrNoResponse() : last;
  return Error::WithPayload(std::move(text), SeriesFailure{std::move(last)}, std::move(cause));
}

// The answer is read before the wait, so that its connection serves the next attempt; it is
// kept in case the wait ends at the deadline and it becomes the last word.
void ReadBeforeTheWait(std::optional<HttpResponse>& response, Error& failure) {
  if (!response) return;
  if (Error e = internal::ReadBodyWhole(*response)) {
    failure = e;
    response.reset();
  }
}

}  // namespace

namespace internal {

nanoseconds FullJitter(nanoseconds bound) {
  if (bound <= nanoseconds::zero()) return nanoseconds::zero();
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, bound.count())(generator));
}

Error ReadBodyWhole(HttpResponse& response) {
  if (!response.body) return {};
  Result<std::string> text = response.body->ReadAll();
  response.body->Close();
  if (!text) return text.error();
  response.body = std::make_unique<StringBody>(std::move(*text));
  return {};
}

RetryPolicy PolicyOf(const CallOptions& options, const std::optional<RetryPolicy>& client_retry) {
  return options.retry ? *options.retry : client_retry.value_or(RetryPolicy{.MaxAttempts = 1});
}

// Checked once, before anything is sent.
Error CheckCallHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.entries()) {
    if (IsCredentialHeader(name)) {
      return Error::New("header " + Quote(name) + " is the client's own and cannot be given");
    }
  }
  return {};
}

RetrySeries::RetrySeries(const RetryPolicy& policy, std::string_view method)
    : policy_(policy),
      repeatable_(policy.RetryAllMethods || IsRepeatableMethod(method)),
      most_(std::clamp(policy.MaxBackoff, nanoseconds::zero(), kLongestWait)) {}

Error RetrySeries::Failed(Error before_sending) const {
  return attempt_ > 1 ? AfterAttempts(attempt_, std::move(before_sending), arrived_)
                      : before_sending;
}

Result<CallResponse> RetrySeries::GiveUp() {
  if (tried_) return CallResponse{std::move(*tried_), attempt_};
  return Failed(failure_);
}

RetrySeries::Next RetrySeries::After(Result<HttpResponse> response, const Context& ctx) {
  const bool last_attempt = attempt_ >= policy_.MaxAttempts;
  std::optional<nanoseconds> asked;  // what the answer's Retry-After asks for
  tried_.reset();
  failure_ = {};
  if (!response) {
    failure_ = response.error();
    // Nothing of the request reached the server: any method may go again.
    const bool unsent = failure_.Is(ErrConnect());
    if (!IsRetriedFailure(failure_) || !(repeatable_ || unsent) || last_attempt) {
      return {.end = Failed(failure_)};
    }
  } else {
    if (!IsRetriedStatus(response->status_code) || !repeatable_ || last_attempt) {
      return {.end = CallResponse{std::move(*response), attempt_}};
    }
    if (const std::string retry_after = response->headers.Get("Retry-After");
        !retry_after.empty()) {
      asked = ParseRetryAfter(retry_after, WallNow());
    }
    tried_ = std::move(*response);
  }
  arrived_ = arrived_ || tried_ || !failure_.Is(ErrConnect());

  wait_ = std::min(asked ? *asked : FullJitter(BackoffBound(policy_, attempt_)), most_);
  if (Error e = ctx.Err(); e && !e.Is(ErrDeadlineExceeded())) {
    return {.end = AfterAttempts(attempt_, e)};
  }
  // A wait that ends after the deadline could only end in its error: the last answer says more.
  if (const auto deadline = ctx.Deadline();
      deadline && MonotonicNow() + std::chrono::ceil<Clock::duration>(wait_) >= *deadline) {
    return {.end = GiveUp()};
  }
  ReadBeforeTheWait(tried_, failure_);
  return {.end = std::nullopt, .wait = wait_};
}

std::optional<Result<CallResponse>> RetrySeries::AfterWait(const Error& wait_error) {
  if (wait_error) {
    if (wait_error.Is(ErrDeadlineExceeded())) return GiveUp();
    return AfterAttempts(attempt_, wait_error);
  }
  waited_ = wait_;
  ++attempt_;
  return std::nullopt;
}

}  // namespace internal

Result<CallResponse> Client::Exchange(const Context& ctx, std::string_view method,
                                      std::string_view path, std::optional<std::string> body,
                                      bool needAuth, const CallOptions& options) {
  const RetryPolicy policy = internal::PolicyOf(options, Retry);
  if (Error e = internal::CheckCallHeaders(options.headers)) return e;
  internal::RetrySeries series(policy, method);
  for (;;) {
    if (series.attempt() > 1 && Logger) Logger->LogAttempt(series.attempt(), series.waited());
    // A new request each time: a fresh timestamp and signature, or a token still valid.
    Result<HttpRequest> request = newRequest(method, path, body, needAuth, &options.headers);
    if (!request) return series.Failed(request.error());
    request->context = ctx;

    internal::RetrySeries::Next next = series.After(Do(std::move(*request)), ctx);
    if (next.end) return std::move(*next.end);
    const Error waited = policy.Sleep ? policy.Sleep(ctx, next.wait) : WaitOn(ctx, next.wait);
    if (auto end = series.AfterWait(waited)) return std::move(*end);
  }
}

Error LastAttemptError(const Error& error) {
  const SeriesFailure* series = error.As<SeriesFailure>();
  return series ? series->last : error;
}

namespace detail {

Error UnmarshalCall(CallResponse& answer, const AnswerDecoder& decode) {
  Error e = UnmarshalResponse(answer.response, decode);
  if (e && answer.attempts > 1) return AfterAttempts(answer.attempts, std::move(e));
  return e;
}

}  // namespace detail

}  // namespace kiv
