// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tls_server.hpp"

namespace kiv::testing {

// How an H2Server misbehaves. Streams are counted per connection: 1 is a connection's first.
struct H2Options {
  CertificatePair certificate = TestPKI::Get().server;
  // Above 0: after this many answers on a connection the server sends GOAWAY, with the last of
  // them as the last stream it processed (what nginx does once a kept connection has been idle
  // for its keepalive_timeout, or has served keepalive_requests).
  int goaway_after = 0;
  // Whether the connection is ended (close_notify, then FIN) once that GOAWAY is sent, or left
  // for the client to close.
  bool close_after_goaway = true;
  // Above 0: the stream of this number on connection `on_connection` is reset unprocessed, with
  // RST_STREAM(reset_code): REFUSED_STREAM (7) unless said otherwise.
  int refuse_stream = 0;
  std::uint32_t reset_code = 7;
  // Above 0: when the stream of this number arrives on connection `on_connection`, the server
  // sends a GOAWAY whose last stream is the one before it (or `goaway_last_stream` where that is
  // 0 or above), leaves it unprocessed, and ends the connection.
  int goaway_before_stream = 0;
  std::int32_t goaway_last_stream = -1;
  // Above 0: when the stream of this number arrives on connection `on_connection`, the server
  // ends the connection as `end_how` says, without answering it and without a GOAWAY: a kept
  // connection that died under a request it had read. On connection `end_on_connection` instead
  // where that is above 0.
  int end_at_stream = 0;
  Hangup end_how = Hangup::kCloseNotify;
  int end_on_connection = 0;
  int on_connection = 1;
  // Above 0: connections from this one on are closed as soon as they are accepted, before TLS.
  int drop_from_connection = 0;
};

// An HTTPS server on 127.0.0.1 that speaks HTTP/2 only (ALPN "h2"), on libnghttp2's server side,
// one thread per connection. Answers every request 200 with "[]" (nothing for HEAD). Records what
// it received and, apart, what it carried out (answered).
class H2Server {
 public:
  explicit H2Server(H2Options options = {});
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  // "https://127.0.0.1:PORT"
  std::string url() const;
  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> carried_out() const;
  // Connections accepted, and those that negotiated "h2".
  int connections() const;
  int h2_connections() const;
  // GOAWAY frames sent; waits (at most 10 s) until `count` have gone and reached the client.
  int goaways() const;
  bool AwaitGoaways(int count) const;

  struct Impl;  // the server's own, named here for the callbacks of its connections

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::testing
