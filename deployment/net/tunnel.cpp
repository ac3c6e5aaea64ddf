// SPDX-License-Identifier: Apache-2.0
#include "tunnel.hpp"

#include <poll.h>

#include <cerrno>

namespace kiv::net {

// Reads a request head and then relays bytes between two streams on one thread, with either side
// plain or TLS.
HeadRead ReadHead(Stream& stream, std::size_t max_bytes, std::string& head) {
  head.clear();
  while (!head.ends_with("\r\n\r\n")) {
    // Tested after the end marker, so a head of exactly `max_bytes`, blank line included, still
    // completes.
    if (head.size() >= max_bytes) return HeadRead::kTooLarge;
    char c;
    if (!stream.ReadByte(c)) return HeadRead::kEnded;
    head += c;
  }
  head.resize(head.size() - 4);
  return HeadRead::kComplete;
}

void Relay(Stream& a, Stream& b, const Acceptor& acceptor,
           const std::function<Cut(std::string_view piece)>& cut) {
  std::string buffer;
  while (!acceptor.stopping()) {
    Stream* ready = a.Pending() ? &a : b.Pending() ? &b : nullptr;
    if (ready == nullptr) {
      pollfd fds[3] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}, {acceptor.stop_fd(), POLLIN, 0}};
      const auto idle = acceptor.idle_timeout().count();
      const int r = poll(fds, 3, idle > 0 ? static_cast<int>(idle) : -1);
      if (r == 0 || (r < 0 && errno != EINTR)) return;
      if (r < 0 || (fds[2].revents & POLLIN)) continue;
      constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
      if (fds[0].revents & kReadable) {
        ready = &a;
      } else if (fds[1].revents & kReadable) {
        ready = &b;
      } else {
        continue;
      }
    }
    Stream& to = ready == &a ? b : a;
    buffer.clear();
    if (!ready->ReadSome(buffer)) return;
    const Cut where = cut && ready == &a ? cut(buffer) : Cut::kNone;
    if (where == Cut::kBeforeForwarding || !to.Write(buffer) || where == Cut::kAfterForwarding) {
      return;
    }
  }
}

}  // namespace kiv::net
