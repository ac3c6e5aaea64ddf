// The tests' loopback HTTPS server and CONNECT proxy, on plain sockets and OpenSSL, so that a
// test can see every byte the client sent and misbehave in any way it likes.
#include "tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kiv::testing {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int ListenLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits until `fd` is readable or `stop` is set; false when stopping.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Accepts connections on a loopback socket and runs `serve` for each on a thread of its own.
class Acceptor {
 public:
  explicit Acceptor(std::function<void(int fd, int index)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ListenLoopback(port_);
  }
  // Separate from construction, so that the owner has stored the acceptor before `serve` runs.
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Acceptor() { Stop(); }

  void Stop() {
    if (stop_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    close(listen_fd_);
  }

  int port() const { return port_; }
  const std::atomic<bool>& stopping() const { return stop_; }

 private:
  void Loop() {
    int index = 0;
    while (WaitReadable(listen_fd_, stop_)) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, i = ++index] {
        serve_(fd, i);
        std::lock_guard inner(mu_);
        std::erase(open_fds_, fd);
        close(fd);
      });
    }
  }

  std::function<void(int, int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// Parses a request head (without its final blank line); false when the request line is malformed.
bool ParseHead(const std::string& head, ReceivedRequest& request) {
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

SslCtxPtr NewServerContext(const TlsOptions& options) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) throw std::runtime_error("test server: SSL_CTX_new");
  // Before the certificate is loaded: a weak key is refused at the default level.
  if (options.security_level >= 0) SSL_CTX_set_security_level(ctx.get(), options.security_level);
  if ((options.min_version != 0 &&
       SSL_CTX_set_min_proto_version(ctx.get(), options.min_version) != 1) ||
      (options.max_version != 0 &&
       SSL_CTX_set_max_proto_version(ctx.get(), options.max_version) != 1)) {
    throw std::runtime_error("test server: cannot set the protocol versions");
  }
  if (SSL_CTX_use_certificate_file(ctx.get(), options.certificate.cert_file.c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), options.certificate.key_file.c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("test server: cannot load its certificate");
  }
  return ctx;
}

class TlsConnection final : public ServerExchange {
 public:
  TlsConnection(SSL* ssl, int fd, const std::atomic<bool>& stop)
      : ssl_(ssl), fd_(fd), stop_(stop) {}

  // Reads one request; false at the end of the connection.
  bool ReadRequest(ReceivedRequest& request) {
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    const std::string head = buffer_.substr(0, header_end);
    buffer_.erase(0, header_end + 4);
    if (!ParseHead(head, request)) return false;
    const std::string length = request.Header("Content-Length");
    const std::size_t body_size = length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < body_size) {
      if (!Fill()) return false;
    }
    request.body = buffer_.substr(0, body_size);
    buffer_.erase(0, body_size);
    return true;
  }

  void Send(const Reply& reply) override {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      out += name + ": " + value + "\r\n";
      has_length = has_length || EqualFold(name, "Content-Length");
    }
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n" + reply.body;
    SendRaw(out);
  }

  void SendRaw(const std::string& bytes) override {
    std::size_t sent = 0;
    while (!closed_ && sent < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) {
        closed_ = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  void Close() override { closed_ = true; }

  void Hang() override {
    char byte;
    while (!closed_ && WaitReadable(fd_, stop_)) {
      if (SSL_read(ssl_, &byte, 1) <= 0) break;
    }
    closed_ = true;
  }

  bool closed() const { return closed_; }

 private:
  bool Fill() {
    if (!WaitReadable(fd_, stop_)) return false;
    char chunk[16384];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stop_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace

std::string ReceivedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool ReceivedRequest::HasHeader(const std::string& name) const {
  return HeaderCount(name) > 0;
}

int ReceivedRequest::HeaderCount(const std::string& name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& h) { return EqualFold(h.first, name); }));
}

Reply Reply::Json(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.reason = status == 200 ? "OK" : "Status";
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

struct TlsServer::Impl {
  explicit Impl(const TlsOptions& options) : ctx(NewServerContext(options)) {}
  SslCtxPtr ctx;
  mutable std::mutex mu;
  Handler handler;
  std::vector<ReceivedRequest> requests;
  std::unique_ptr<Acceptor> acceptor;
};

TlsServer::TlsServer(Handler handler, CertificatePair certificate)
    : TlsServer(std::move(handler), TlsOptions{.certificate = std::move(certificate)}) {}

TlsServer::TlsServer(Handler handler, TlsOptions options) : impl_(new Impl(options)) {
  impl_->handler = std::move(handler);
  impl_->acceptor = std::make_unique<Acceptor>([this](int fd, int index) {
    connections_.fetch_add(1);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(impl_->ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;  // a client that refused our certificate
    TlsConnection connection(ssl.get(), fd, impl_->acceptor->stopping());
    ReceivedRequest request;
    while (!connection.closed() && connection.ReadRequest(request)) {
      request.connection = index;
      Handler handler;
      {
        std::lock_guard lock(impl_->mu);
        impl_->requests.push_back(request);
        handler = impl_->handler;
      }
      handler(request, connection);
      request = ReceivedRequest();
    }
    SSL_shutdown(ssl.get());
  });
  port_ = impl_->acceptor->port();
  impl_->acceptor->Start();
}

TlsServer::~TlsServer() {
  impl_->acceptor->Stop();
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

// One side of a proxy's connection: a plain socket, or TLS over it.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd() const { return fd_; }
  // Bytes already decrypted and waiting, which poll() cannot see.
  bool Pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  ssize_t Read(char* buffer, std::size_t size) {
    if (ssl_ == nullptr) return read(fd_, buffer, size);
    return SSL_read(ssl_, buffer, static_cast<int>(size));
  }
  bool Write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n =
          ssl_ == nullptr ? write(fd_, data, size) : SSL_write(ssl_, data, static_cast<int>(size));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

struct ConnectProxy::Impl {
  int target_port = 0;
  ProxyOptions options;
  std::optional<SslCtxPtr> ctx;
  mutable std::mutex mu;
  std::vector<std::string> authorities;
  std::vector<ReceivedRequest> requests;
  std::atomic<int> connections{0};
  std::unique_ptr<Acceptor> acceptor;

  void Serve(int client) {
    connections.fetch_add(1);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
    if (ctx) {
      ssl.reset(SSL_new(ctx->get()));
      SSL_set_fd(ssl.get(), client);
      if (SSL_accept(ssl.get()) != 1) return;  // a client that refused our certificate
    }
    Stream down(client, ssl.get());
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!down.Pending() && !WaitReadable(client, acceptor->stopping())) return;
      const ssize_t n = down.Read(chunk, sizeof chunk);
      if (n <= 0) return;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t head_end = head.find("\r\n\r\n");
    ReceivedRequest request;
    if (!ParseHead(head.substr(0, head_end), request)) return;
    {
      std::lock_guard lock(mu);
      authorities.push_back(request.target);
      requests.push_back(request);
    }
    auto reply = [&down](const std::string& text) { (void)down.Write(text.data(), text.size()); };
    if (request.method != "CONNECT" || options.refuse) {
      reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(upstream);
      reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    reply("HTTP/1.1 200 Connection established\r\n\r\n");
    Stream up(upstream, nullptr);
    const std::string early = head.substr(head_end + 4);
    if (!early.empty()) (void)up.Write(early.data(), early.size());
    Pipe(down, up);
    close(upstream);
    if (ssl) SSL_shutdown(ssl.get());
  }

  void Pipe(Stream& a, Stream& b) {
    char buffer[16384];
    while (!acceptor->stopping().load()) {
      Stream* ready = a.Pending() ? &a : nullptr;
      if (ready == nullptr) {
        pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
        const int r = poll(fds, 2, 50);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
          ready = &a;
        } else if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          ready = &b;
        } else {
          continue;
        }
      }
      Stream& to = ready == &a ? b : a;
      const ssize_t n = ready->Read(buffer, sizeof buffer);
      if (n <= 0 || !to.Write(buffer, static_cast<std::size_t>(n))) return;
    }
  }
};

ConnectProxy::ConnectProxy(int target_port, bool refuse)
    : ConnectProxy(target_port, ProxyOptions{.refuse = refuse, .tls = std::nullopt}) {}

ConnectProxy::ConnectProxy(int target_port, ProxyOptions options) : impl_(new Impl) {
  impl_->target_port = target_port;
  impl_->options = std::move(options);
  if (impl_->options.tls) impl_->ctx = NewServerContext(*impl_->options.tls);
  impl_->acceptor = std::make_unique<Acceptor>([this](int fd, int) { impl_->Serve(fd); });
  impl_->acceptor->Start();
}

ConnectProxy::~ConnectProxy() {
  impl_->acceptor->Stop();
}

std::string ConnectProxy::url() const {
  return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

int ConnectProxy::port() const {
  return impl_->acceptor->port();
}

std::vector<std::string> ConnectProxy::authorities() const {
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

}  // namespace kiv::testing
