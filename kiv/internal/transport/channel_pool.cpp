// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/channel_pool.hpp"

#include <poll.h>

#include <algorithm>
#include <iterator>

#include "kiv/internal/common/clock.hpp"

namespace kiv::internal {

bool Channel::KeptConnectionFinished() const {
  if (sockets.empty()) return false;
  std::array<pollfd, 4> polled{};
  const std::size_t count = std::min(sockets.size(), polled.size());
  for (std::size_t i = 0; i < count; ++i)
    polled[i] = pollfd{.fd = sockets[i], .events = POLLIN, .revents = 0};
  // Kept connections are idle: nothing was asked of the server, so nothing may wait.
  return poll(polled.data(), count, 0) != 0;
}

std::unique_ptr<Channel> ChannelPool::Take() {
  const std::thread::id self = std::this_thread::get_id();
  const Clock::time_point now = MonotonicNow();
  std::unique_ptr<Channel> channel;
  {
    // Trimming waits for Give, which every call comes to: the lock here stays short.
    std::lock_guard lock(mu_);
    ++in_use_;
    (void)RecentPeak(now);
    if (!idle_.empty()) {
      auto own = std::find_if(idle_.rbegin(), idle_.rend(),
                              [self](const auto& idle) { return idle->user == self; });
      auto chosen = own != idle_.rend() ? std::prev(own.base()) : std::prev(idle_.end());
      channel = std::move(*chosen);
      idle_.erase(chosen);
    }
  }
  if (!channel) {
    channel = std::make_unique<Channel>(own_multis_);
    // One connection per channel: a kept connection found closed is dropped as soon as its
    // successor is kept, not at libcurl's leisure.
    if (!channel->easy ||
        (own_multis_ &&
         (!channel->multi ||
          curl_multi_setopt(channel->multi.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK))) {
      std::lock_guard lock(mu_);
      --in_use_;
      return nullptr;
    }
  }
  channel->user = self;
  return channel;
}

void ChannelPool::Give(std::unique_ptr<Channel> channel) {
  const Clock::time_point now = MonotonicNow();
  channel->idle_since = now;
  std::vector<std::unique_ptr<Channel>> closed;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    --in_use_;
    idle_.push_back(std::move(channel));
    closed = Trim(now);
  }
}

void ChannelPool::Drop() {
  std::lock_guard lock(mu_);
  --in_use_;
}

std::size_t ChannelPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

int ChannelPool::RecentPeak(Clock::time_point now) {
  if (now - window_start_ >= kChannelIdleLimit) {
    previous_peak_ = now - window_start_ >= 2 * kChannelIdleLimit ? in_use_ : peak_;
    peak_ = in_use_;
    window_start_ = now;
  }
  peak_ = std::max(peak_, in_use_);
  return std::max(peak_, previous_peak_);
}

std::vector<std::unique_ptr<Channel>> ChannelPool::Trim(Clock::time_point now) {
  const auto kept = static_cast<std::size_t>(std::max(0, RecentPeak(now) - in_use_));
  // idle_ runs from the longest idle to the latest given back.
  std::size_t drop = 0;
  while (drop < idle_.size() &&
         (idle_.size() - drop > kept || now - idle_[drop]->idle_since >= kChannelIdleLimit)) {
    ++drop;
  }
  std::vector<std::unique_ptr<Channel>> closed;
  if (drop == 0) return closed;
  closed.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) closed.push_back(std::move(idle_[i]));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(drop));
  return closed;
}

}  // namespace kiv::internal
