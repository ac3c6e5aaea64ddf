// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/event_loop.hpp"

#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/common/threads.hpp"
#include "kiv/internal/transport/channel_pool.hpp"
#include "kiv/internal/transport/curl_handles.hpp"
#include "kiv/internal/transport/curl_transfer.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/request_head.hpp"

namespace kiv::internal {
namespace {

using Clock = std::chrono::steady_clock;

// The loop whose thread this is, if any.
thread_local const void* current_loop = nullptr;

// A descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The payload of the error of an exchange that its HTTP client's destruction ended.
struct LoopEnded {};

Error LoopEndedError() {
  return Error::WithPayload("the HTTP client was destroyed before the exchange ended", LoopEnded{},
                            ErrCanceled());
}

Error Destroyed(const HttpRequest& request) {
  return Error::Wrap(RequestPrefix(request.method, request.url), LoopEndedError());
}

// Half the process's descriptor limit, so that files, pipes and synchronous calls keep room.
std::size_t DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<std::size_t>(64, static_cast<std::size_t>(limit.rlim_cur / 2));
}

}  // namespace

class EventLoop::Core {
 public:
  explicit Core(std::shared_ptr<const TransportSettings> settings)
      : settings_(std::move(settings)),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Error Open(LoopCaps caps) {
    if (epoll_.get() < 0 || wake_.get() < 0) {
      return Error::New(std::string("cannot make an event loop: ") + std::strerror(errno));
    }
    epoll_event event{.events = EPOLLIN, .data = {.fd = wake_.get()}};
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
      return Error::New(std::string("cannot make an event loop: ") + std::strerror(errno));
    }
    caps_ = caps;
    return OpenMulti();
  }

  // Any thread.
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    // The loop's own thread (a hook starting the next call) finds the task before it waits.
    if (current_loop != this) Wake();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
  }

  void Run();

  std::atomic<std::size_t> load{0};

  // Loop thread only, from here on.
  void Begin(HttpRequest request, AsyncExchangeHooks hooks);
  void ApplyCaps(LoopCaps caps) {
    caps_ = caps;
    SetMultiCaps();
  }

 private:
  struct Call {
    std::uint64_t id = 0;
    std::unique_ptr<Transfer> transfer;
    AsyncExchangeHooks hooks;
    Context::Subscription canceled;
    std::optional<std::multimap<Clock::time_point, std::uint64_t>::iterator> deadline;
  };
  struct Socket {
    bool connection = false;  // made for a connection, not a resolver's own
    bool registered = false;  // in the epoll set
    bool idle = false;        // libcurl does not watch it: kept in the cache, unused
  };

  void Wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }
  Error OpenMulti();
  void SetMultiCaps();
  void Complete(std::uint64_t id, Result<HttpResponse> result);
  // Cuts a call short: with its context's error when the context ended, else with `cause`.
  void CutShort(std::uint64_t id, const Error& cause);
  void Expire(Clock::time_point now);
  void CollectFinished();
  void Watch(curl_socket_t fd, Socket& socket, std::uint32_t events);
  void Unwatch(curl_socket_t fd, Socket& socket);
  void ShutIdle(curl_socket_t fd, Socket& socket);
  int WaitMilliseconds(Clock::time_point now) const;
  void Maintain(Clock::time_point now);
  void EndAll();
  void KeepConnections();

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);
  static void OnOpened(void* self, curl_socket_t fd);
  static void OnConnected(void* self, CURL* easy);
  static void OnResent(void* self);
  void FitStreamsCap();
  void Requeue();
  static int OnClose(void* self, curl_socket_t fd);

  const std::shared_ptr<const TransportSettings> settings_;
  const Descriptor epoll_;
  const Descriptor wake_;

  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  bool stopping_ = false;

  LoopCaps caps_;
  // What the loop's connections speak, and the cap of connections to a host that HTTP/2 asks for
  // (zero: none), applied with the caller's.
  bool protocol_known_ = false;  // a connection of the loop was ready
  bool requeue_ = false;
  bool http2_only_ = false;
  bool http1_seen_ = false;
  std::size_t streams_cap_ = 0;
  Clock::time_point streams_cap_off_until_{};
  bool caps_changed_ = false;
  // Before the multi handle, whose cleanup closes the sockets through OnClose.
  std::unordered_map<curl_socket_t, Socket> sockets_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Call>> calls_;
  bool ended_ = false;  // the loop stopped: exchanges handed over now fail at once
  Error broken_;        // the multi handle could not be made again
  std::multimap<Clock::time_point, std::uint64_t> deadlines_;
  std::uint64_t next_id_ = 1;
  std::optional<Clock::time_point> curl_timer_;
  // Channels, before the multi handle: a handle is cleaned up after the multi handle it served.
  std::shared_ptr<ChannelPool> pool_ = std::make_shared<ChannelPool>(/*own_multis=*/false);
  MultiPtr multi_;
  // The most exchanges at once in the present window of kIdleWindow and the one before, which
  // bounds the connections kept; when the last exchange ended.
  Clock::time_point window_start_{};
  std::size_t peak_ = 0;
  std::size_t previous_peak_ = 0;
  long kept_connections_ = 0;  // what CURLMOPT_MAXCONNECTS says
  Clock::time_point last_activity_{};
};

namespace {
constexpr std::chrono::seconds kIdleWindow{kLoopConnectionIdleSeconds};
// libcurl's own bound of streams on one HTTP/2 connection (CURLMOPT_MAX_CONCURRENT_STREAMS).
constexpr std::size_t kStreamsPerConnection = 100;
}  // namespace

Error EventLoop::Core::OpenMulti() {
  multi_.reset(curl_multi_init());
  if (!multi_) return Error::New("cannot make an event loop: no multi handle");
  CURLM* multi = multi_.get();
  const bool set = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::OnSocket) == CURLM_OK &&
                   curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
                   curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::OnTimer) == CURLM_OK &&
                   curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this) == CURLM_OK &&
                   curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK;
  if (!set) return Error::New("cannot make an event loop: multi handle options refused");
  SetMultiCaps();
  kept_connections_ = 0;
  KeepConnections();
  return {};
}

void EventLoop::Core::SetMultiCaps() {
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(caps_.total));
  std::size_t per_host = caps_.per_host;
  // Until the loop's first connection says what its server speaks, one connection to a host: the
  // calls that come meanwhile wait for it, as CURLOPT_PIPEWAIT has them wait anyway.
  const std::size_t own = !protocol_known_ ? 1 : http2_only_ ? streams_cap_ : 0;
  if (own > 0) per_host = per_host > 0 ? std::min(per_host, own) : own;
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(per_host));
  caps_changed_ = false;
}

// libcurl (7.88) carries up to a connection's stream limit on an HTTP/2 connection and opens a
// new connection for every call beyond it: 1,000 calls at once made 901 connections. Where every
// connection the loop made speaks HTTP/2, a host gets as many connections as its calls fill with
// kStreamsPerConnection streams each, and one more; the calls beyond them wait for a stream.
void EventLoop::Core::FitStreamsCap() {
  if (!http2_only_ || MonotonicNow() < streams_cap_off_until_) return;
  const std::size_t wanted =
      (calls_.size() + kStreamsPerConnection - 1) / kStreamsPerConnection + 1;
  if (wanted <= streams_cap_) return;
  streams_cap_ = wanted;
  caps_changed_ = true;
}

// libcurl looks at a call that waits behind a connection cap again only when another call ends,
// one at a time: after the cap changed, every call that waits for a connection starts over now.
void EventLoop::Core::Requeue() {
  for (const auto& [id, call] : calls_) call->transfer->RestartIfUnconnected();
}

// A connection that ended under its streams (a GOAWAY, a reset) has them go out again, each on a
// fresh connection: the streams cap would queue them behind one another on connections that may
// end the same way, so it is off for a window.
void EventLoop::Core::OnResent(void* self) {
  auto& core = *static_cast<Core*>(self);
  core.streams_cap_off_until_ = MonotonicNow() + kIdleWindow;
  if (core.streams_cap_ == 0) return;
  core.streams_cap_ = 0;
  core.caps_changed_ = true;
  core.requeue_ = true;
}

void EventLoop::Core::OnConnected(void* self, CURL* easy) {
  auto& core = *static_cast<Core*>(self);
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
    SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &protocol, &length);
  }
  const bool http2 = length == 2 && protocol[0] == 'h' && protocol[1] == '2';
  if (!core.protocol_known_) {
    core.protocol_known_ = true;
    core.caps_changed_ = true;
    core.requeue_ = true;  // the calls held back by the first cap go ahead under the new one
  }
  if (http2 && !core.http1_seen_) {
    core.http2_only_ = true;
    core.FitStreamsCap();
  } else if (!http2) {
    // A server of HTTP/1.1 needs a connection per call: no cap but the caller's.
    core.http1_seen_ = true;
    core.http2_only_ = false;
    if (core.streams_cap_ > 0) {
      core.streams_cap_ = 0;
      core.caps_changed_ = true;
      core.requeue_ = true;  // the calls it held back go ahead now
    }
  }
}

void EventLoop::Core::Begin(HttpRequest request, AsyncExchangeHooks hooks) {
  // What Send refuses before any connection is made, refused here the same way.
  const auto refuse = [&](Error cause) {
    --load;
    hooks.done(Error::Wrap(RequestPrefix(request.method, request.url), std::move(cause)));
  };
  if (ended_) return refuse(LoopEndedError());
  if (broken_) return refuse(broken_);
  if (Error e = request.context.Err()) return refuse(std::move(e));
  if (Error e = CheckRequestHead(request)) return refuse(std::move(e));
  std::unique_ptr<Channel> channel = pool_->Take();
  if (!channel) return refuse(Error::New("cannot create a transfer handle"));
  const Clock::time_point now = MonotonicNow();
  std::optional<Clock::time_point> ends = request.context.Deadline();
  if (const auto timeout = request.timeout.value_or(settings_->default_timeout);
      timeout > std::chrono::nanoseconds::zero()) {
    const Clock::time_point limit = now + std::chrono::duration_cast<Clock::duration>(timeout);
    ends = ends ? std::min(*ends, limit) : limit;
  }
  auto call = std::make_unique<Call>();
  call->id = next_id_++;
  const std::uint64_t id = call->id;
  const Context context = request.context;
  call->transfer =
      std::make_unique<Transfer>(pool_, std::move(channel), settings_, std::move(request),
                                 SharedMulti{.multi = multi_.get(),
                                             .call = id,
                                             .data = this,
                                             .opened = &Core::OnOpened,
                                             .connected = &Core::OnConnected,
                                             .resent = &Core::OnResent,
                                             .pipewait = !protocol_known_,
                                             .close = &Core::OnClose});
  call->hooks = std::move(hooks);
  if (ends) call->deadline = deadlines_.emplace(*ends, id);
  Call& placed = *calls_.emplace(id, std::move(call)).first->second;
  if (calls_.size() > peak_) {
    peak_ = calls_.size();
    KeepConnections();
  }
  FitStreamsCap();
  if (caps_changed_) SetMultiCaps();
  if (placed.hooks.started) placed.hooks.started(placed.transfer->request());
  if (Error e = placed.transfer->BeginOnLoop()) {
    Complete(id, std::move(e));
    return;
  }
  // Last: a cancellation from now on finds the call in calls_, or no call at all.
  placed.canceled =
      context.OnCancel([this, id] { Post([this, id] { CutShort(id, ErrCanceled()); }); });
}

void EventLoop::Core::CutShort(std::uint64_t id, const Error& cause) {
  const auto found = calls_.find(id);
  if (found == calls_.end()) return;
  Transfer& transfer = *found->second->transfer;
  const Error ended = transfer.request().context.Err();
  Complete(id, transfer.Cancel(ended ? ended : cause));
}

void EventLoop::Core::Complete(std::uint64_t id, Result<HttpResponse> result) {
  const auto found = calls_.find(id);
  if (found == calls_.end()) return;
  std::unique_ptr<Call> call = std::move(found->second);
  calls_.erase(found);
  if (call->deadline) deadlines_.erase(*call->deadline);
  std::function<void(Result<HttpResponse>)> done = std::move(call->hooks.done);
  // The channel goes back first, so that an exchange the hook starts may take it.
  call.reset();
  last_activity_ = MonotonicNow();
  --load;
  done(std::move(result));
}

void EventLoop::Core::Expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const std::uint64_t id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    calls_.at(id)->deadline.reset();
    CutShort(id, ErrTimeout());
  }
}

void EventLoop::Core::CollectFinished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* data = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
    const CURLcode result = message->data.result;
    Transfer* transfer = data != nullptr ? static_cast<Channel*>(data)->transfer : nullptr;
    if (transfer == nullptr) continue;
    // The message is libcurl's, valid until the next call into the multi handle: read first.
    std::optional<Result<HttpResponse>> outcome = transfer->HopFinished(result);
    if (!outcome) continue;  // a further hop runs
    Complete(transfer->loop_call(), std::move(*outcome));
  }
}

void EventLoop::Core::Watch(curl_socket_t fd, Socket& socket, std::uint32_t events) {
  epoll_event event{.events = events, .data = {.fd = fd}};
  if (epoll_ctl(epoll_.get(), socket.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
    // A descriptor that libcurl closed without us (a resolver's) and then made again.
    epoll_ctl(epoll_.get(), socket.registered ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
  }
  socket.registered = true;
}

void EventLoop::Core::Unwatch(curl_socket_t fd, Socket& socket) {
  if (socket.registered) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  socket.registered = false;
}

// What arrives on a connection that no transfer uses was not asked for: the server closed it (a
// TLS close_notify, a FIN, a reset, an HTTP/2 GOAWAY). Shut down, it reads as dead to libcurl,
// which then closes it instead of writing a request on it.
void EventLoop::Core::ShutIdle(curl_socket_t fd, Socket& socket) {
  Unwatch(fd, socket);
  shutdown(fd, SHUT_RDWR);
}

int EventLoop::Core::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto& core = *static_cast<Core*>(self);
  Socket& socket = core.sockets_[fd];
  if (what == CURL_POLL_REMOVE) {
    if (!socket.connection) {
      core.Unwatch(fd, socket);
      core.sockets_.erase(fd);
      return 0;
    }
    socket.idle = true;
    core.Watch(fd, socket, EPOLLIN | EPOLLRDHUP);
    return 0;
  }
  socket.idle = false;
  std::uint32_t events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EPOLLOUT;
  core.Watch(fd, socket, events);
  return 0;
}

int EventLoop::Core::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto& core = *static_cast<Core*>(self);
  if (timeout_ms < 0) {
    core.curl_timer_.reset();
  } else {
    core.curl_timer_ = MonotonicNow() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void EventLoop::Core::OnOpened(void* self, curl_socket_t fd) {
  auto& core = *static_cast<Core*>(self);
  Socket& socket = core.sockets_[fd];
  socket = Socket{.connection = true, .registered = socket.registered, .idle = false};
}

int EventLoop::Core::OnClose(void* self, curl_socket_t fd) {
  auto& core = *static_cast<Core*>(self);
  if (const auto found = core.sockets_.find(fd); found != core.sockets_.end()) {
    core.Unwatch(fd, found->second);
    core.sockets_.erase(found);
  }
  return close(fd);
}

int EventLoop::Core::WaitMilliseconds(Clock::time_point now) const {
  // A bound of its own, so that a clock that tests drive is read again.
  Clock::time_point wake = now + std::chrono::seconds(1);
  if (curl_timer_) wake = std::min(wake, *curl_timer_);
  if (!deadlines_.empty()) wake = std::min(wake, deadlines_.begin()->first);
  if (wake <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
}

// Gives back what the loop does not use: the connections beyond the most exchanges at once in the
// last one or two windows go as libcurl returns them to its cache, and once nothing ran for a
// whole window every connection goes with the multi handle.
void EventLoop::Core::Maintain(Clock::time_point now) {
  if (now - window_start_ >= kIdleWindow) {
    previous_peak_ = now - window_start_ >= 2 * kIdleWindow ? calls_.size() : peak_;
    peak_ = calls_.size();
    window_start_ = now;
    KeepConnections();
  }
  if (calls_.empty() && now - last_activity_ >= kIdleWindow &&
      std::any_of(sockets_.begin(), sockets_.end(),
                  [](const auto& entry) { return entry.second.connection; })) {
    multi_.reset();  // closes every connection through OnClose
    curl_timer_.reset();
    broken_ = OpenMulti();  // without one, every later exchange fails with its error
  }
}

// libcurl's own bound follows the exchanges added to the handle, and closes connections as they
// finish: the cache keeps as many as the most exchanges at once, recently.
void EventLoop::Core::KeepConnections() {
  const long kept = static_cast<long>(std::max<std::size_t>(1, std::max(peak_, previous_peak_)));
  if (kept == kept_connections_) return;
  kept_connections_ = kept;
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kept);
}

void EventLoop::Core::EndAll() {
  std::vector<std::uint64_t> ids;
  ids.reserve(calls_.size());
  for (const auto& [id, call] : calls_) ids.push_back(id);
  for (const std::uint64_t id : ids) {
    const auto found = calls_.find(id);
    if (found == calls_.end()) continue;
    const Error cause = Destroyed(found->second->transfer->request());
    (void)found->second->transfer->Cancel(cause);  // detached, its connection closed
    Complete(id, cause);
  }
}

void EventLoop::Core::Run() {
  current_loop = this;
  std::array<epoll_event, 256> events{};
  std::vector<std::function<void()>> tasks;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
      stopping = stopping_;
    }
    for (auto& task : tasks) task();
    tasks.clear();
    if (stopping) break;

    Clock::time_point now = MonotonicNow();
    int wait = WaitMilliseconds(now);
    {
      std::lock_guard lock(mu_);
      if (!tasks_.empty()) wait = 0;  // posted from this thread, by the tasks just run
    }
    const int ready =
        epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait);
    int running = 0;
    // Idle connections first, so that none that the server closed is taken by a transfer below.
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (const auto found = sockets_.find(fd); found != sockets_.end() && found->second.idle) {
        ShutIdle(fd, found->second);
      }
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_.get()) {
        std::uint64_t count = 0;
        (void)!read(wake_.get(), &count, sizeof count);
        continue;
      }
      const auto found = sockets_.find(fd);
      if (found == sockets_.end() || !found->second.registered || found->second.idle) continue;
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_.get(), fd, flags, &running);
    }
    now = MonotonicNow();
    if (curl_timer_ && *curl_timer_ <= now) {
      curl_timer_.reset();
      curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    // Not from within libcurl's callbacks, which found what changes them.
    if (caps_changed_) {
      SetMultiCaps();
      if (std::exchange(requeue_, false)) Requeue();
    }
    CollectFinished();
    Expire(MonotonicNow());
    Maintain(MonotonicNow());
  }
  ended_ = true;
  EndAll();
  // Exchanges handed over meanwhile, by a hook too: each still gets its one answer.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& task : tasks) task();
    tasks.clear();
  }
}

Result<std::unique_ptr<EventLoop>> EventLoop::Make(
    std::shared_ptr<const TransportSettings> settings, LoopCaps caps) {
  auto core = std::make_shared<Core>(std::move(settings));
  if (Error e = core->Open(caps)) return e;
  try {
    std::thread thread([core] { core->Run(); });
    return std::unique_ptr<EventLoop>(new EventLoop(std::move(core), std::move(thread)));
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start an event loop: ") + e.what());
  }
}

EventLoop::EventLoop(std::shared_ptr<Core> core, std::thread thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

EventLoop::~EventLoop() {
  core_->Stop();
  JoinUnlessSelf(thread_);  // left to itself, the thread holds the core until it ends
}

void EventLoop::Start(HttpRequest request, AsyncExchangeHooks hooks) {
  ++core_->load;
  Core* core = core_.get();
  core_->Post([core, request = std::move(request), hooks = std::move(hooks)]() mutable {
    core->Begin(std::move(request), std::move(hooks));
  });
}

void EventLoop::SetCaps(LoopCaps caps) {
  Core* core = core_.get();
  core_->Post([core, caps] { core->ApplyCaps(caps); });
}

std::size_t EventLoop::load() const {
  return core_->load.load();
}

bool EventLoop::runs_here() const {
  return current_loop == core_.get();
}

EventLoops::EventLoops(std::shared_ptr<const TransportSettings> settings)
    : settings_(std::move(settings)),
      max_connections_(settings_->max_connections > 0 ? settings_->max_connections
                                                      : DefaultMaxConnections()),
      most_loops_(static_cast<std::size_t>(
          settings_->max_event_loops > 0 ? settings_->max_event_loops : kDefaultMostLoops)) {}

EventLoops::~EventLoops() = default;

LoopCaps EventLoops::ShareOfCaps(std::size_t count) const {
  const auto share = [count](std::size_t cap) {
    return cap == 0 ? 0 : std::max<std::size_t>(1, cap / count);
  };
  return {.total = share(max_connections_), .per_host = share(settings_->max_host_connections)};
}

void EventLoops::SendAsync(HttpRequest request, AsyncExchangeHooks hooks) {
  EventLoop* chosen = nullptr;
  Error failed;
  {
    std::lock_guard lock(mu_);
    // A call that a hook starts (a retry, the next page, the next call of a chain) stays on the
    // loop whose connections are warm for it; any other goes to the least loaded loop.
    for (const auto& loop : loops_) {
      if (loop->runs_here()) {
        chosen = loop.get();
        break;
      }
      if (chosen == nullptr || loop->load() < chosen->load()) chosen = loop.get();
    }
    if (chosen == nullptr || (chosen->load() >= kCallsPerLoop && loops_.size() < most_loops_)) {
      Result<std::unique_ptr<EventLoop>> made =
          EventLoop::Make(settings_, ShareOfCaps(loops_.size() + 1));
      if (made) {
        loops_.push_back(std::move(*made));
        for (std::size_t i = 0; i + 1 < loops_.size(); ++i) {
          loops_[i]->SetCaps(ShareOfCaps(loops_.size()));
        }
        chosen = loops_.back().get();
      } else if (chosen == nullptr) {
        failed = made.error();
      }
    }
  }
  if (failed) {
    hooks.done(Error::Wrap(RequestPrefix(request.method, request.url), std::move(failed)));
    return;
  }
  chosen->Start(std::move(request), std::move(hooks));
}

std::size_t EventLoops::loops() const {
  std::lock_guard lock(mu_);
  return loops_.size();
}

}  // namespace kiv::internal
