// SPDX-License-Identifier: Apache-2.0
// The decisions of one call's retry series, whoever carries it: the synchronous Client::Exchange,
// which waits on its own thread, and the asynchronous road, which waits on a timer. Each attempt's
// outcome goes in; what comes out is the end of the series or the wait before the next attempt.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "kiv/kiv.hpp"

namespace kiv::internal {

// Uniform in [0, bound]; each thread draws from a generator of its own.
std::chrono::nanoseconds FullJitter(std::chrono::nanoseconds bound);

// The retry policy of a call: the call's own, else the client's, else a single attempt.
RetryPolicy PolicyOf(const CallOptions& options, const std::optional<RetryPolicy>& client_retry);

// Reads the rest of `response`'s body and puts it back whole, as a StringBody; the read's error,
// when it fails.
Error ReadBodyWhole(HttpResponse& response);

// Refuses headers of a call that may not stand in for those that authentication writes.
Error CheckCallHeaders(const Headers& headers);

class RetrySeries {
 public:
  RetrySeries(const RetryPolicy& policy, std::string_view method);

  // The attempt about to be made or just made: 1, 2, ...
  int attempt() const { return attempt_; }
  // The wait that came before this attempt (zero before the first).
  std::chrono::nanoseconds waited() const { return waited_; }

  // The end of the series when this attempt failed before anything was sent (building the
  // request, authentication): a single attempt's error as it came, else "after N attempts: ...".
  Error Failed(Error before_sending) const;

  // What comes after this attempt's exchange ended with `response` (its body unread, or read
  // whole): the series' result, or else the wait before the next attempt. `ctx` is the call's: a
  // cancelled one ends the series, and a wait that would end after its deadline is not begun. A
  // response to be retried has its body read before the wait, so that its connection serves the
  // next attempt.
  struct Next {
    std::optional<Result<CallResponse>> end;  // set: the series is over
    std::chrono::nanoseconds wait{0};         // else the wait before the next attempt
  };
  Next After(Result<HttpResponse> response, const Context& ctx);

  // Once the wait that After gave has ended, `wait_error` empty or how the call's context ended
  // it: the series' result when it is over, else none, and the series moves on to the next
  // attempt.
  std::optional<Result<CallResponse>> AfterWait(const Error& wait_error);

 private:
  Result<CallResponse> GiveUp();

  RetryPolicy policy_;
  bool repeatable_;
  std::chrono::nanoseconds most_;
  int attempt_ = 1;
  std::chrono::nanoseconds waited_{0};
  std::chrono::nanoseconds wait_{0};
  bool arrived_ = false;  // an earlier attempt may have reached the server
  // The last attempt's answer that the policy would repeat, or the failure of its exchange.
  std::optional<HttpResponse> tried_;
  Error failure_;
};

}  // namespace kiv::internal
