// SPDX-License-Identifier: Apache-2.0
#include "acceptor.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv::net {

namespace {

// The bytes waiting in a socket's receive buffer.
std::size_t Unread(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

}  // namespace

// Runs loopback servers with one accepting thread and one thread per connection. Listen collects
// sockets, Start launches Loop, and Loop hands each accepted socket to Spawn, whose thread serves,
// drains and closes it. Stop raises a flag and an eventfd that every poll here also watches, then
// joins the accepting thread before the connection threads. The worker list and the open
// descriptors are shared between these threads under mu_.
Acceptor::Acceptor(AcceptorOptions options)
    : options_(options), stop_fd_(eventfd(0, EFD_CLOEXEC)) {}

Acceptor::~Acceptor() {
  Stop();
}

Result<std::uint16_t> Acceptor::Listen(std::uint16_t port, Serve serve) {
  if (thread_.joinable() || stopping_.load()) return Error::New("the acceptor already runs");
  std::uint16_t bound = 0;
  Result<UniqueFd> fd = ListenLoopback(port, bound);
  if (!fd) return fd.error();
  // Accepting until none waits must not block.
  const int flags = fcntl(fd->get(), F_GETFL);
  if (flags < 0 || fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) return SystemError("fcntl");
  listeners_.push_back({std::move(*fd), std::move(serve)});
  return bound;
}

Error Acceptor::Start() {
  if (!stop_fd_) return SystemError("eventfd");
  if (thread_.joinable() || stopping_.load()) return Error::New("the acceptor already runs");
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void Acceptor::Stop() {
  if (stopping_.exchange(true)) return;
  const std::uint64_t one = 1;
  if (stop_fd_) (void)!write(stop_fd_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (Listener& l : listeners_) l.fd.Reset();
  {
    // Wakes every connection blocked in a read or a write.
    std::lock_guard lock(mu_);
    for (const Worker& w : workers_) {
      if (w.fd >= 0) shutdown(w.fd, SHUT_RDWR);
    }
  }
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.splice(workers.end(), workers_);
  }
  for (Worker& w : workers) w.thread.join();
}

bool Acceptor::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
  const int timeout =
      options_.idle_timeout.count() > 0 ? static_cast<int>(options_.idle_timeout.count()) : -1;
  for (;;) {
    const int r = poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    // A stop outranks pending data. A hang-up or error counts as readable, so that the caller's
    // next read discovers it.
    return r > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
  }
}

void Acceptor::Loop() {
  std::vector<pollfd> fds;
  for (const Listener& l : listeners_) fds.push_back({l.fd.get(), POLLIN, 0});
  fds.push_back({stop_fd_.get(), POLLIN, 0});
  std::chrono::milliseconds wait{1000};
  while (!stopping_.load()) {
    // Wakes now and then to join the threads of finished connections, and when the next
    // request falls due.
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
    if (fds.back().revents & POLLIN) break;
    Reap();
    wait = EndOverdue(std::chrono::milliseconds(1000));
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Every connection that waits, a burst of them included, up to a bound that lets the
      // overdue ones be ended in between.
      for (int accepted = 0; accepted < 256; ++accepted) {
        const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          Spawn(fd, listeners_[i].serve);
          continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: the connection stays queued, and polling again at
          // once would only spin until a connection ends.
          pollfd stop = {stop_fd_.get(), POLLIN, 0};
          poll(&stop, 1, 50);
        }
        break;
      }
    }
  }
}

void Acceptor::Reap() {
  std::lock_guard lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // A closed socket is the thread's last step: its join returns at once.
    if (it->fd < 0) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

Acceptor::Worker* Acceptor::FindLocked(int fd) {
  for (Worker& w : workers_) {
    if (w.fd == fd) return &w;
  }
  return nullptr;
}

void Acceptor::Received(int fd, std::size_t bytes) {
  // Only a bound or a limit of slots looks at the progress.
  if (options_.request_timeout.count() <= 0 && options_.max_connections <= 0) return;
  std::lock_guard lock(mu_);
  Worker* w = FindLocked(fd);
  if (w == nullptr) return;  // the far side of a tunnel
  if (w->phase == Phase::kWaiting) {
    w->phase = Phase::kReceiving;
    w->since = std::chrono::steady_clock::now();
    w->received = 0;
  }
  if (w->phase == Phase::kReceiving) w->received += bytes;
}

void Acceptor::HandshakeReceived(int fd) {
  if (options_.max_connections <= 0) return;
  std::lock_guard lock(mu_);
  if (Worker* w = FindLocked(fd)) w->handshaking = true;
}

void Acceptor::RequestArrived(int fd) {
  std::lock_guard lock(mu_);
  if (Worker* w = FindLocked(fd)) w->phase = Phase::kServing;
}

void Acceptor::Closing(int fd) {
  std::lock_guard lock(mu_);
  if (Worker* w = FindLocked(fd)) {
    w->phase = Phase::kClosing;
    w->since = std::chrono::steady_clock::now();
  }
}

void Acceptor::AwaitingRequest(int fd, std::size_t buffered) {
  std::lock_guard lock(mu_);
  if (Worker* w = FindLocked(fd)) {
    w->phase = buffered > 0 ? Phase::kReceiving : Phase::kWaiting;
    w->since = std::chrono::steady_clock::now();
    w->received = buffered;
  }
}

std::chrono::nanoseconds Acceptor::Credit(std::chrono::steady_clock::time_point since,
                                          std::size_t received,
                                          std::chrono::steady_clock::time_point now) const {
  // Bounded so that the product stays within the range; no request comes near it.
  const auto bytes = static_cast<std::int64_t>(std::min<std::size_t>(received, 1ULL << 32));
  const std::chrono::nanoseconds earned =
      std::chrono::nanoseconds(std::chrono::seconds(1)) * bytes /
      static_cast<std::int64_t>(std::max<std::size_t>(options_.request_pace, 1));
  return earned - (now - since);
}

std::chrono::milliseconds Acceptor::EndOverdue(std::chrono::milliseconds longest) {
  const auto now = std::chrono::steady_clock::now();
  auto next = longest;
  if (options_.request_timeout.count() > 0) {
    std::lock_guard lock(mu_);
    for (Worker& w : workers_) {
      if (w.ended || w.fd < 0 || w.phase != Phase::kReceiving) continue;
      // Due once the request is the whole timeout behind its pace.
      const auto left = Credit(w.since, w.received, now) + options_.request_timeout;
      if (left <= std::chrono::nanoseconds(0)) {
        // Wakes its thread from any read, handshake or write; it ends the connection.
        shutdown(w.fd, SHUT_RDWR);
        w.ended = true;
      } else {
        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
    }
  }
  return std::max(next, std::chrono::milliseconds(1));
}

bool Acceptor::EndLeastProgressed() {
  const auto now = std::chrono::steady_clock::now();
  Worker* least = nullptr;
  // Lower ranks go first; within a rank, the lower key.
  int least_rank = 0;
  std::chrono::nanoseconds least_key{0};
  for (Worker& w : workers_) {
    if (w.ended || w.fd < 0 || w.phase == Phase::kServing) continue;
    int rank;
    std::chrono::nanoseconds key;
    if (w.phase == Phase::kClosing || w.phase == Phase::kWaiting) {
      rank = w.phase == Phase::kClosing ? 0 : 1;
      key = w.since.time_since_epoch();
    } else if (const std::size_t arrived = w.received + Unread(w.fd);
               arrived == 0 && !w.handshaking) {
      rank = 2;
      key = w.since.time_since_epoch();
    } else {
      // What has arrived counts before it is read: under load, a new connection's thread may
      // not have run yet.
      key = Credit(w.since, arrived, now);
      rank = 3;
    }
    if (least == nullptr || rank < least_rank || (rank == least_rank && key < least_key)) {
      least = &w;
      least_rank = rank;
      least_key = key;
    }
  }
  if (least == nullptr) return false;
  shutdown(least->fd, SHUT_RDWR);
  least->ended = true;
  return true;
}

void Acceptor::Spawn(int fd, const Serve& serve) {
  std::lock_guard lock(mu_);
  if (options_.max_connections > 0) {
    // Connections already ended keep their socket until their threads finish, but no slot.
    const auto taken = std::count_if(workers_.begin(), workers_.end(),
                                     [](const Worker& w) { return !w.ended && w.fd >= 0; });
    if (taken >= options_.max_connections && !EndLeastProgressed()) {
      close(fd);
      return;
    }
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (options_.socket_timeout.count() > 0) {
    const timeval timeout{static_cast<time_t>(options_.socket_timeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  Worker& worker = workers_.emplace_back();
  worker.fd = fd;
  // The first request runs from now, through any handshake before it.
  worker.since = std::chrono::steady_clock::now();
  worker.thread = std::thread([this, &worker, serve, connection = Connection{fd, ++accepted_}] {
    // A peer that hangs up makes writes fail with EPIPE instead of killing the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    serve(connection);
    // Draining what the peer still sends serves nobody that needs a slot.
    Closing(connection.fd);
    LingeringClose(connection.fd);
    {
      std::lock_guard inner(mu_);
      close(connection.fd);
      worker.fd = -1;  // the number may be another connection's from now on
    }
  });
}

// Reads what the peer still sends for a moment before the socket is closed: closing with unread
// bytes resets the connection, and a reset can destroy the answer before the peer reads it.
void Acceptor::LingeringClose(int fd) const {
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char sink[4096];
  // Bounded in bytes as well as time: a peer that keeps filling the 4096-byte buffer is cut off
  // after 64 reads.
  for (std::size_t drained = 0; drained < 256 * 1024;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0 || (fds[1].revents & POLLIN)) return;
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace kiv::net
