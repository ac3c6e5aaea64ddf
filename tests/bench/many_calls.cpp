// SPDX-License-Identifier: Apache-2.0
// Many concurrent GETs in a fresh process against many_server, made one of these ways:
//   bare-threads-one-store  bare libcurl, a thread and an easy handle per concurrent call, and
//                           one certificate store read once and handed to every connection
//                           (CURLOPT_SSL_CTX_FUNCTION; no CAINFO, no CAPATH)
//   bare-one-multi          bare libcurl, one thread with one multi handle running every
//                           transfer (curl_multi_socket_action on epoll), the same one store
//   bare-multis             the same on several threads with a multi each: one per 1,000
//                           concurrent calls, rounded up, at most 8
//   kiv-sync                one kiv::Client, a thread per concurrent call (GetUnAuth)
//   kiv-async               the same client through CallAPIAsync, where the library has it
//                           ("not built" otherwise)
// Trust comes from SSL_CERT_FILE and SSL_CERT_DIR for all; TLS 1.2 at least, peer and host
// verified. With SECONDS 0 (the default) the run is a burst: CONCURRENCY calls start together,
// each once. Above 0 each call is followed at once by another, for SECONDS once every one has
// ended its first call; the steady figures (calls/s, CPU per call) are those of that window,
// leaving out the opening of the connections (ramp_s). A failed call is not followed by another.
// --h2 makes the peers wait for a multiplexed HTTP/2 connection rather than open another
// (CURLPIPE_MULTIPLEX, CURLOPT_PIPEWAIT), where the server speaks HTTP/2.
//
// Prints one line of JSON: variant, calls, concurrency, failures and the first error, wall and
// CPU seconds (the run's, getrusage of the process, user+sys, leaving out the sampling below),
// peak resident memory, the most threads and descriptors seen while it ran (sampled every few
// milliseconds from /proc/self), and the connections the server accepted (its /stats, which
// restarts its counts: `many_calls stats URL` does that before a run).
//
//   many_calls VARIANT URL CONCURRENCY [SECONDS] [--h2]
//   many_calls stats URL
#include "many_calls.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/kiv.hpp"
#include "one_store.hpp"

namespace kiv::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kMaxRamp{40};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double ProcessCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Entries of a /proc folder, leaving out "." and "..".
int Entries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

CURL* NewEasy(const Shape& shape, const std::string& url, OneStore& store) {
  CURL* easy = curl_easy_init();
  SetUpPeer(easy, url, store);
  if (shape.h2) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  return easy;
}

// The outcome of a finished transfer of `easy`: empty, or what failed.
std::string TransferError(CURL* easy, CURLcode result) {
  long status = 0;
  if (result != CURLE_OK) return curl_easy_strerror(result);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status == 200 ? std::string() : "status " + std::to_string(status);
}

// A thread per concurrent call, each repeating `call(i, error)` while the run goes on.
class ThreadPerCall : public Variant {
 public:
  using Call = std::function<bool(int, std::string&)>;
  ThreadPerCall(const Shape& shape, Tally& tally, Call call) : call_(std::move(call)) {
    tally.active = shape.concurrency;
    threads_.reserve(static_cast<std::size_t>(shape.concurrency));
    for (int i = 0; i < shape.concurrency; ++i) {
      threads_.emplace_back([this, &shape, &tally, i] {
        start_.wait();
        bool first = true;
        bool ok = true;
        do {
          std::string error;
          ok = call_(i, error);
          tally.Record(first, ok, error);
          first = false;
        } while (tally.Next(shape, ok));
        --tally.active;
      });
    }
  }
  void Go() override { start_.count_down(); }
  void Join() override {
    for (auto& t : threads_) t.join();
  }

 private:
  Call call_;
  std::latch start_{1};
  std::vector<std::thread> threads_;
};

class BareThreads : public Variant {
 public:
  BareThreads(const Shape& shape, Tally& tally) : url_(shape.url + shape.path) {
    for (int i = 0; i < shape.concurrency; ++i) easies_.push_back(NewEasy(shape, url_, store_));
    threads_.emplace(shape, tally, [this](int i, std::string& error) {
      CURL* easy = easies_[static_cast<std::size_t>(i)];
      error = TransferError(easy, curl_easy_perform(easy));
      return error.empty();
    });
  }
  ~BareThreads() override {
    for (CURL* easy : easies_) curl_easy_cleanup(easy);
  }
  void Go() override { threads_->Go(); }
  void Join() override { threads_->Join(); }

 private:
  std::string url_;
  OneStore store_;
  std::vector<CURL*> easies_;
  std::optional<ThreadPerCall> threads_;
};

// One multi handle on a thread of its own, its sockets in an epoll set.
class MultiLoop {
 public:
  MultiLoop(const Shape& shape, Tally& tally, OneStore& store, const std::string& url,
            int transfers)
      : shape_(shape), tally_(tally), multi_(curl_multi_init()), epoll_(epoll_create1(0)) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    if (shape.h2) curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    for (int i = 0; i < transfers; ++i) {
      easies_.push_back(NewEasy(shape, url, store));
      curl_easy_setopt(easies_.back(), CURLOPT_PRIVATE, static_cast<void*>(nullptr));
    }
  }
  ~MultiLoop() {
    for (CURL* easy : easies_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
    close(epoll_);
  }
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  void Run() {
    for (CURL* easy : easies_) curl_multi_add_handle(multi_, easy);
    std::size_t finished = 0;
    std::vector<epoll_event> events(1024);
    int running = 0;
    while (finished < easies_.size()) {
      int wait_ms = 100;
      if (deadline_) {
        wait_ms = static_cast<int>(std::max<long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count()));
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      for (int i = 0; i < n; ++i) {
        const epoll_event& e = events[static_cast<std::size_t>(i)];
        const int mask = ((e.events & EPOLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                         ((e.events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                         ((e.events & (EPOLLERR | EPOLLHUP)) != 0 ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi_, e.data.fd, mask, &running);
      }
      if (deadline_ && *deadline_ <= Clock::now()) {
        deadline_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        // A handle's private pointer is null until its first transfer ended.
        char* done_before = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &done_before);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(easy));
        const std::string error = TransferError(easy, message->data.result);
        tally_.Record(done_before == nullptr, error.empty(), error);
        curl_multi_remove_handle(multi_, easy);
        if (tally_.Next(shape_, error.empty())) {
          curl_multi_add_handle(multi_, easy);
        } else {
          ++finished;
        }
      }
    }
  }

 private:
  static int OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    const int epoll = static_cast<MultiLoop*>(self)->epoll_;
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(epoll, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event e{};
    e.events =
        ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0U);
    e.data.fd = socket;
    if (epoll_ctl(epoll, EPOLL_CTL_MOD, socket, &e) != 0 && errno == ENOENT) {
      epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &e);
    }
    return 0;
  }
  static int OnTimer(CURLM*, long timeout_ms, void* self) {
    auto& deadline = static_cast<MultiLoop*>(self)->deadline_;
    if (timeout_ms < 0) {
      deadline.reset();
    } else {
      deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  const Shape& shape_;
  Tally& tally_;
  CURLM* multi_;
  int epoll_;
  std::optional<Clock::time_point> deadline_;
  std::vector<CURL*> easies_;
};

class BareMultis : public Variant {
 public:
  BareMultis(const Shape& shape, Tally& tally, int loops) : url_(shape.url + shape.path) {
    tally.active = loops;
    for (int i = 0; i < loops; ++i) {
      // The calls as evenly over the loops as they go.
      const int transfers = shape.concurrency / loops + (i < shape.concurrency % loops ? 1 : 0);
      loops_.push_back(std::make_unique<MultiLoop>(shape, tally, store_, url_, transfers));
    }
    for (auto& loop : loops_) {
      threads_.emplace_back([this, &loop, &tally] {
        start_.wait();
        loop->Run();
        --tally.active;
      });
    }
  }
  void Go() override { start_.count_down(); }
  void Join() override {
    for (auto& t : threads_) t.join();
  }

 private:
  std::string url_;
  OneStore store_;
  std::vector<std::unique_ptr<MultiLoop>> loops_;
  std::latch start_{1};
  std::vector<std::thread> threads_;
};

class KivSync : public Variant {
 public:
  KivSync(const Shape& shape, Tally& tally, std::unique_ptr<Client> client)
      : client_(std::move(client)) {
    threads_.emplace(shape, tally, [this, &shape](int, std::string& error) {
      std::vector<std::string> names;
      const Error e = client_->GetUnAuth(shape.path, &names);
      if (e) {
        error = e.message();
        return false;
      }
      if (names.size() == 2) return true;
      error = "unexpected answer";
      return false;
    });
  }
  void Go() override { threads_->Go(); }
  void Join() override { threads_->Join(); }

 private:
  std::unique_ptr<Client> client_;
  std::optional<ThreadPerCall> threads_;
};

#ifdef KIV_BENCH_ASYNC
constexpr bool kAsyncBuilt = true;
#else
constexpr bool kAsyncBuilt = false;
#endif

std::unique_ptr<Variant> Make(std::string_view variant, const Shape& shape, Tally& tally) {
  if (variant == "bare-threads-one-store") return std::make_unique<BareThreads>(shape, tally);
  if (variant == "bare-one-multi") return std::make_unique<BareMultis>(shape, tally, 1);
  if (variant == "bare-multis") {
    const int loops = std::clamp((shape.concurrency + 999) / 1000, 1, 8);
    return std::make_unique<BareMultis>(shape, tally, loops);
  }
  if (variant == "kiv-sync") {
    std::unique_ptr<Client> client = NewKivClient(shape);
    return client ? std::make_unique<KivSync>(shape, tally, std::move(client)) : nullptr;
  }
  if (variant == "kiv-async") return MakeKivAsync(shape, tally);
  return nullptr;
}

// GET URL/stats with a plain easy handle (the test CA from SSL_CERT_FILE); its body, or empty.
std::string FetchStats(const std::string& url) {
  std::string body;
  CURL* easy = curl_easy_init();
  const std::string target = url + "/stats";
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  if (const char* file = Env("SSL_CERT_FILE")) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&body));
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION,
      +[](char* data, std::size_t size, std::size_t count, void* out) -> std::size_t {
        auto& b = *static_cast<std::string*>(out);
        if (b.size() < 4096) b.append(data, size * count);
        return size * count;
      });
  if (curl_easy_perform(easy) != CURLE_OK) body.clear();
  curl_easy_cleanup(easy);
  return body;
}

// The connections of the run: those of the stats, leaving out the stats request's own.
long ConnectionsOpened(const std::string& url) {
  const std::string stats = FetchStats(url);
  long connections = -1;
  if (std::sscanf(stats.c_str(), "{\"connections\":%ld", &connections) != 1) return -1;
  return connections - 1;
}

// The most threads and descriptors seen, and what looking cost the calling thread.
struct Peaks {
  int threads = 0;
  int descriptors = 0;
  double cpu = 0;
  void Sample() {
    const double before = ThreadCpu();
    threads = std::max(threads, Entries("/proc/self/task"));
    descriptors = std::max(descriptors, Entries("/proc/self/fd") - 1);  // less the folder's own
    cpu += ThreadCpu() - before;
  }
};

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s VARIANT URL CONCURRENCY [SECONDS] [--h2]\n"
               "       %s stats URL\n"
               "VARIANT: bare-threads-one-store, bare-one-multi, bare-multis, kiv-sync, "
               "kiv-async\n",
               program, program);
  return 2;
}

}  // namespace

std::unique_ptr<Client> NewKivClient(const Shape& shape) {
  // Credentials of some kind are needed to make a client; the calls send none.
  // KIV_BENCH_HOST_CONNECTIONS caps the asynchronous calls' connections to the server.
  HttpClientOptions transport;
  if (const char* cap = Env("KIV_BENCH_HOST_CONNECTIONS")) {
    transport.max_host_connections = std::strtoul(cap, nullptr, 10);
  }
  Result<std::unique_ptr<Client>> client = NewClient(shape.url, "", "", "consumer", transport);
  if (!client) {
    std::fprintf(stderr, "many_calls: %s\n", client.error().message().c_str());
    return nullptr;
  }
  (*client)->AccessToken = "token";
  return std::move(*client);
}

#ifndef KIV_BENCH_ASYNC
// The library has no asynchronous calls yet.
std::unique_ptr<Variant> MakeKivAsync(const Shape&, Tally&) {
  return nullptr;
}
#endif

}  // namespace kiv::bench

int main(int argc, char** argv) {
  using namespace kiv::bench;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Shape shape;
  const auto h2 = std::find(args.begin(), args.end(), "--h2");
  if (h2 != args.end()) {
    shape.h2 = true;
    args.erase(h2);
  }
  if (args.size() == 2 && args[0] == "stats") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::printf("%s\n", FetchStats(std::string(args[1])).c_str());
    return 0;
  }
  if (args.size() < 3 || args.size() > 4) return Usage(argv[0]);
  const std::string variant(args[0]);
  shape.url = args[1];
  shape.path = "/many";
  shape.concurrency = std::atoi(std::string(args[2]).c_str());
  if (args.size() > 3) shape.seconds = std::atof(std::string(args[3]).c_str());
  if (shape.concurrency < 1 || shape.seconds < 0) return Usage(argv[0]);

  // As a service that expects many connections would.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Tally tally;
  std::unique_ptr<Variant> run = Make(variant, shape, tally);
  if (!run) {
    const bool known =
        variant == "kiv-async" || variant.rfind("bare-", 0) == 0 || variant == "kiv-sync";
    if (!known) return Usage(argv[0]);
    const char* why = variant == "kiv-async" && !kAsyncBuilt ? "not built" : "could not start";
    std::printf("{\"variant\":%s,\"error\":\"%s\"}\n", JsonString(variant).c_str(), why);
    return 3;
  }

  const bool sustained = shape.seconds > 0;
  const auto interval = std::chrono::milliseconds(sustained ? 20 : 5);
  Peaks peaks;
  const double cpu_start = ProcessCpu();
  const auto start = Clock::now();
  run->Go();
  // The steady window of a sustained run: its start, and completed calls and CPU at its ends.
  std::optional<std::pair<long, double>> warm;
  std::optional<std::pair<long, double>> end;
  Clock::time_point window_start;
  double ramp = 0;
  double window = 0;
  for (;;) {
    peaks.Sample();
    const auto now = Clock::now();
    // Calls that cannot open their connections (descriptors run out, say) would keep the window
    // from ever starting: after kMaxRamp it starts anyway, and the failures tell.
    if (sustained && !warm && (tally.ramped >= shape.concurrency || now - start >= kMaxRamp)) {
      warm.emplace(tally.completed.load(), ProcessCpu() - peaks.cpu);
      window_start = now;
      ramp = std::chrono::duration<double>(now - start).count();
    }
    if (warm && !end && now - window_start >= std::chrono::duration<double>(shape.seconds)) {
      end.emplace(tally.completed.load(), ProcessCpu() - peaks.cpu);
      window = std::chrono::duration<double>(now - window_start).count();
      tally.stop = true;
    }
    if (tally.active == 0) break;
    std::this_thread::sleep_for(interval);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessCpu() - cpu_start - peaks.cpu;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  run->Join();
  run.reset();

  const long calls = tally.completed;
  double rate = wall > 0 ? static_cast<double>(calls) / wall : 0;
  double cpu_per_call = calls > 0 ? cpu / static_cast<double>(calls) : 0;
  if (warm && end && end->first > warm->first && window > 0) {
    rate = static_cast<double>(end->first - warm->first) / window;
    cpu_per_call = (end->second - warm->second) / static_cast<double>(end->first - warm->first);
  }
  std::printf(
      "{\"variant\":%s,\"http2\":%s,\"calls\":%ld,\"concurrency\":%d,\"seconds\":%g,"
      "\"failures\":%ld,\"first_error\":%s,\"wall_s\":%.4f,\"cpu_s\":%.4f,\"ramp_s\":%.3f,"
      "\"calls_per_s\":%.1f,\"cpu_us_per_call\":%.1f,\"peak_rss_mib\":%.1f,\"threads\":%d,"
      "\"descriptors\":%d,\"connections\":%ld}\n",
      JsonString(variant).c_str(), shape.h2 ? "true" : "false", calls, shape.concurrency,
      shape.seconds, tally.failures.load(), JsonString(tally.first_error()).c_str(), wall, cpu,
      ramp, rate, cpu_per_call * 1e6, static_cast<double>(usage.ru_maxrss) / 1024, peaks.threads,
      peaks.descriptors, ConnectionsOpened(shape.url));
  return tally.failures == 0 ? 0 : 1;
}
