// SPDX-License-Identifier: Apache-2.0
// Accepting loopback connections: one thread accepts on every listener, and each connection is
// served on a thread of its own until the acceptor stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kiv/base/error.hpp"
#include "socket.hpp"

namespace kiv::net {

struct AcceptorOptions {
  // Connections served at once, over all listeners; a further one is closed at once. 0: no limit.
  int max_connections = 0;
  // Bound of one blocking socket operation (a TLS handshake, a write).
  std::chrono::seconds socket_timeout{30};
  // A connection that stays silent this long is ended. Zero: it may wait until the stop.
  std::chrono::milliseconds idle_timeout{0};
  // A request head must have arrived this long after the connection was accepted (through any
  // handshake before it), or after its first byte on a kept-alive connection; else the
  // connection is ended. Zero: no bound.
  std::chrono::milliseconds head_timeout{0};
};

// One accepted connection. Its socket stays open while it is served and is closed afterwards.
struct Connection {
  int fd = -1;
  int index = 0;  // 1, 2, ... in order of acceptance, over all listeners
};

// Listen and Start are for the owner's thread before serving begins; Stop may come from any
// thread but a connection's, and WaitReadable from any.
//
// When every slot is taken, a new connection ends the one that has waited longest for a request
// (one that has sent no complete request head yet, or is kept alive between requests), so that a
// few silent or trickling peers cannot lock every client out; a connection that serves a
// request is never ended for another. The serving code tells the acceptor where a connection
// stands with HeadStarted, HeadArrived and AwaitingRequest.
class Acceptor {
 public:
  using Serve = std::function<void(const Connection&)>;

  explicit Acceptor(AcceptorOptions options = {});
  // Stops, as Stop() does.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) for connections that `serve` handles, on the
  // connection's thread. Only before Start. Returns the port.
  Result<std::uint16_t> Listen(std::uint16_t port, Serve serve);
  // Starts accepting.
  Error Start();
  // Stops listening, ends every connection (blocked reads and writes fail) and waits for their
  // threads. Idempotent; not to be called from a connection's thread.
  void Stop();

  // Waits until `fd` is readable; false when stopping, silent for the idle time, or failing.
  bool WaitReadable(int fd) const;
  // The first bytes of a request head arrived on a kept-alive connection: the head timeout runs.
  void HeadStarted(int fd);
  // A whole request head arrived: the connection serves it, and no other connection ends it.
  void HeadArrived(int fd);
  // The connection waits for its next request (the idle timeout applies, and a new connection
  // may end it when every slot is taken).
  void AwaitingRequest(int fd);

  // Readable once Stop has begun: for a poll() of one's own.
  int stop_fd() const { return stop_fd_.get(); }
  bool stopping() const { return stopping_.load(); }

 private:
  struct Listener {
    UniqueFd fd;
    Serve serve;
  };
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    // What follows is guarded by mu_.
    int fd = -1;
    bool serving = false;  // a request head arrived and its answer is not yet written
    std::chrono::steady_clock::time_point waiting_since{};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool ended = false;  // shut down by the acceptor
  };

  void Loop();
  void Reap();
  // Ends the connections whose head timeout has passed; the time until the next one's, at most
  // `longest`.
  std::chrono::milliseconds EndOverdue(std::chrono::milliseconds longest);
  // Ends the connection that has waited longest for a request; false when none waits.
  bool EndLongestWaiting();
  Worker* FindLocked(int fd);
  void Spawn(int fd, const Serve& serve);
  void LingeringClose(int fd) const;

  AcceptorOptions options_;
  UniqueFd stop_fd_;
  std::vector<Listener> listeners_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int accepted_ = 0;  // on the accepting thread only

  std::mutex mu_;  // guards what follows
  std::list<Worker> workers_;
  std::vector<int> open_fds_;
};

}  // namespace kiv::net
