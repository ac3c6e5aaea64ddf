// SPDX-License-Identifier: Apache-2.0
#include "socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kiv::net {
namespace {

sockaddr_in Address(std::uint32_t host_order_address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host_order_address);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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
    const timeval bound{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return SystemError("cannot connect to " + address + ":" + std::to_string(port));
  }
  return fd;
}

std::uint16_t UnusedLoopbackPort() {
  std::uint16_t port = 0;
  (void)ListenLoopback(0, port);  // closed again at once
  return port;
}

}  // namespace kiv::net
