// The emulator's sockets: one acceptor thread for both loopback listeners, and a thread per
// connection that serves a CONNECT tunnel or a direct TLS connection with keep-alive.
#include "emulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "new_file.hpp"
#include "tls_identity.hpp"

namespace kiv::emulator {
namespace {

// A connection that stays silent this long is closed.
constexpr int kIdleMillis = 60'000;
// Bound of one blocking socket operation (the TLS handshake, a write).
constexpr int kSocketTimeoutSeconds = 30;

Error SystemError(const std::string& what) {
  return Error::New(what + ": " + std::strerror(errno));
}

Result<int> ListenLoopback(std::uint16_t wanted, std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wanted);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    Error e = SystemError("cannot listen on 127.0.0.1:" + std::to_string(wanted));
    close(fd);
    return e;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string RandomText(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
    return {};
  }
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % 62];
  return bytes;
}

// "host:port" with a port from 1 to 65535; IPv6 hosts in brackets.
bool IsAuthority(std::string_view authority) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return false;
  }
  if (host.starts_with('[')) return host.ends_with(']') && host.size() > 2;
  return host.find(':') == std::string_view::npos;
}

}  // namespace

struct Emulator::Impl {
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Emulator* owner = nullptr;
  TlsIdentity identity;
  int stop_fd = -1;
  int tls_listen = -1;
  int proxy_listen = -1;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> query_seq{0};
  std::atomic<int> connection_seq{0};

  std::mutex mu;  // guards what follows
  std::list<Worker> workers;
  std::vector<int> open_fds;
  std::vector<Exchange> journal;
  std::vector<std::string> tunnels;

  ~Impl() {
    for (int fd : {stop_fd, tls_listen, proxy_listen}) {
      if (fd >= 0) close(fd);
    }
  }

  // Waits until `fd` is readable; false when stopping, idle for too long or failing.
  bool WaitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      const int r = poll(fds, 2, kIdleMillis);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP));
    }
  }

  void Loop() {
    pollfd fds[3] = {{tls_listen, POLLIN, 0}, {proxy_listen, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (!stopping.load()) {
      if (poll(fds, 3, 1000) < 0 && errno != EINTR) break;
      if (fds[2].revents & POLLIN) break;
      Reap();
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) Spawn(fd, /*proxy=*/i == 1);
      }
    }
  }

  // Joins the threads of finished connections.
  void Reap() {
    std::lock_guard lock(mu);
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Spawn(int fd, bool proxy) {
    std::lock_guard lock(mu);
    if (static_cast<int>(open_fds.size()) >= owner->options_.max_connections) {
      close(fd);
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval timeout{kSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    open_fds.push_back(fd);
    Worker& worker = workers.emplace_back();
    worker.thread = std::thread([this, fd, proxy, &worker] {
      // A peer that hangs up makes writes fail with EPIPE instead of killing the process.
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
      if (proxy) {
        ServeProxy(fd);
      } else {
        ServeTls(fd, "");
      }
      LingeringClose(fd);
      {
        std::lock_guard inner(mu);
        std::erase(open_fds, fd);
        close(fd);
      }
      worker.done.store(true);
    });
  }

  // Reads what the peer still sends for a moment before the socket is closed: closing with unread
  // bytes resets the connection, and a reset can destroy the answer before the peer reads it.
  void LingeringClose(int fd) const {
    shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char sink[4096];
    for (std::size_t drained = 0; drained < 256 * 1024;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left)) <= 0 || (fds[1].revents & POLLIN)) return;
      const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) return;
      drained += static_cast<std::size_t>(n);
    }
  }

  static void WritePlain(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads a CONNECT head byte by byte, so that nothing of the TLS stream behind it is consumed.
  void ServeProxy(int fd) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      if (head.size() >= kMaxHeadBytes) {
        WritePlain(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      if (!WaitReadable(fd)) return;
      char c;
      if (recv(fd, &c, 1, 0) != 1) return;
      head += c;
    }
    head.resize(head.size() - 4);
    auto refuse = [fd](int status, std::string_view extra) {
      Response response;
      response.status = status;
      response.close = true;
      if (!extra.empty()) response.headers.emplace_back("Allow", std::string(extra));
      WritePlain(fd, SerializeResponse(response));
    };
    Result<Request> request = ParseRequestHead(head);
    if (!request) {
      const MessageFault* fault = request.error().As<MessageFault>();
      refuse(fault ? fault->status : 400, "");
      return;
    }
    if (request->method != "CONNECT") {
      refuse(405, "CONNECT");
      return;
    }
    if (!IsAuthority(request->target)) {
      refuse(400, "");
      return;
    }
    {
      std::lock_guard lock(mu);
      tunnels.push_back(request->target);
    }
    WritePlain(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    ServeTls(fd, request->target);
  }

  class TlsStream {
   public:
    TlsStream(Impl& impl, SSL* ssl, int fd) : impl_(impl), ssl_(ssl), fd_(fd) {}

    // Reads more bytes into `buffer`; false at the end of the connection.
    bool Fill(std::string& buffer) {
      if (SSL_pending(ssl_) == 0 && !impl_.WaitReadable(fd_)) return false;
      char chunk[16384];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }

    bool Write(std::string_view bytes) {
      while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

   private:
    Impl& impl_;
    SSL* ssl_;
    int fd_;
  };

  std::string NextQueryId() { return "kiv-emulator-" + std::to_string(++query_seq); }

  void Record(Exchange exchange) {
    if (owner->options_.observer) owner->options_.observer(exchange);
    if (!owner->options_.keep_journal) return;
    std::lock_guard lock(mu);
    journal.push_back(std::move(exchange));
  }

  void ServeTls(int fd, const std::string& authority) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(identity.server.get()), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
    owner->tls_connections_.fetch_add(1);
    const int connection = ++connection_seq;
    if (SSL_accept(ssl.get()) != 1) {  // a client that refused the certificate, or no TLS
      ERR_clear_error();
      return;
    }
    TlsStream stream(*this, ssl.get(), fd);
    std::string buffer;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) break;
        if (!stream.Fill(buffer)) return;
      }
      Exchange exchange;
      exchange.connection = connection;
      exchange.authority = authority;
      exchange.query_id = NextQueryId();
      Response response;
      Result<Request> request =
          head_end == std::string::npos
              ? Result<Request>(Error::WithPayload("request head too large", MessageFault{431}))
              : ParseRequestHead(std::string_view(buffer).substr(0, head_end));
      Result<std::size_t> length = request ? BodyLength(*request) : request.error();
      if (!length) {
        const MessageFault* fault = length.error().As<MessageFault>();
        response = ApiErrorResponse(fault ? fault->status : 400, kBadRequest,
                                    length.error().message(), exchange.query_id);
        response.close = true;
        if (request) exchange.request = std::move(*request);
      } else {
        buffer.erase(0, head_end + 4);
        if (*length > buffer.size() && EqualFold(request->Header("Expect"), "100-continue")) {
          stream.Write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        while (buffer.size() < *length) {
          if (!stream.Fill(buffer)) return;
        }
        request->body = buffer.substr(0, *length);
        buffer.erase(0, *length);
        response = owner->provider_.Handle(*request, exchange.query_id);
        response.close = response.close || request->WantsClose();
        exchange.request = std::move(*request);
      }
      exchange.status = response.status;
      // Recorded before the answer leaves, so that a client that has its answer finds it there.
      Record(std::move(exchange));
      if (!stream.Write(SerializeResponse(response)) || response.close) break;
    }
    SSL_shutdown(ssl.get());
  }
};

Emulator::Emulator(Options options)
    : options_(std::move(options)), provider_(options_.provider), impl_(new Impl) {
  impl_->owner = this;
}

Result<std::unique_ptr<Emulator>> Emulator::Start(Options options) {
  Credentials& c = options.provider.credentials;
  for (auto [field, length] : {std::pair{&c.application_key, 16},
                               {&c.application_secret, 32},
                               {&c.consumer_key, 32},
                               {&c.client_id, 20},
                               {&c.client_secret, 32},
                               {&c.access_token, 32}}) {
    if (field->empty()) *field = RandomText(static_cast<std::size_t>(length));
    if (field->empty()) return Error::New("no random bytes for the credentials");
  }
  std::vector<std::string> names = ApiHosts();
  names.insert(names.end(), TokenHosts().begin(), TokenHosts().end());
  Result<TlsIdentity> identity = MakeTlsIdentity(names);
  if (!identity) return identity.error();

  std::unique_ptr<Emulator> emulator(new Emulator(std::move(options)));
  Impl& impl = *emulator->impl_;
  impl.identity = std::move(*identity);

  emulator->ca_file_ = emulator->options_.ca_file;
  if (emulator->ca_file_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-emulator.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return SystemError("cannot make a temporary folder");
    emulator->temp_dir_ = dir;
    emulator->ca_file_ = dir + "/ca.crt";
  }
  Result<FileId> ca = CreateNewFile(emulator->ca_file_, impl.identity.ca_pem, 0644);
  if (!ca) {
    if (!emulator->temp_dir_.empty()) rmdir(emulator->temp_dir_.c_str());
    emulator->ca_file_.clear();
    return ca.error();
  }
  emulator->ca_file_id_ = *ca;

  impl.stop_fd = eventfd(0, EFD_CLOEXEC);
  if (impl.stop_fd < 0) return SystemError("eventfd");
  Result<int> tls = ListenLoopback(emulator->options_.tls_port, emulator->tls_port_);
  if (!tls) return tls.error();
  impl.tls_listen = *tls;
  Result<int> proxy = ListenLoopback(emulator->options_.proxy_port, emulator->proxy_port_);
  if (!proxy) return proxy.error();
  impl.proxy_listen = *proxy;
  impl.acceptor = std::thread([&impl] { impl.Loop(); });
  return emulator;
}

Emulator::~Emulator() {
  Stop();
}

void Emulator::Stop() {
  if (impl_->stopping.exchange(true)) return;
  const std::uint64_t one = 1;
  if (impl_->stop_fd >= 0) (void)!write(impl_->stop_fd, &one, sizeof one);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (int* fd : {&impl_->tls_listen, &impl_->proxy_listen}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  {
    // Wakes every connection blocked in a read or a write.
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open_fds) shutdown(fd, SHUT_RDWR);
  }
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.splice(workers.end(), impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
  if (!ca_file_.empty()) RemoveIfSame(ca_file_, ca_file_id_);
  if (!temp_dir_.empty()) rmdir(temp_dir_.c_str());
}

std::string Emulator::proxy_url() const {
  return "http://127.0.0.1:" + std::to_string(proxy_port_);
}

std::string Emulator::base_url() const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + "/1.0";
}

std::vector<std::pair<std::string, std::string>> Emulator::Environment(AuthMethod method) const {
  const Credentials& c = credentials();
  std::vector<std::pair<std::string, std::string>> env = {
      {"HTTPS_PROXY", proxy_url()},
      {"https_proxy", proxy_url()},
      {"NO_PROXY", ""},
      {"no_proxy", ""},
      {"SSL_CERT_FILE", ca_file_},
  };
  switch (method) {
    case AuthMethod::kSigned:
      env.insert(env.end(), {{"KIV_APPLICATION_KEY", c.application_key},
                             {"KIV_APPLICATION_SECRET", c.application_secret},
                             {"KIV_CONSUMER_KEY", c.consumer_key}});
      break;
    case AuthMethod::kOAuth2:
      env.insert(env.end(),
                 {{"KIV_CLIENT_ID", c.client_id}, {"KIV_CLIENT_SECRET", c.client_secret}});
      break;
    case AuthMethod::kAccessToken:
      env.emplace_back("KIV_ACCESS_TOKEN", c.access_token);
      break;
  }
  return env;
}

std::vector<Exchange> Emulator::exchanges() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

std::vector<Exchange> Emulator::exchanges(std::string_view target) const {
  std::vector<Exchange> matching;
  std::lock_guard lock(impl_->mu);
  for (const Exchange& e : impl_->journal) {
    if (e.request.target == target) matching.push_back(e);
  }
  return matching;
}

std::vector<std::string> Emulator::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

}  // namespace kiv::emulator
