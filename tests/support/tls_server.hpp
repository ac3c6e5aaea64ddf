// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tls_context.hpp"
#include "test_pki.hpp"

namespace kiv::net {
class Acceptor;
struct Connection;
class Stream;
}  // namespace kiv::net

namespace kiv::testing {

// A request as the server received it: method, target and headers exactly as sent.
struct ReceivedRequest {
  std::string method;
  std::string target;  // the request target, such as "/1.0/vps/?x=1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as spelled
  std::string body;
  int connection = 0;  // which connection of the server (1, 2, ...) carried it

  // The first value of a header, names compared without regard to case; empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  int HeaderCount(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Reply Json(std::string body, int status = 200);
};

// How the server ends a connection of its own accord.
enum class Hangup {
  kCloseNotify,  // TLS close_notify, then FIN: what nginx does with an idle kept connection
  kFin,          // FIN without close_notify
  kReset,        // RST
};

// The server side of one request: answer it, or misbehave on purpose.
class ServerExchange {
 public:
  virtual ~ServerExchange() = default;
  // Sends a complete answer with a Content-Length header.
  virtual void Send(const Reply& reply) = 0;
  // Sends these bytes as they are.
  virtual void SendRaw(const std::string& bytes) = 0;
  // Closes the connection after whatever was sent.
  virtual void Close() = 0;
  // Blocks until the client hangs up or the server stops; then closes.
  virtual void Hang() = 0;
  // Ends the connection now, in this way, after whatever was sent.
  virtual void HangUp(Hangup how) = 0;
};

using Handler = std::function<void(const ReceivedRequest&, ServerExchange&)>;

// How a TlsServer speaks TLS.
struct TlsOptions {
  CertificatePair certificate = TestPKI::Get().server;
  // OpenSSL protocol versions (TLS1_VERSION ...); 0: OpenSSL's default.
  int min_version = 0;
  int max_version = 0;
  // OpenSSL security level of the server's own context; -1: OpenSSL's default. Old protocol
  // versions and weak keys need 0.
  int security_level = -1;
  // A kept connection on which no request comes for this long is ended. Zero: never.
  std::chrono::milliseconds idle_timeout{0};
  // Above 0: a connection is ended once it has answered this many requests, with no
  // "Connection: close" to say so.
  int answers_per_connection = 0;
  // How the server ends connections for the two settings above.
  Hangup hangup = Hangup::kCloseNotify;
};

// The parts that the servers of the test support share: the TLS context of `options` (throws
// when the certificate cannot be read), and the end of a connection in the way `how` says (the
// socket stays open for its owner to close).
net::SslCtxPtr NewServerContext(const TlsOptions& options);
void EndConnection(net::Stream& stream, Hangup how);
// Listens on a free loopback port for connections that `serve` handles and starts `acceptor`;
// the port. Throws, the message beginning with `what`, when either fails.
std::uint16_t StartServing(net::Acceptor& acceptor,
                           std::function<void(const net::Connection&)> serve, const char* what);
// Waits until `counter` reaches `count`, at most 10 s, then a margin for what was sent last to
// reach the client; false if it did not.
bool AwaitCount(const std::atomic<int>& counter, int count);

// An HTTPS/1.1 server on 127.0.0.1 with real TLS, one thread per connection, keep-alive.
// Records every request and counts connections (also those whose handshake failed). Handlers run
// on connection threads.
class TlsServer {
 public:
  explicit TlsServer(Handler handler, CertificatePair certificate = TestPKI::Get().server);
  TlsServer(Handler handler, TlsOptions options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string url() const;
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_.load(); }
  // Connections that the server ended of its own accord (HangUp, idle_timeout,
  // answers_per_connection), counted once the hangup is on its way.
  int hangups() const { return hangups_.load(); }
  // Waits until hangups() reaches `count`, at most 10 s; false if it did not.
  bool AwaitHangups(int count) const;
  // Replaces the handler for the requests that follow.
  void SetHandler(Handler handler);
  // The next `count` connections are closed as soon as they are accepted, before any TLS: a
  // connection that fails before the client could write its request.
  void DropConnections(int count) { to_drop_.store(count); }

 private:
  struct Impl;
  void Serve(net::Stream& stream, int index);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> to_drop_{0};
  std::atomic<int> hangups_{0};
};

struct ProxyOptions {
  bool refuse = false;  // answer every request with 403
  // Set: an HTTPS proxy, which speaks TLS like this before the CONNECT.
  std::optional<TlsOptions> tls;
  // Above 0: a faulty network. Each piece that a client sends through a tunnel ends that tunnel
  // with a chance of one in this many, either before the piece is passed on or just after (half
  // of the time each), so that a request may or may not have reached the server. Deterministic
  // for each tunnel, by its order of acceptance.
  int cut_one_in = 0;
};

// An HTTP proxy that accepts CONNECT and tunnels every tunnel to `target_port` on 127.0.0.1,
// whatever host was asked for; other requests get 403. Records the authorities asked for and the
// request heads.
class ConnectProxy {
 public:
  explicit ConnectProxy(int target_port, bool refuse = false);
  ConnectProxy(int target_port, ProxyOptions options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT", or "https://..." for an HTTPS proxy.
  std::string url() const;
  int port() const;
  // The request target of every request: "host:port" for a CONNECT.
  std::vector<std::string> authorities() const;
  // Every request as received (method, target and headers; no body).
  std::vector<ReceivedRequest> requests() const;
  // Connections accepted, including those whose TLS handshake failed.
  int connections() const;
  // Tunnels ended by cut_one_in.
  int cuts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::testing
