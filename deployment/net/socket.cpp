// SPDX-License-Identifier: Apache-2.0
#include "socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace kiv::net {
namespace {

// Opens IPv4 TCP sockets, either listening on loopback or connected to a given address, and hands
// each one out as a UniqueFd that owns it. Ports are in host order for callers and in network
// order inside sockaddr_in. A failed step returns an Error at once, and the UniqueFd closes the
// half-made socket on the way out.
sockaddr_in Address(std::uint32_t host_order_address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host_order_address);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The argument is evaluated first, so `other` has given up its descriptor before the old one
  // here is closed.
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Error SystemError(const std::string& what) {
  return Error::New(what + ": " + std::strerror(errno));
}

Result<UniqueFd> ListenLoopback(std::uint16_t port, std::uint16_t& bound) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SystemError("socket");
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Address(INADDR_LOOPBACK, port);
  // The kernel's largest backlog: a burst of hundreds of clients connecting at once would
  // otherwise overflow the queue, and each connection dropped there waits a second for its SYN
  // to be sent again.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return SystemError("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SystemError("getsockname");
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

Result<UniqueFd> Connect(const std::string& address, std::uint16_t port,
                         std::chrono::seconds timeout) {
  sockaddr_in addr = Address(0, port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return Error::New("not an IPv4 address: " + address);
  }
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return SystemError("socket");
  if (timeout.count() > 0) {
    // Limits each receive on its own, not a whole exchange.
    const timeval bound{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return SystemError("cannot connect to " + address + ":" + std::to_string(port));
  }
  return fd;
}

Result<UniqueFd> ConnectHost(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds timeout, int stop_fd) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it drops every address on a machine whose only interface is loopback.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int e = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    return Error::New("cannot resolve " + host + ": " + gai_strerror(e));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  int failure = ECONNREFUSED;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      failure = errno;
      continue;
    }
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        failure = errno;
        continue;
      }
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      int r;
      while ((r = poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()))) < 0 &&
             errno == EINTR) {
      }
      if (r > 0 && stop_fd >= 0 && (fds[1].revents & POLLIN)) {
        return Error::New("cannot connect to " + where + ": stopping");
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (r <= 0) {
        error = r == 0 ? ETIMEDOUT : errno;
      } else if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      if (error != 0) {
        failure = error;
        continue;
      }
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      failure = errno;
      continue;
    }
    return fd;
  }
  errno = failure;
  return SystemError("cannot connect to " + where);
}

// Gives 0 when listening fails, as `port` then keeps its first value.
std::uint16_t UnusedLoopbackPort() {
  std::uint16_t port = 0;
  (void)ListenLoopback(0, port);  // closed again at once
  return port;
}

}  // namespace kiv::net
