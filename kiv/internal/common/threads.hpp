// SPDX-License-Identifier: Apache-2.0
// The end of the library's own threads (event loops, workers, timers), which may be asked for from
// one of their own callbacks.
#pragma once

#include <thread>

namespace kiv::internal {

// Joins `thread`, or leaves it to end by itself when it is the calling one: a thread cannot join
// itself, and one that is told to stop from inside its own work finishes that work first.
inline void JoinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace kiv::internal
