// SPDX-License-Identifier: Apache-2.0
// Ctrl-C for a running call: SIGINT cancels the call's Context, so that the exchange ends at once
// and kiv exits with status 130.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "kiv/context.hpp"

namespace kiv::cli {

// While it lives, SIGINT cancels context(). The signal handler only writes a byte to a pipe
// (async-signal-safe); a thread of its own reads it and cancels. Work that no context governs
// (the clock-offset request of a signed client, an OAuth 2.0 token request) cannot be cancelled:
// when the program has not finished within kGrace of the signal, that thread ends the process
// with status 130 itself. One at a time per process.
class Interruption {
 public:
  static constexpr auto kGrace = std::chrono::milliseconds(1500);

  Interruption();
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  const kiv::Context& context() const { return handle_.first; }
  // Whether SIGINT arrived.
  bool interrupted() const { return interrupted_.load(); }

 private:
  void Watch();

  const std::pair<kiv::Context, kiv::CancelFunc> handle_ =
      kiv::Context::WithCancel(kiv::Context::Background());
  std::atomic<bool> interrupted_{false};
  int signal_pipe_[2] = {-1, -1};
  int stop_pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace kiv::cli
