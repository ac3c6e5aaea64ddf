// SPDX-License-Identifier: Apache-2.0
// The threads and the gate of a client's asynchronous calls: a small pool of workers for work
// that may block (an HTTP client's own Send, the time request, a token fetch), one timer thread
// for the waits between attempts, and the gate through which every step of a call enters, which
// closes with the client so that nothing of a call runs once the client is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kiv/internal/common/threads.hpp"

namespace kiv::internal {

// Counts the steps in progress and refuses new ones once closed. Steps nest: a thread may be in
// several at once, and a thread that closes the gate from inside a step of its own does not
// wait for itself.
class StepGate {
 public:
  // Whether a step may begin; it is then in progress until Leave.
  bool Enter();
  void Leave();
  // Refuses every step from now on; `then` runs under the gate's lock, so that what it takes
  // (the calls still registered) cannot change meanwhile.
  void Close(const std::function<void()>& then = {});
  // Waits until no step is in progress but those of the calling thread.
  void AwaitSteps();
  // The lock under which Close runs `then`: whoever registers a call takes it and checks closed().
  std::mutex& mutex() { return mu_; }
  bool closed() const { return closed_; }  // under mutex()

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int in_progress_ = 0;
};

// One step through a gate, for the scope of this object; false when the gate refused it.
class Step {
 public:
  explicit Step(StepGate& gate);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  explicit operator bool() const { return entered_; }
  // The steps of `gate` that the calling thread is in.
  static int DepthOf(const StepGate& gate);

 private:
  StepGate& gate_;
  bool entered_;
  Step* outer_;  // the step this thread was in before, of any gate
};

// Threads that run tasks in order of posting; started as tasks come, up to their number. Tasks
// still queued when it stops are dropped unrun.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) : threads_wanted_(threads) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  // Drops the queued tasks and joins the threads once their task in progress has returned. A
  // worker that stops its own pool is left to end by itself after its task.
  void Stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work;
    std::deque<std::function<void()>> tasks;
    int idle = 0;  // threads waiting for a task
    bool stopped = false;
  };
  static void Run(const std::shared_ptr<State>& state);

  const int threads_wanted_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;  // under state_->mu
};

// One thread that runs each task at its time, on the steady clock; started with the first task.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  TimerQueue() = default;
  ~TimerQueue() { Stop(); }
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fire` at `when` (at once when it has passed) on the timer thread.
  Id At(Clock::time_point when, std::function<void()> fire);
  // Runs the task of `id` now instead of at its time; nothing when it has run already.
  void FireNow(Id id);
  // Drops the tasks not yet run and joins the thread, as WorkerPool::Stop does.
  void Stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::pair<Clock::time_point, Id>, std::function<void()>> queue;
    std::unordered_map<Id, Clock::time_point> when;
    Id next = 1;
    bool stopped = false;
  };
  static void Run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // under state_->mu
};

}  // namespace kiv::internal
