// SPDX-License-Identifier: Apache-2.0
// Loopback sockets: what the emulator and the tests' servers listen and connect with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "kiv/base/error.hpp"

namespace kiv::net {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The error of a failed system call: `what` and the text of errno.
Error SystemError(const std::string& what);

// A socket listening on 127.0.0.1:`port` (0: any free port); `bound` receives the port.
Result<UniqueFd> ListenLoopback(std::uint16_t port, std::uint16_t& bound);

// A connected socket to `address`:`port` (an IPv4 address), whose reads give up after `timeout`
// (zero: never).
Result<UniqueFd> Connect(const std::string& address, std::uint16_t port,
                         std::chrono::seconds timeout = std::chrono::seconds(0));

// A connected socket to `host`:`port` (a name, an IPv4 address or an IPv6 one without brackets),
// trying each address the name resolves to; each attempt gives up after `timeout`, or once
// `stop_fd` (when not -1) becomes readable.
Result<UniqueFd> ConnectHost(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds timeout, int stop_fd = -1);

// A loopback port that nothing listens on, as far as anyone can tell: bound once and released.
std::uint16_t UnusedLoopbackPort();

}  // namespace kiv::net
