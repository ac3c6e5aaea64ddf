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

// Uniform in [0, bound]; each thread draws from a generator of its own.
nanoseconds FullJitter(nanoseconds bound) {
  if (bound <= nanoseconds::zero()) return nanoseconds::zero();
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, bound.count())(generator));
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

// A call's own headers may not stand in for those that authentication writes; checked once, before
// anything is sent.
Error CheckCallHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.entries()) {
    if (internal::IsCredentialHeader(name)) {
      return Error::New("header " + Quote(name) + " is the client's own and cannot be given");
    }
  }
  return {};
}

// The answer of an attempt that the policy would repeat, or the failure of its exchange.
struct Attempt {
  std::optional<HttpResponse> response;
  Error failure;
  std::optional<nanoseconds> asked;  // what the answer's Retry-After asks for
};

// The answer is read before the wait, so that its connection serves the next attempt; it is
// kept in case the wait ends at the deadline and it becomes the last word.
void ReadBeforeTheWait(Attempt& tried) {
  if (!tried.response || !tried.response->body) return;
  Result<std::string> text = tried.response->body->ReadAll();
  tried.response->body->Close();
  if (text) {
    tried.response->body = std::make_unique<StringBody>(std::move(*text));
  } else {
    tried.failure = text.error();
    tried.response.reset();
  }
}

}  // namespace

Result<CallResponse> Client::Exchange(const Context& ctx, std::string_view method,
                                      std::string_view path, std::optional<std::string> body,
                                      bool needAuth, const CallOptions& options) {
  const RetryPolicy policy =
      options.retry ? *options.retry : Retry.value_or(RetryPolicy{.MaxAttempts = 1});
  const bool repeatable = policy.RetryAllMethods || internal::IsRepeatableMethod(method);
  const nanoseconds most = std::clamp(policy.MaxBackoff, nanoseconds::zero(), kLongestWait);
  if (Error e = CheckCallHeaders(options.headers)) return e;
  nanoseconds waited{0};
  bool arrived = false;  // an earlier attempt may have reached the server
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1 && Logger) Logger->LogAttempt(attempt, waited);
    // The error that ends the series; a single attempt's is the caller's as it came.
    auto end = [attempt, &arrived](Error last) {
      return attempt > 1 ? AfterAttempts(attempt, last, arrived) : last;
    };
    const bool last_attempt = attempt >= policy.MaxAttempts;

    // A new request each time: a fresh timestamp and signature, or a token still valid.
    Result<HttpRequest> request = newRequest(method, path, body, needAuth, &options.headers);
    if (!request) return end(request.error());
    request->context = ctx;

    Attempt tried;
    Result<HttpResponse> response = Do(std::move(*request));
    if (!response) {
      tried.failure = response.error();
      // Nothing of the request reached the server: any method may go again.
      const bool unsent = tried.failure.Is(ErrConnect());
      if (!internal::IsRetriedFailure(tried.failure) || !(repeatable || unsent) || last_attempt) {
        return end(tried.failure);
      }
    } else {
      if (!internal::IsRetriedStatus(response->status_code) || !repeatable || last_attempt) {
        return CallResponse{std::move(*response), attempt};
      }
      if (const std::string retry_after = response->headers.Get("Retry-After");
          !retry_after.empty()) {
        tried.asked = internal::ParseRetryAfter(retry_after, internal::WallNow());
      }
      tried.response = std::move(*response);
    }
    arrived = arrived || tried.response || !tried.failure.Is(ErrConnect());
    // The answer that ends the series when no further attempt comes.
    auto give_up = [&]() -> Result<CallResponse> {
      if (tried.response) return CallResponse{std::move(*tried.response), attempt};
      return end(tried.failure);
    };

    const nanoseconds wait = std::min(
        tried.asked ? *tried.asked : FullJitter(internal::BackoffBound(policy, attempt)), most);
    if (Error e = ctx.Err(); e && !e.Is(ErrDeadlineExceeded())) return AfterAttempts(attempt, e);
    // A wait that ends after the deadline could only end in its error: the last answer says more.
    if (const auto deadline = ctx.Deadline();
        deadline &&
        internal::MonotonicNow() + std::chrono::ceil<Clock::duration>(wait) >= *deadline) {
      return give_up();
    }
    ReadBeforeTheWait(tried);
    if (Error e = policy.Sleep ? policy.Sleep(ctx, wait) : WaitOn(ctx, wait)) {
      return e.Is(ErrDeadlineExceeded()) ? give_up() : AfterAttempts(attempt, e);
    }
    waited = wait;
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
