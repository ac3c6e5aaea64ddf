// SPDX-License-Identifier: Apache-2.0
// The event loops of the built-in client's asynchronous exchanges.
//
// A loop is one thread with one libcurl multi handle driven through its socket interface on
// epoll: every connection is one descriptor, and the loop adds a constant few (the epoll set, a
// wake-up descriptor, libcurl's own wake-up pair). Its transfers share the multi handle's
// connection cache, so that concurrent calls reuse each other's connections and, with an
// HTTP/2 server, share one connection. The rules of a transfer are those of a synchronous one
// (see curl_transfer.hpp), with one step taken by the loop instead: an idle connection is
// watched while it is idle, and one on which anything arrives (the server closed it) is shut
// down at once, before any transfer can take it; libcurl then finds it dead and never writes on
// it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/internal/transport/async_sender.hpp"
#include "kiv/internal/transport/transport_settings.hpp"

namespace kiv::internal {

// The caps of one loop's connections; libcurl queues transfers beyond them.
struct LoopCaps {
  std::size_t total = 0;     // zero: none
  std::size_t per_host = 0;  // zero: none
};

// One event loop. Thread-safe; destroying it ends the exchanges still in it with an error (their
// `done` runs), and then its thread. Destroyed on its own thread (from a hook), it lets the thread
// end on its own after the hook returns.
class EventLoop {
 public:
  // Starts the thread. Error: the loop's handles or thread could not be made.
  static Result<std::unique_ptr<EventLoop>> Make(std::shared_ptr<const TransportSettings> settings,
                                                 LoopCaps caps);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Hands `request` to the loop; its hooks run on the loop's thread.
  void Start(HttpRequest request, AsyncExchangeHooks hooks);
  void SetCaps(LoopCaps caps);
  // Exchanges handed to it and not yet done.
  std::size_t load() const;
  // Whether the calling thread is the loop's.
  bool runs_here() const;

  class Core;

 private:
  EventLoop(std::shared_ptr<Core> core, std::thread thread);
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// The loops of one built-in client: the first made at the first exchange, another while every
// loop carries kCallsPerLoop exchanges or more, up to the client's most. Thread-safe.
class EventLoops final : public AsyncSender {
 public:
  static constexpr std::size_t kCallsPerLoop = 1000;
  static constexpr int kDefaultMostLoops = 8;

  explicit EventLoops(std::shared_ptr<const TransportSettings> settings);
  ~EventLoops() override;

  void SendAsync(HttpRequest request, AsyncExchangeHooks hooks) override;
  // Loops running, for tests.
  std::size_t loops() const;

 private:
  // Each loop's share of the client's caps, with `count` loops.
  LoopCaps ShareOfCaps(std::size_t count) const;

  const std::shared_ptr<const TransportSettings> settings_;
  const std::size_t max_connections_;  // decided when the client was made
  const std::size_t most_loops_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace kiv::internal
