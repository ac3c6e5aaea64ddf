// SPDX-License-Identifier: Apache-2.0
// Client::Retry: a call tried again after answers and failures that a later attempt may mend.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "kiv/internal/retry_rules.hpp"
#include "kiv/kiv.hpp"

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
  const auto until = Clock::now() + std::chrono::ceil<Clock::duration>(delay);
  std::unique_lock lock(mu);
  woken.wait_until(lock, until, [&] { return canceled; });
  lock.unlock();
  return ctx.Err();
}

// Uniform in [0, bound]; each thread draws from a generator of its own.
nanoseconds FullJitter(nanoseconds bound) {
  if (bound <= nanoseconds::zero()) return nanoseconds::zero();
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, bound.count())(generator));
}

Error AfterAttempts(int attempts, Error last) {
  return Error::Wrap(
      "after " + std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts"),
      std::move(last));
}

}  // namespace

Error Client::callAPIWithRetry(const Context& ctx, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body,
                               const detail::AnswerDecoder& decoder, bool needAuth) {
  const RetryPolicy policy = *Retry;
  const bool repeatable = policy.RetryAllMethods || internal::IsRepeatableMethod(method);
  const nanoseconds most = std::clamp(policy.MaxBackoff, nanoseconds::zero(), kLongestWait);
  for (int attempt = 1;; ++attempt) {
    // The error that ends the series; a single attempt's is the caller's as it came.
    auto end = [attempt](Error last) { return attempt > 1 ? AfterAttempts(attempt, last) : last; };

    // A new request each time: a fresh timestamp and signature, or a token still valid.
    Result<HttpRequest> request = newRequest(method, path, body, needAuth);
    if (!request) return end(request.error());
    request->context = ctx;

    Error failure;
    bool retried = false;
    bool unsent = false;  // nothing of the request reached the server: any method may go again
    std::optional<nanoseconds> asked;  // what the answer's Retry-After asks for
    Result<HttpResponse> response = Do(std::move(*request));
    if (!response) {
      failure = response.error();
      retried = internal::IsRetriedFailure(failure);
      unsent = failure.Is(ErrConnect());
    } else {
      const int status = response->status_code;
      const std::string retry_after = response->headers.Get("Retry-After");
      failure = detail::UnmarshalResponse(*response, decoder);
      if (!failure) return {};
      retried = internal::IsRetriedStatus(status);
      if (retried && !retry_after.empty()) {
        asked = internal::ParseRetryAfter(retry_after, std::chrono::system_clock::now());
      }
    }
    if (!retried || !(repeatable || unsent) || attempt >= policy.MaxAttempts) return end(failure);

    const nanoseconds wait =
        std::min(asked ? *asked : FullJitter(internal::BackoffBound(policy, attempt)), most);
    if (Error e = ctx.Err(); e && !e.Is(ErrDeadlineExceeded())) return AfterAttempts(attempt, e);
    // A wait that ends after the deadline could only end in its error: the last answer says more.
    if (const auto deadline = ctx.Deadline();
        deadline && Clock::now() + std::chrono::ceil<Clock::duration>(wait) >= *deadline) {
      return end(failure);
    }
    if (Error e = policy.Sleep ? policy.Sleep(ctx, wait) : WaitOn(ctx, wait)) {
      return e.Is(ErrDeadlineExceeded()) ? end(failure) : AfterAttempts(attempt, e);
    }
  }
}

}  // namespace kiv
