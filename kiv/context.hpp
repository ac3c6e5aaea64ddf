// SPDX-License-Identifier: Apache-2.0
// Cancellation and deadlines for calls, in the manner of a request context: a context is a cheap
// handle that can be copied into calls; cancelling it (or reaching its deadline) stops every
// exchange running under it, and under every context derived from it.
//
//   auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 5s);
//   kiv::Error e = client->CallAPIWithContext(ctx, "GET", "/vps/", nullptr, &servers, true);
//   cancel();  // releases the context; calling it early stops the call
//   if (e.Is(kiv::ErrDeadlineExceeded())) { ... }
//
// What a call's context bounds: the API exchange (connecting, sending, the answer's headers and
// body) and, under Client::Retry, the waits between attempts. Request authentication runs before
// the context takes over and is bounded on its own: a signed client's clock-offset request by
// Client::Timeout, an OAuth 2.0 token fetch by 30 s, and the wait for the token source's lock
// by the fetch in progress (see Client::CallAPIWithContext).
//
// Thread-safety: contexts and their copies may be used, cancelled and waited on from any number
// of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kiv/base/export.hpp"
#include "kiv/error.hpp"

namespace kiv {

namespace internal {
struct ContextState;
}

// The error of a context that was cancelled; test with `error.Is(kiv::ErrCanceled())`.
KIV_EXPORT const Error& ErrCanceled();
// The error of a context whose deadline passed; test with `error.Is(kiv::ErrDeadlineExceeded())`.
KIV_EXPORT const Error& ErrDeadlineExceeded();

class Context;
// Cancels the context it came with (and its descendants). Idempotent; safe from any thread.
class KIV_EXPORT CancelFunc {
 public:
  CancelFunc() = default;
  // Cancels the context; does nothing for a CancelFunc made empty.
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// A handle to a cancellation state shared by its copies; the background context has none.
class KIV_EXPORT Context {
 public:
  // The clock of deadlines: monotonic, so that a change of the wall clock moves none.
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child of `parent` that is cancelled by the returned function or with its parent.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child of `parent` that ends at `deadline` (or earlier, with its parent).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  // WithDeadline at now + `timeout`, on the steady clock.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // Why the context has ended: ErrCanceled(), ErrDeadlineExceeded(), or the empty value while it
  // is still live.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Calls `wake` once when the context is cancelled, for as long as the returned handle lives.
  // `wake` runs on the cancelling thread; the handle's destructor waits for a `wake` in progress.
  // Deadlines do not trigger it; waiters compute their own wake-up time from
  // Deadline(). Used by transports to interrupt a wait.
  class Subscription {
   public:
    Subscription() = default;
    // Takes over the subscription of `other`.
    Subscription(Subscription&& other) noexcept = default;
    // Ends this subscription, then takes over that of `other`.
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class Context;
    std::shared_ptr<internal::ContextState> state_;
    std::uint64_t id_ = 0;
  };
  // Subscribes `wake` to the cancellation of this context, as Subscription says.
  [[nodiscard]] Subscription OnCancel(std::function<void()> wake) const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline);
  std::shared_ptr<internal::ContextState> state_;  // null for the background context
};

}  // namespace kiv
