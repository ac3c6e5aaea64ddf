// SPDX-License-Identifier: Apache-2.0
// Accepting loopback connections: one thread accepts on every listener, and each connection is
// served on a thread of its own until the acceptor stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/base/error.hpp"
#include "socket.hpp"

namespace kiv::net {

struct AcceptorOptions {
  // Connections served at once, over all listeners. 0: no limit.
  int max_connections = 0;
  // Bound of one blocking socket operation (a TLS handshake, a write).
  std::chrono::seconds socket_timeout{30};
  // A connection that stays silent this long is ended (one kept alive between requests, or a
  // tunnel whose two sides are both silent). Zero: it may wait until the stop.
  std::chrono::milliseconds idle_timeout{0};
  // A request must arrive whole, head and body, within this time plus one second for every
  // `request_pace` bytes of it that have arrived; else the connection is ended. A request runs
  // from the connection's acceptance (through any handshake or CONNECT before it), or from its
  // first byte on a kept-alive connection. A peer that sends at `request_pace` or faster is never
  // cut. Zero: no bound.
  std::chrono::milliseconds request_timeout{0};
  // Bytes a second (above 0).
  std::size_t request_pace = 1024;
};

// One accepted connection. Its socket stays open while it is served and is closed afterwards.
struct Connection {
  int fd = -1;
  int index = 0;  // 1, 2, ... in order of acceptance, over all listeners
};

// Listen and Start are for the owner's thread before serving begins; Stop may come from any
// thread but a connection's, and WaitReadable from any.
//
// When every slot is taken, a new connection ends the one that has made the least progress
// towards a complete request: first one that answers no more requests (a refusal, a stall, a
// connection being closed), the oldest first; then one kept alive between requests (its client
// connects again at no cost), the oldest first; then one that has sent nothing of its request yet,
// nor of a TLS handshake before it, the oldest first; then the one furthest behind `request_pace`
// (what has arrived unread counts). A connection whose request is complete and being answered (a
// tunnel that is relayed included) is never ended for another: when every connection is such, the
// new one is closed at once. So neither a flood of silent connections nor peers that trickle their
// requests can lock clients out. A peer on `request_pace` is ended for a new connection only when
// every other one that may be ended is further ahead of it: none in a flood or among trickling
// peers, whose connections come first. The serving code tells the acceptor where a connection
// stands with Received and HandshakeReceived (which its Stream calls), RequestArrived,
// AwaitingRequest and Closing.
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
  // `bytes` of a request arrived on `fd`; on a kept-alive connection, the first of them start
  // the request's time.
  void Received(int fd, std::size_t bytes);
  // Bytes of a TLS handshake before the first request arrived on `fd`: they are no part of the
  // request and earn it no time, but the peer is not silent.
  void HandshakeReceived(int fd);
  // The whole request arrived: the connection answers it, and no other connection ends it.
  void RequestArrived(int fd);
  // The connection waits for its next request, of which `buffered` bytes have arrived already
  // (pipelined behind the last one). With none, the idle timeout applies, and a new connection
  // may end it when every slot is taken.
  void AwaitingRequest(int fd, std::size_t buffered = 0);
  // The connection serves no further request: it refuses one, withholds its answer or is being
  // closed. A new connection ends it before any other when every slot is taken, so that peers
  // refused at once, without credentials, cannot hold the slots.
  void Closing(int fd);

  std::chrono::milliseconds idle_timeout() const { return options_.idle_timeout; }
  // Readable once Stop has begun: for a poll() of one's own.
  int stop_fd() const { return stop_fd_.get(); }
  bool stopping() const { return stopping_.load(); }

 private:
  struct Listener {
    UniqueFd fd;
    Serve serve;
  };
  enum class Phase {
    kReceiving,  // a request is arriving (on a new connection: anything before it too)
    kServing,    // the request arrived and is being answered
    kWaiting,    // kept alive, between requests
    kClosing,    // refusing, withholding an answer, or closing: nothing more to serve
  };
  struct Worker {
    std::thread thread;
    // What follows is guarded by mu_.
    int fd = -1;  // -1 once the connection's thread has closed it
    Phase phase = Phase::kReceiving;
    std::chrono::steady_clock::time_point since{};  // when the phase began
    std::size_t received = 0;                       // bytes of the request, while receiving
    bool handshaking = false;                       // bytes of a TLS handshake have arrived
    bool ended = false;                             // shut down by the acceptor
  };

  void Loop();
  void Reap();
  // How far a request that began at `since` and of which `received` bytes have arrived is ahead
  // of the request pace (behind when negative).
  std::chrono::nanoseconds Credit(std::chrono::steady_clock::time_point since, std::size_t received,
                                  std::chrono::steady_clock::time_point now) const;
  // Ends the connections whose request is overdue; the time until the next one's, at most
  // `longest`.
  std::chrono::milliseconds EndOverdue(std::chrono::milliseconds longest);
  // Ends the connection that has made the least progress; false when every one is protected.
  bool EndLeastProgressed();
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
};

}  // namespace kiv::net
