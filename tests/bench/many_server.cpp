// SPDX-License-Identifier: Apache-2.0
// A loopback HTTPS server for many concurrent calls (compare_many.sh): a few threads, each with
// its own listener on one port (SO_REUSEPORT), its own epoll set and non-blocking OpenSSL
// connections, so that 10,000 kept connections cost descriptors and buffers, not threads. Every
// request is answered with the small JSON body ["a","b"] after DELAY milliseconds (100 by
// default). The answers wait in a queue per thread behind one timerfd: with one delay for all,
// they fall due in the order they were queued, so the queue is the whole timer wheel.
// HTTP/1.1 with keep-alive; with --h2, HTTP/2 too (ALPN "h2" first, on libnghttp2), advertising
// STREAMS concurrent streams per connection (128 by default, as nginx does).
//
// "GET /stats" is answered at once with {"connections":N,"requests":R}: the connections accepted
// and the requests read since the previous /stats (itself included), so that a client can tell
// how many connections its run opened.
//
// Prints "PORT=...", "URL=https://127.0.0.1:PORT", "CA=..." (the test CA that signed its
// certificate) and "LIMIT=..." (its descriptor limit, raised to the hard limit), then runs until
// its standard input closes or it gets SIGTERM or SIGINT.
//
//   many_server [--delay MS] [--threads N] [--h2] [--streams STREAMS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "test_pki.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBody = R"(["a","b"])";
// A request head larger than this ends its connection: the server's input stays bounded.
constexpr std::size_t kMaxInput = 64 * 1024;

std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop = true;
}

struct Settings {
  std::chrono::milliseconds delay{100};
  int threads = 4;
  bool h2 = false;
  std::uint32_t streams = 128;
};

// What every thread shares.
struct Shared {
  Settings settings;
  SSL_CTX* ctx = nullptr;
  std::string answer;  // the whole HTTP/1.1 answer, built once
  std::atomic<long> connections{0};
  std::atomic<long> requests{0};

  // The counts since the previous call, which restarts them.
  std::string TakeStats() {
    return "{\"connections\":" + std::to_string(connections.exchange(0)) +
           ",\"requests\":" + std::to_string(requests.exchange(0)) + "}";
  }
};

struct Stream {
  std::string path;
  std::string body;
  std::size_t sent = 0;
};

class Worker;

struct Conn {
  int fd = -1;
  std::uint64_t generation = 0;
  Worker* worker = nullptr;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool closed = false;
  bool fatal = false;  // an SSL error: no close_notify may follow
  std::string in;
  std::string out;
  std::size_t out_sent = 0;
  bool waiting = false;      // HTTP/1.1: an answer is due from the timer
  bool close_after = false;  // HTTP/1.1: the request asked for the connection's end
  nghttp2_session* h2 = nullptr;
  std::unordered_map<std::int32_t, Stream> streams;

  ~Conn() {
    if (h2 != nullptr) nghttp2_session_del(h2);
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

struct Due {
  Clock::time_point at;
  int fd;
  std::uint64_t generation;
  std::int32_t stream;  // 0 for HTTP/1.1
};

class Worker {
 public:
  Worker(Shared& shared, int listener) : shared_(shared), listener_(listener) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0) {
      std::perror("epoll_create1/timerfd_create");
      std::exit(1);
    }
    Watch(listener_, EPOLLIN);
    Watch(timer_, EPOLLIN);
  }
  ~Worker() {
    conns_.clear();
    close(timer_);
    close(epoll_);
    close(listener_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run() {
    std::vector<epoll_event> events(512);
    while (!g_stop) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 200);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == listener_) {
          Accept();
        } else if (fd == timer_) {
          Fire();
        } else if (Conn* c = Find(fd)) {
          Advance(*c);
        }
      }
      Reap();
    }
  }

  // Answers `stream` of `c` (HTTP/2).
  void Respond(Conn& c, std::int32_t id) {
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return;  // reset by the client meanwhile
    Stream& s = it->second;
    s.body = s.path == "/stats" ? shared_.TakeStats() : std::string(kBody);
    const std::string length = std::to_string(s.body.size());
    auto header = [](const char* name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.c_str())),
                        std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string ok = "200";
    static const std::string json = "application/json";
    const nghttp2_nv headers[] = {header(":status", ok), header("content-type", json),
                                  header("content-length", length)};
    nghttp2_data_provider data{};
    data.source.ptr = &s;
    data.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* stream = static_cast<Stream*>(source->ptr);
      const std::size_t n = std::min(length, stream->body.size() - stream->sent);
      std::memcpy(buf, stream->body.data() + stream->sent, n);
      stream->sent += n;
      if (stream->sent == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(c.h2, id, headers, 3, &data);
  }

  // A request has been read whole: answers it at once or queues it for the timer.
  void Answer(Conn& c, std::int32_t stream, bool stats) {
    ++shared_.requests;
    if (stats || shared_.settings.delay.count() == 0) {
      if (stream != 0) {
        Respond(c, stream);
      } else {
        c.out = stats ? StatsAnswer() : shared_.answer;
      }
      return;
    }
    if (stream == 0) c.waiting = true;
    due_.push_back({Clock::now() + shared_.settings.delay, c.fd, c.generation, stream});
    if (due_.size() == 1) Arm();
  }

 private:
  void Watch(int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) std::perror("epoll_ctl");
  }

  Conn* Find(int fd) {
    const auto i = static_cast<std::size_t>(fd);
    return i < conns_.size() && conns_[i] && !conns_[i]->closed ? conns_[i].get() : nullptr;
  }

  void Accept() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          static std::atomic<bool> told{false};
          if (!told.exchange(true)) std::perror("many_server: accept");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return;  // EAGAIN: all taken; the listener is level-triggered for the rest
      }
      ++shared_.connections;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->generation = ++generation_;
      c->worker = this;
      c->ssl = SSL_new(shared_.ctx);
      SSL_set_fd(c->ssl, fd);
      SSL_set_accept_state(c->ssl);
      const auto i = static_cast<std::size_t>(fd);
      if (conns_.size() <= i) conns_.resize(i + 1024);
      conns_[i] = std::move(c);
      // Edge-triggered for both directions: each event makes all the progress it can, so the
      // interest never changes with the connection's state.
      Watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    }
  }

  void Arm() {
    const auto at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(due_.front().at.time_since_epoch())
            .count();
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void Fire() {
    std::uint64_t expirations = 0;
    (void)!read(timer_, &expirations, sizeof expirations);
    const auto now = Clock::now();
    while (!due_.empty() && due_.front().at <= now) {
      const Due d = due_.front();
      due_.pop_front();
      Conn* c = Find(d.fd);
      if (c == nullptr || c->generation != d.generation) continue;  // gone meanwhile
      if (d.stream != 0) {
        Respond(*c, d.stream);
      } else {
        c->waiting = false;
        c->out = shared_.answer;
      }
      Advance(*c);
    }
    if (!due_.empty()) Arm();
  }

  std::string StatsAnswer() {
    const std::string body = shared_.TakeStats();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void Close(Conn& c) {
    if (c.closed) return;
    if (c.handshaken && !c.fatal) SSL_shutdown(c.ssl);  // best effort, never waited for
    c.closed = true;
    dead_.push_back(c.fd);
  }

  // Frees the connections closed during the last events: their descriptors stay taken until
  // then, so no new connection can take a number that a queued answer still names.
  void Reap() {
    for (const int fd : dead_) conns_[static_cast<std::size_t>(fd)].reset();
    dead_.clear();
  }

  // Whether the SSL call's result `n` leaves the connection usable (it only has to wait).
  bool Waits(Conn& c, int n) {
    const int e = SSL_get_error(c.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    c.fatal = e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL;
    ERR_clear_error();
    Close(c);
    return false;
  }

  // Everything that the connection's state allows now: the handshake, reading, answering what
  // was read, writing.
  void Advance(Conn& c) {
    if (!c.handshaken) {
      const int r = SSL_do_handshake(c.ssl);
      if (r != 1) {
        Waits(c, r);
        return;
      }
      c.handshaken = true;
      const unsigned char* alpn = nullptr;
      unsigned alpn_length = 0;
      SSL_get0_alpn_selected(c.ssl, &alpn, &alpn_length);
      if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_length) == "h2" &&
          !StartH2(c)) {
        Close(c);
        return;
      }
    }
    char buffer[16 * 1024];
    for (;;) {
      const int n = SSL_read(c.ssl, buffer, sizeof buffer);
      if (n <= 0) {
        if (!Waits(c, n)) return;
        break;
      }
      if (c.h2 != nullptr) {
        if (nghttp2_session_mem_recv(c.h2, reinterpret_cast<std::uint8_t*>(buffer),
                                     static_cast<std::size_t>(n)) < 0) {
          Close(c);
          return;
        }
      } else {
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.in.size() > kMaxInput) {
          Close(c);
          return;
        }
      }
    }
    for (;;) {
      if (c.h2 != nullptr) {
        if (!PumpH2(c)) return;
      } else if (!c.waiting && c.out.empty() && !ParseH1(c)) {
        return;
      }
      if (!Flush(c) || !c.out.empty()) return;
      if (c.h2 != nullptr) {
        if (nghttp2_session_want_read(c.h2) == 0 && nghttp2_session_want_write(c.h2) == 0) {
          Close(c);
        }
        return;
      }
      if (c.waiting) return;
      if (c.close_after) {
        Close(c);
        return;
      }
      if (c.in.empty()) return;  // otherwise a pipelined request waits: go on
    }
  }

  // Writes what waits; false once the connection has closed.
  bool Flush(Conn& c) {
    while (c.out_sent < c.out.size()) {
      const int n =
          SSL_write(c.ssl, c.out.data() + c.out_sent, static_cast<int>(c.out.size() - c.out_sent));
      if (n <= 0) return Waits(c, n);
      c.out_sent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_sent = 0;
    return true;
  }

  // Takes one whole request off the input, if there is one; false when there is none yet or the
  // connection closed.
  bool ParseH1(Conn& c) {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string_view head(c.in.data(), end + 2);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) {
      Close(c);
      return false;
    }
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    c.close_after = line.substr(sp2 + 1) != "HTTP/1.1";
    std::size_t body = 0;
    for (std::size_t at = line_end + 2; at < head.size();) {
      const std::size_t next = head.find("\r\n", at);
      std::string field(head.substr(at, next - at));
      at = next + 2;
      for (char& ch : field) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (field.rfind("content-length:", 0) == 0) {
        body = std::strtoul(field.c_str() + 15, nullptr, 10);
      } else if (field.rfind("connection:", 0) == 0 && field.find("close") != std::string::npos) {
        c.close_after = true;
      }
    }
    if (body > kMaxInput) {
      Close(c);
      return false;
    }
    if (c.in.size() < end + 4 + body) return false;
    const bool stats = target == "/stats";
    c.in.erase(0, end + 4 + body);
    Answer(c, 0, stats);
    return true;
  }

  bool StartH2(Conn& c) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
          if (frame->hd.type == NGHTTP2_HEADERS &&
              std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
            static_cast<Conn*>(user)->streams[frame->hd.stream_id].path.assign(
                reinterpret_cast<const char*>(value), value_length);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto* conn = static_cast<Conn*>(user);
          if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            Stream& s = conn->streams[frame->hd.stream_id];
            conn->worker->Answer(*conn, frame->hd.stream_id, s.path == "/stats");
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          static_cast<Conn*>(user)->streams.erase(id);
          return 0;
        });
    const int made = nghttp2_session_server_new(&c.h2, callbacks, &c);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, shared_.settings.streams}};
    return nghttp2_submit_settings(c.h2, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  // Moves what the HTTP/2 session has to send into the output; false once closed.
  bool PumpH2(Conn& c) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c.h2, &data);
      if (n < 0) {
        Close(c);
        return false;
      }
      if (n == 0) return true;
      c.out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  Shared& shared_;
  int listener_;
  int epoll_ = -1;
  int timer_ = -1;
  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;  // by descriptor
  std::vector<int> dead_;
  std::deque<Due> due_;
};

int Listen(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 65535) != 0) {
    std::perror("many_server: listen");
    std::exit(1);
  }
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* in, unsigned in_length, void* arg) {
  static const unsigned char h2_first[] = "\x02h2\x08http/1.1";
  static const unsigned char h1_only[] = "\x08http/1.1";
  const bool h2 = *static_cast<const bool*>(arg);
  const unsigned char* ours = h2 ? h2_first : h1_only;
  const unsigned ours_length = h2 ? sizeof h2_first - 1 : sizeof h1_only - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, ours, ours_length, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // nothing in common: HTTP/1.1 without ALPN
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

bool ParseArguments(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--h2") {
      s.h2 = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || value < 0 || value > 1'000'000) return false;
    if (arg == "--delay") {
      s.delay = std::chrono::milliseconds(value);
    } else if (arg == "--threads" && value >= 1 && value <= 256) {
      s.threads = static_cast<int>(value);
    } else if (arg == "--streams" && value >= 1) {
      s.streams = static_cast<std::uint32_t>(value);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  if (!ParseArguments(argc, argv, shared.settings)) {
    std::fprintf(stderr, "usage: %s [--delay MS] [--threads N] [--h2] [--streams STREAMS]\n",
                 argv[0]);
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: the read of standard input ends
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const kiv::testing::TestPKI& pki = kiv::testing::TestPKI::Get();
  shared.ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(shared.ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(shared.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                   SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(shared.ctx, pki.server.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(shared.ctx, pki.server.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "many_server: cannot load the test certificate\n");
    return 1;
  }
  SSL_CTX_set_alpn_select_cb(shared.ctx, SelectProtocol, &shared.settings.h2);
  shared.answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);

  std::vector<std::unique_ptr<Worker>> workers;
  const int first = Listen(0);
  const std::uint16_t port = PortOf(first);
  workers.push_back(std::make_unique<Worker>(shared, first));
  for (int i = 1; i < shared.settings.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(shared, Listen(port)));
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
  std::printf("PORT=%u\nURL=https://127.0.0.1:%u\nCA=%s\nLIMIT=%llu\n", port, port,
              pki.ca_file.c_str(), static_cast<unsigned long long>(limit.rlim_cur));
  std::fflush(stdout);
  char buffer[64];
  while (!g_stop && read(0, buffer, sizeof buffer) > 0) {
  }
  g_stop = true;
  for (auto& t : threads) t.join();
  workers.clear();
  SSL_CTX_free(shared.ctx);
  return 0;
}
