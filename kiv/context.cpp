// SPDX-License-Identifier: Apache-2.0
#include "kiv/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/internal/common/clock.hpp"

namespace kiv {

const Error& ErrCanceled() {
  static const Error error = Error::New("context canceled");
  return error;
}

const Error& ErrDeadlineExceeded() {
  static const Error error = Error::New("context deadline exceeded");
  return error;
}

namespace internal {

struct ContextState {
  std::optional<Context::Clock::time_point> deadline;  // already the minimum with the parent's
  std::shared_ptr<ContextState> parent;
  Context::Subscription parent_subscription;

  std::mutex mu;
  std::condition_variable notified;
  bool canceled = false;
  std::thread::id notifier;  // set while Cancel runs the listeners
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;

  void Cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> to_wake;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      to_wake.swap(listeners);
      notifier = std::this_thread::get_id();
    }
    // Listeners run outside the lock, since one may drop the last reference to a child context
    // whose teardown unsubscribes from this one.
    for (auto& [id, wake] : to_wake) wake();
    {
      std::lock_guard lock(mu);
      notifier = {};
    }
    notified.notify_all();
  }

  void Unsubscribe(std::uint64_t id) {
    std::unique_lock lock(mu);
    std::erase_if(listeners, [id](const auto& entry) { return entry.first == id; });
    // A listener may be running on another thread: its owner must not go away under it.
    notified.wait(lock, [this] {
      return notifier == std::thread::id() || notifier == std::this_thread::get_id();
    });
  }

  bool Canceled() {
    for (ContextState* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->canceled) return true;
    }
    return false;
  }
};

}  // namespace internal

void CancelFunc::operator()() const {
  if (state_) state_->Cancel();
}

Context Context::Background() {
  return Context(nullptr);
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<internal::ContextState>();
  if (auto inherited = parent.Deadline()) {
    deadline = deadline ? std::min(*deadline, *inherited) : *inherited;
  }
  state->deadline = deadline;
  if (parent.state_) {
    state->parent = parent.state_;
    // The child must not keep itself alive through its parent: the parent holds a weak link.
    std::weak_ptr<internal::ContextState> weak = state;
    state->parent_subscription = parent.OnCancel([weak] {
      if (auto child = weak.lock()) child->Cancel();
    });
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return Derive(parent, internal::MonotonicNow() + timeout);
}

Error Context::Err() const {
  if (!state_) return {};
  if (state_->Canceled()) return ErrCanceled();
  if (state_->deadline && internal::MonotonicNow() >= *state_->deadline)
    return ErrDeadlineExceeded();
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

Context::Subscription Context::OnCancel(std::function<void()> wake) const {
  Subscription subscription;
  if (!state_) return subscription;  // the background context is never cancelled
  // A parent cancelled before the child subscribed must still wake it.
  if (state_->parent && state_->parent->Canceled()) state_->Cancel();
  std::lock_guard lock(state_->mu);
  if (state_->canceled) {
    wake();
    return subscription;
  }
  subscription.state_ = state_;
  subscription.id_ = state_->next_id++;
  state_->listeners.emplace_back(subscription.id_, std::move(wake));
  return subscription;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (state_) state_->Unsubscribe(id_);
}

}  // namespace kiv
