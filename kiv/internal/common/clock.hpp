// SPDX-License-Identifier: Apache-2.0
// The library's one reading of the time, so that a test drives it in one place: the wall clock
// (a token's expiry, a Retry-After date) and the monotonic clock (time limits, deadlines, retry
// waits, the bound of a token fetch). Waits are measured out as durations from these readings.
// The signature and the clock offset read getLocalTime (signing.hpp) instead, as the protocol says.
#pragma once

#include <chrono>

namespace kiv::internal {

struct Clocks {
  std::chrono::system_clock::time_point (*wall)() = &std::chrono::system_clock::now;
  std::chrono::steady_clock::time_point (*monotonic)() = &std::chrono::steady_clock::now;
};

// Process-wide; replace it only while no call runs.
extern Clocks clocks;

inline std::chrono::system_clock::time_point WallNow() {
  return clocks.wall();
}
inline std::chrono::steady_clock::time_point MonotonicNow() {
  return clocks.monotonic();
}

}  // namespace kiv::internal
