// SPDX-License-Identifier: Apache-2.0
// The tests' loopback HTTPS server and CONNECT proxy, on the loopback plumbing the emulator uses
// too, so that a test can see every byte the client sent and misbehave in any way it likes.
#include "tls_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "kiv/http.hpp"
#include "net/acceptor.hpp"
#include "net/certificates.hpp"
#include "net/socket.hpp"
#include "net/stream.hpp"
#include "net/tls_context.hpp"
#include "net/tunnel.hpp"

namespace kiv::testing {
namespace {

// What the proxy reads of a request head before it gives up on it.
constexpr std::size_t kMaxProxyHeadBytes = 64 * 1024;

template <class T>
T Check(Result<T> result, const char* what) {
  // Turns a failed Result into an exception, so a server that cannot be set up fails in its
  // constructor, with `what` naming the part concerned.
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}

// Parses a request head (without its final blank line); false when the request line is malformed.
bool ParseHead(const std::string& head, ReceivedRequest& request) {
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // The target is what lies between the first and the last space. For "GET /a HTTP/1.1" these are
  // at 3 and 6, which gives two characters from 4, "/a". A line with fewer than two spaces is
  // refused below.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    // On the last header line this is npos; the length computed from it is then huge and substr
    // cuts it to the end of the head, after which the loop ends.
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading blanks go. For a value of nothing but blanks the search gives npos, and the
    // whole value is erased.
    value.erase(0, value.find_first_not_of(" \t"));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

// The exchange a handler answers through, one for each connection. Close and HangUp only set state
// here; TlsServer::Serve looks at it once the handler returns and does the actual ending of the
// connection.
class TlsConnection final : public ServerExchange {
 public:
  explicit TlsConnection(net::Stream& stream) : stream_(stream) {}

  // Reads one request; false at the end of the connection.
  bool ReadRequest(ReceivedRequest& request) {
    std::size_t header_end;
    // The buffer is searched before the stream is read, because the previous read may already have
    // brought in the next request, and waiting for more bytes could then block.
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!stream_.ReadSome(buffer_)) return false;
    }
    const std::string head = buffer_.substr(0, header_end);
    buffer_.erase(0, header_end + 4);
    if (!ParseHead(head, request)) return false;
    // Only Content-Length delimits a body; without it the body is empty and whatever follows the
    // head is taken as the next request.
    const std::string length = request.Header("Content-Length");
    const std::size_t body_size = length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < body_size) {
      if (!stream_.ReadSome(buffer_)) return false;
    }
    request.body = buffer_.substr(0, body_size);
    buffer_.erase(0, body_size);
    return true;
  }

  void Send(const Reply& reply) override {
    // Only answers made with Send count towards answers_per_connection; bytes sent with SendRaw do
    // not.
    ++answers_;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      out += name + ": " + value + "\r\n";
      // A length given by the handler stands, in whatever case its name is written, even if it
      // disagrees with the body. That lets a test announce more or fewer bytes than it sends.
      has_length = has_length || EqualFoldASCII(name, "Content-Length");
    }
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n" + reply.body;
    SendRaw(out);
  }

  void SendRaw(const std::string& bytes) override {
    // A failed write marks the connection closed, so later sends do nothing and Serve leaves its
    // loop.
    if (!closed_ && !stream_.Write(bytes)) closed_ = true;
  }

  void Close() override { closed_ = true; }

  // Holds the request without an answer, throwing away what arrives, until the stream yields no
  // more. No hangup is recorded, so Serve does not count this as an ending of the server's own.
  void Hang() override {
    std::string ignored;
    while (!closed_ && stream_.ReadSome(ignored)) ignored.clear();
    closed_ = true;
  }

  void HangUp(Hangup how) override {
    closed_ = true;
    hangup_ = how;
  }

  bool closed() const { return closed_; }
  int answers() const { return answers_; }
  // How the server ends it of its own accord; none when the client ended it, or it failed.
  std::optional<Hangup> hangup() const { return hangup_; }

 private:
  net::Stream& stream_;
  std::string buffer_;
  bool closed_ = false;
  int answers_ = 0;
  std::optional<Hangup> hangup_;
};

}  // namespace

net::SslCtxPtr NewServerContext(const TlsOptions& options) {
  const net::Credential credential =
      Check(net::ReadCredential(options.certificate.cert_file, options.certificate.key_file),
            "test server");
  return Check(net::NewServerContext(credential.cert.get(), credential.key.get(),
                                     {.min_version = options.min_version,
                                      .max_version = options.max_version,
                                      .security_level = options.security_level}),
               "test server");
}

// Polls every millisecond for up to ten seconds and gives false if the count is not reached by
// then. The steady clock keeps the limit unaffected by changes to the system time.
bool AwaitCount(const std::atomic<int>& counter, int count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Loopback delivers at once; this is a margin for a busy machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

// Asks for port 0, so the system picks a free one and servers can run side by side; the port
// picked is returned. Connections may be served as soon as Start succeeds, so the caller must have
// everything `serve` uses ready beforehand.
std::uint16_t StartServing(net::Acceptor& acceptor,
                           std::function<void(const net::Connection&)> serve, const char* what) {
  const std::uint16_t port = Check(acceptor.Listen(0, std::move(serve)), what);
  if (Error e = acceptor.Start()) throw std::runtime_error(std::string(what) + ": " + e.message());
  return port;
}

void EndConnection(net::Stream& stream, Hangup how) {
  switch (how) {
    case Hangup::kCloseNotify:
      stream.ShutdownTls();
      // Shuts down the sending side only, after close_notify has been written: the FIN follows it,
      // and the socket can still receive.
      shutdown(stream.fd(), SHUT_WR);
      break;
    case Hangup::kFin:
      shutdown(stream.fd(), SHUT_WR);
      break;
    case Hangup::kReset: {
      // Dissolving the association of a connected TCP socket aborts the connection with a RST.
      sockaddr unspecified{};
      unspecified.sa_family = AF_UNSPEC;
      (void)connect(stream.fd(), &unspecified, sizeof unspecified);
      break;
    }
  }
}

std::string ReceivedRequest::Header(const std::string& name) const {
  // The first match wins when a header is repeated. An absent header and an empty one both give an
  // empty string; HasHeader tells them apart.
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

bool ReceivedRequest::HasHeader(const std::string& name) const {
  return HeaderCount(name) > 0;
}

int ReceivedRequest::HeaderCount(const std::string& name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualFoldASCII(h.first, name);
  }));
}

Reply Reply::Json(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.reason = status == 200 ? "OK" : "Status";
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

// The mutex guards `handler` and `requests`, which connections and the test both use. The acceptor
// is declared last, so it is built after the context its connections need and destroyed before
// everything else here.
struct TlsServer::Impl {
  explicit Impl(const TlsOptions& options)
      : options(options),
        ctx(NewServerContext(options)),
        acceptor(net::AcceptorOptions{.idle_timeout = options.idle_timeout}) {}
  TlsOptions options;
  net::SslCtxPtr ctx;
  mutable std::mutex mu;
  Handler handler;
  std::vector<ReceivedRequest> requests;
  net::Acceptor acceptor;
};

TlsServer::TlsServer(Handler handler, CertificatePair certificate)
    : TlsServer(std::move(handler), TlsOptions{.certificate = std::move(certificate)}) {}

TlsServer::TlsServer(Handler handler, TlsOptions options) : impl_(new Impl(options)) {
  // The handler is put in place before serving starts, since a connection could arrive at once and
  // call it.
  impl_->handler = std::move(handler);
  port_ = StartServing(
      impl_->acceptor,
      [this](const net::Connection& c) {
        // Counted before anything can fail, so dropped connections and refused handshakes are
        // included.
        connections_.fetch_add(1);
        if (int left = to_drop_.load();
            left > 0 && to_drop_.compare_exchange_strong(left, left - 1)) {
          return;
        }
        net::Stream stream(c.fd, impl_->acceptor);
        if (!stream.AcceptTls(impl_->ctx.get())) return;  // a client that refused our certificate
        Serve(stream, c.index);
      },
      "test server");
}

TlsServer::~TlsServer() {
  // The serving callback uses this object and impl_, so the acceptor is stopped before either is
  // torn down.
  impl_->acceptor.Stop();
}

// Answers requests one after another until the client leaves, a request cannot be read, or the
// handler or the answer limit closes the connection. Then it settles who ended it: an ending by
// the server is carried out as its Hangup says and counted, while any other gets a plain TLS
// shutdown.
void TlsServer::Serve(net::Stream& stream, int index) {
  const TlsOptions& options = impl_->options;
  TlsConnection connection(stream);
  ReceivedRequest request;
  bool idle = true;  // between requests, as far as the server knows
  while (!connection.closed()) {
    idle = true;
    if (!connection.ReadRequest(request)) break;
    idle = false;
    request.connection = index;
    Handler handler;
    {
      // The lock covers only recording the request and copying the handler. The handler runs
      // outside it, so it may itself call requests() or SetHandler, and a slow one does not hold
      // up other connections. A new handler takes effect from the next request read.
      std::lock_guard lock(impl_->mu);
      impl_->requests.push_back(request);
      handler = impl_->handler;
    }
    handler(request, connection);
    // ParseHead appends to the headers, so without a fresh object those of earlier requests would
    // pile up in later ones.
    request = ReceivedRequest();
    // With a limit of 2, the connection is hung up after the second answer. A connection the
    // handler has already closed keeps the ending it chose.
    if (options.answers_per_connection > 0 &&
        connection.answers() >= options.answers_per_connection && !connection.closed()) {
      connection.HangUp(options.hangup);
    }
  }
  std::optional<Hangup> how = connection.hangup();
  // Silent for the idle time: the acceptor's wait gave up, the client did not hang up.
  if (!how && idle && options.idle_timeout.count() > 0 && !impl_->acceptor.stopping() &&
      !stream.WaitReadable()) {
    how = options.hangup;
  }
  if (!how) {
    stream.ShutdownTls();
    return;
  }
  EndConnection(stream, *how);
  // Counted after the ending has been carried out, so AwaitHangups cannot return before the server
  // has done its part.
  hangups_.fetch_add(1);
}

bool TlsServer::AwaitHangups(int count) const {
  return AwaitCount(hangups_, count);
}

std::string TlsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> TlsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void TlsServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

// Options, target port and context are set before serving starts and are then only read, so they
// need no lock. The mutex guards the two records, and the counters are atomic.
struct ConnectProxy::Impl {
  std::uint16_t target_port = 0;
  std::uint16_t port = 0;
  ProxyOptions options;
  net::SslCtxPtr ctx;  // set for an HTTPS proxy
  mutable std::mutex mu;
  std::vector<std::string> authorities;
  std::vector<ReceivedRequest> requests;
  std::atomic<int> connections{0};
  std::atomic<int> cuts{0};
  net::Acceptor acceptor;

  void Serve(const net::Connection& c) {
    connections.fetch_add(1);
    net::Stream down(c.fd, acceptor);
    if (ctx && !down.AcceptTls(ctx.get())) return;  // a client that refused our certificate
    std::string head;
    ReceivedRequest request;
    if (net::ReadHead(down, kMaxProxyHeadBytes, head) != net::HeadRead::kComplete ||
        !ParseHead(head, request)) {
      return;
    }
    {
      std::lock_guard lock(mu);
      // Recorded before the method and `refuse` are looked at, so refused requests show up in both
      // lists too.
      authorities.push_back(request.target);
      requests.push_back(request);
    }
    if (request.method != "CONNECT" || options.refuse) {
      down.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // The tunnel leads to the target port on loopback whatever host the client named, which lets a
    // test use public host names without leaving the machine.
    Result<net::UniqueFd> upstream = net::Connect("127.0.0.1", target_port);
    if (!upstream) {
      down.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    down.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    // `upstream` keeps ownership of the descriptor and is declared first, so it outlives the
    // stream that uses it.
    net::Stream up(upstream->get(), acceptor);
    std::function<net::Cut(std::string_view)> cut;
    if (options.cut_one_in > 0) {
      // Seeding with the connection's index makes the draws repeatable for that connection. With
      // cut_one_in at 4, a draw divisible by 4 cuts; at 1, each call does. A second draw picks
      // whether the cut comes before or after forwarding. The lambda is mutable because the
      // generator's state must advance between calls.
      cut = [this,
             random = std::minstd_rand(static_cast<unsigned>(c.index))](std::string_view) mutable {
        if (random() % static_cast<unsigned>(options.cut_one_in) != 0) return net::Cut::kNone;
        cuts.fetch_add(1);
        return random() % 2 == 0 ? net::Cut::kBeforeForwarding : net::Cut::kAfterForwarding;
      };
    }
    net::Relay(down, up, acceptor, cut);
    down.ShutdownTls();
  }
};

ConnectProxy::ConnectProxy(int target_port, bool refuse)
    : ConnectProxy(target_port, ProxyOptions{.refuse = refuse, .tls = std::nullopt}) {}

ConnectProxy::ConnectProxy(int target_port, ProxyOptions options) : impl_(new Impl) {
  impl_->target_port = static_cast<std::uint16_t>(target_port);
  impl_->options = std::move(options);
  // A context exists only when TLS options were given; its presence also decides the handshake in
  // Serve and the scheme in url().
  if (impl_->options.tls) impl_->ctx = NewServerContext(*impl_->options.tls);
  impl_->port = StartServing(
      impl_->acceptor, [impl = impl_.get()](const net::Connection& c) { impl->Serve(c); },
      "test proxy");
}

ConnectProxy::~ConnectProxy() {
  impl_->acceptor.Stop();
}

std::string ConnectProxy::url() const {
  return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

int ConnectProxy::port() const {
  return impl_->port;
}

std::vector<std::string> ConnectProxy::authorities() const {
  // Returns a copy made under the lock, so the caller can examine it while connections go on
  // adding entries.
  std::lock_guard lock(impl_->mu);
  return impl_->authorities;
}

std::vector<ReceivedRequest> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int ConnectProxy::connections() const {
  return impl_->connections.load();
}

int ConnectProxy::cuts() const {
  return impl_->cuts.load();
}

}  // namespace kiv::testing
