// SPDX-License-Identifier: Apache-2.0
// The channels of the built-in HTTP client, each a multi handle with its one easy handle, and the
// pool that keeps them idle between transfers. A channel outlives its transfers: its connection
// cache keeps connections and the loaded trust store between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/internal/transport/curl_handles.hpp"
#include "kiv/internal/transport/curl_options.hpp"
#include "kiv/internal/transport/origin.hpp"

namespace kiv::internal {

class Transfer;

// A multi handle with its one easy handle, and what stays the same between its transfers.
struct Channel {
  // A channel of an event loop has no multi handle of its own: the loop's serves all of them.
  explicit Channel(bool own_multi = true) : multi(own_multi ? curl_multi_init() : nullptr) {}

  // The sockets of the connections libcurl holds for this channel, open or kept; first, so that
  // it outlives the multi handle whose cleanup closes them.
  std::vector<curl_socket_t> sockets;
  // The header list of the last hop, kept while the next hops' headers are the same (a signed
  // call's change each time, a token's do not); before the handles, which may point to it.
  SlistPtr header_list;
  MultiPtr multi;
  EasyPtr easy{curl_easy_init()};
  // The transfer being served: the data of every callback is the channel, set once.
  Transfer* transfer = nullptr;
  // libcurl writes the message of a failure here, whichever transfer runs.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  // The options that every hop shares are set, and the last transfer ended cleanly: the next
  // one sets only its own.
  bool configured = false;
  // The hop options that the easy handle holds since it was last reset.
  HopOptionsSet hop_options;
  // The scheme and authority of the last first hop ("https://host:port", no user information)
  // and its origin: a URL that begins with them needs no second parse.
  std::string authority;
  Origin origin;
  // Its kept connection speaks HTTP/2, as the last answer on it said.
  bool kept_http2 = false;
  // The thread it served last, and when it was given back.
  std::thread::id user;
  std::chrono::steady_clock::time_point idle_since;

  // Whether a kept connection has anything waiting: on an idle connection that means the server
  // closed it (or sent what no request asked for), so it must not carry a request.
  bool KeptConnectionFinished() const;
};

// Idle channels of one HTTP client. Thread-safe.
//
// It gives back what it does not use: a channel idle for kChannelIdleLimit is closed with its
// connection, and so are idle channels beyond the most that were in use at once within that
// window. Both are checked whenever a channel is given back (the client starts no thread of its
// own), on the library's monotonic clock.
class ChannelPool {
 public:
  static constexpr std::chrono::seconds kChannelIdleLimit{60};

  // `own_multis`: each channel has a multi handle of its own; false for an event loop's.
  explicit ChannelPool(bool own_multis = true) : own_multis_(own_multis) {}

  // An idle channel, the one this thread used last if it is idle (its connection, TLS state and
  // buffers are warm in this thread's core), or a new one; null when libcurl cannot make one.
  std::unique_ptr<Channel> Take();
  void Give(std::unique_ptr<Channel> channel);
  // For a channel taken that is closed instead of given back.
  void Drop();

  // Channels kept idle, for tests.
  std::size_t idle() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Takes out of `idle_` the channels that are to be closed, under the lock.
  std::vector<std::unique_ptr<Channel>> Trim(Clock::time_point now);
  // The most in use at once within the window that ends now.
  int RecentPeak(Clock::time_point now);

  const bool own_multis_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Channel>> idle_;  // else last in, first out: the warmest goes first
  int in_use_ = 0;
  // The peak of use in the present window and in the one before, which began at window_start_
  // - kChannelIdleLimit.
  Clock::time_point window_start_{};
  int peak_ = 0;
  int previous_peak_ = 0;
};

}  // namespace kiv::internal
