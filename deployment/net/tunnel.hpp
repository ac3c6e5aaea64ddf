// SPDX-License-Identifier: Apache-2.0
// The proxy's side of a CONNECT tunnel: its request head, read without touching what follows,
// and the relay of bytes both ways once the tunnel stands.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "stream.hpp"

namespace kiv::net {

enum class HeadRead { kComplete, kTooLarge, kEnded };

// Reads a request head up to the blank line that ends it, byte by byte so that nothing of the
// stream behind it (a TLS handshake in a tunnel) is consumed. `head` receives it without the
// blank line. kTooLarge once `max_bytes` have come without an end.
HeadRead ReadHead(Stream& stream, std::size_t max_bytes, std::string& head);

// Where a relay ends the tunnel on purpose, for a piece that `a` sent.
enum class Cut { kNone, kBeforeForwarding, kAfterForwarding };

// Copies bytes both ways between `a` and `b` until either side ends, both stay silent for the
// acceptor's idle timeout, or the acceptor stops.
// `cut`, when set, sees each piece that `a` sends and may end the tunnel around it (a test's
// faulty network).
void Relay(Stream& a, Stream& b, const Acceptor& acceptor,
           const std::function<Cut(std::string_view piece)>& cut = {});

}  // namespace kiv::net
