// SPDX-License-Identifier: Apache-2.0
// Loopback sockets that fail a client's connection in chosen ways, without a thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/socket.hpp"

namespace kiv::testing {

// A TCP socket on 127.0.0.1 and a free port, closed on destruction.
class LoopbackSocket {
 public:
  enum class Kind {
    kRefusing,  // bound but not listening: a connection is refused at once
    kSilent,    // listening, never accepting: connections are made, nothing is ever answered
    kFull,      // listening with a full backlog: a new connection is never made
  };

  explicit LoopbackSocket(Kind kind) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    socklen_t size = sizeof address;
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
    port_ = ntohs(address.sin_port);
    if (kind == Kind::kRefusing) return;
    if (listen(fd_.get(), kind == Kind::kFull ? 0 : 64) != 0) {
      port_ = 0;
      return;
    }
    if (kind == Kind::kFull && !Fill(address)) port_ = 0;
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // 0 when the socket could not be set up.
  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Connects until one connection stays pending: the kernel then drops every further SYN.
  bool Fill(const sockaddr_in& address) {
    for (int i = 0; i < 64; ++i) {
      const int fd = fillers_.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)).get();
      if (fd < 0) return false;
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) return true;  // still pending after 200 ms
    }
    return false;
  }

  net::UniqueFd fd_;
  int port_ = 0;
  std::vector<net::UniqueFd> fillers_;
};

}  // namespace kiv::testing
