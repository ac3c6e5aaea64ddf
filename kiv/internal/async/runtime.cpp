// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/async/runtime.hpp"

#include <utility>

namespace kiv::internal {
namespace {

// The innermost step of the calling thread, of any gate; the chain goes outwards.
thread_local Step* innermost_step = nullptr;

}  // namespace

bool StepGate::Enter() {
  std::lock_guard lock(mu_);
  // Checked under the same lock as the count, so a step is either counted before Close or refused
  // after it.
  if (closed_) return false;
  ++in_progress_;
  return true;
}

void StepGate::Leave() {
  std::lock_guard lock(mu_);
  --in_progress_;
  // Notified with the lock held, so a waiter cannot return from AwaitSteps before this call is
  // done with idle_.
  idle_.notify_all();
}

void StepGate::Close(const std::function<void()>& then) {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (then) then();
}

void StepGate::AwaitSteps() {
  // With two nested steps here and one on another thread, the count is 3 and the wait ends at 2.
  // Waiting for 0 would block this thread on itself.
  const int own = Step::DepthOf(*this);
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return in_progress_ <= own; });
}

// A refused step joins the chain too, so that the destructor can unlink it the same way; DepthOf
// skips it. Steps must end in reverse order of their start, on the thread that began them.
Step::Step(StepGate& gate) : gate_(gate), entered_(gate.Enter()), outer_(innermost_step) {
  innermost_step = this;
}

Step::~Step() {
  innermost_step = outer_;
  if (entered_) gate_.Leave();
}

int Step::DepthOf(const StepGate& gate) {
  int depth = 0;
  for (const Step* s = innermost_step; s != nullptr; s = s->outer_) {
    if (&s->gate_ == &gate && s->entered_) ++depth;
  }
  return depth;
}

void WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->tasks.push_back(std::move(task));
  // One more thread, while some are missing, when too few are idle to take the tasks.
  if (static_cast<int>(threads_.size()) < threads_wanted_ &&
      static_cast<std::size_t>(state_->idle) < state_->tasks.size()) {
    // An idle worker counts as idle until it wakes, hence the comparison with the queue: one idle
    // worker and two queued tasks start another thread. The thread holds the state itself, so it
    // can outlive the pool object.
    threads_.emplace_back([state = state_] { Run(state); });
  }
  state_->work.notify_one();
}

void WorkerPool::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    ++state->idle;
    state->work.wait(lock, [&] { return state->stopped || !state->tasks.empty(); });
    --state->idle;
    // Tested before the queue is touched, so a stopped pool runs no further task.
    if (state->stopped) return;
    std::function<void()> task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    threads.swap(threads_);
    dropped.swap(state_->tasks);
    state_->work.notify_all();
  }
  // Outside the lock: what a task holds may, as it goes, reach this pool again.
  dropped.clear();
  for (std::thread& thread : threads) JoinUnlessSelf(thread);
}

TimerQueue::Id TimerQueue::At(Clock::time_point when, std::function<void()> fire) {
  std::lock_guard lock(state_->mu);
  // Ids start at 1, so 0 never names a task and FireNow(0) does nothing.
  if (state_->stopped) return 0;
  const Id id = state_->next++;
  // The id in the key keeps tasks due at the same instant apart and runs them in the order they
  // were added.
  state_->queue.emplace(std::pair(when, id), std::move(fire));
  state_->when.emplace(id, when);
  if (!thread_.joinable()) thread_ = std::thread([state = state_] { Run(state); });
  state_->changed.notify_one();
  return id;
}

void TimerQueue::FireNow(Id id) {
  std::lock_guard lock(state_->mu);
  const auto at = state_->when.find(id);
  if (at == state_->when.end()) return;
  auto entry = state_->queue.extract(std::pair(at->second, id));
  // The earliest possible time sorts the task to the front and counts as due. Both maps must
  // change together, since the time in `when` is half of the key that finds the entry in `queue`.
  entry.key().first = Clock::time_point::min();
  at->second = Clock::time_point::min();
  state_->queue.insert(std::move(entry));
  state_->changed.notify_one();
}

void TimerQueue::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    if (state->stopped) return;
    if (state->queue.empty()) {
      state->changed.wait(lock);
      continue;
    }
    const auto first = state->queue.begin();
    // A copy: the entry may go while the lock is given up.
    if (const Clock::time_point due = first->first.first; due > Clock::now()) {
      state->changed.wait_until(lock, due);
      // Starts over after each wake, since an earlier task may now be first or the queue may have
      // been stopped.
      continue;
    }
    std::function<void()> fire = std::move(first->second);
    // Both entries go before the lock is released, so a FireNow during the run finds nothing and
    // the task cannot run twice.
    state->when.erase(first->first.second);
    state->queue.erase(first);
    lock.unlock();
    fire();
    fire = nullptr;
    lock.lock();
  }
}

void TimerQueue::Stop() {
  std::thread thread;
  decltype(state_->queue) dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    thread.swap(thread_);
    dropped.swap(state_->queue);
    state_->when.clear();
    state_->changed.notify_all();
  }
  dropped.clear();  // outside the lock, as WorkerPool::Stop
  JoinUnlessSelf(thread);
}

}  // namespace kiv::internal
