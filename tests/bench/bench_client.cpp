// SPDX-License-Identifier: Apache-2.0
// Library costs without the network (request building and signing, loading a configuration),
// calls of one shared client against a loopback server, and the memory of large answers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "client_access.hpp"
#include "h2_server.hpp"
#include "inifile/loader.hpp"
#include "kiv/internal/transport/curl_transfer.hpp"
#include "kiv/kiv.hpp"
#include "kiv/mask.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

// Heap bytes live on this thread through operator new, and their peak, while counting is on.
// Frees of blocks made before the count began lower it too, so the peak is relative to the start.
thread_local bool counting_heap = false;
thread_local std::int64_t heap_live = 0;
thread_local std::int64_t heap_peak = 0;

void* CountedNew(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting_heap) {
    heap_live += static_cast<std::int64_t>(malloc_usable_size(p));
    heap_peak = std::max(heap_peak, heap_live);
  }
  return p;
}

void CountedDelete(void* p) noexcept {
  if (p == nullptr) return;
  if (counting_heap) heap_live -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return CountedNew(size);
}
void* operator new[](std::size_t size) {
  return CountedNew(size);
}
void operator delete(void* p) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p) noexcept {
  CountedDelete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  CountedDelete(p);
}

namespace {

using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;

void BM_BuildAndSignRequest(benchmark::State& state) {
  auto client = kiv::NewClient("kiv-eu", "7kbG7Bk7S9Nt7ZSV", "EgWIz07P0HYwtQDs6Xy1YTRUUjX",
                               "MtSwSrPpNjqfVSmJhLbPyr2i45lSwPU1");
  kiv::ClientAccess::setTimeDelta(**client, 1'500'000'000);
  const kiv::JSON body = {{"displayName", "my server"}, {"monitoring", true}};
  for (auto _ : state) {
    auto request = (*client)->NewRequest("PUT", "/vps/vps-1.kiv.example", body, true);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_BuildAndSignRequest);

// Redaction of a URL a server chose: a plain one, and a redirect's target of 64 KiB whose path
// repeats URL after URL with a password each, which a redaction rereading the rest of the text
// for each of them takes seconds over.
void BM_RedactURL(benchmark::State& state) {
  std::string url = "https://user:secret@eu.api.kivcloud.com/1.0/servers?page=2";
  if (state.range(0) != 0) {
    url = "https://eu.api.kivcloud.com/";
    while (url.size() < std::size_t{64} << 10) url += "a://u:p@";
  }
  for (auto _ : state) benchmark::DoNotOptimize(kiv::RedactURL(url));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_RedactURL)->ArgName("hostile_64KiB")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LoadSmallConfiguration(benchmark::State& state) {
  const kiv::testing::TempDir dir;
  const std::string path = dir.Write("kiv.conf",
                                     "# Kiv API credentials\n[default]\nendpoint = kiv-eu\n\n"
                                     "[kiv-eu]\napplication_key = 7kbG7Bk7S9Nt7ZSV\n"
                                     "application_secret = `EgWIz07P0HYwtQDs#6Xy1YTRUUjX`\n"
                                     "consumer_key = MtSwSrPpNjqfVSmJhLbPyr2i45lSwPU1 ; mine\n");
  const std::vector<std::string> paths = {"/nonexistent/kiv.conf", path, "./nonexistent.conf"};
  for (auto _ : state) {
    auto document = kiv::inifile::loadConfigFiles(paths);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_LoadSmallConfiguration);

// With KIV_BENCH_SERVER_CPUS set (a list such as "8-11,14"), the threads of a server made while
// one of these lives run on those cores only: the server's threads inherit the mask of the
// thread that makes them, and the benchmark's threads keep the process's (`taskset -c`), so that
// calls and server do not compete for cores.
class ServerCpus {
 public:
  ServerCpus() {
    const char* list = std::getenv("KIV_BENCH_SERVER_CPUS");
    if (list == nullptr || *list == '\0' || sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
      return;
    }
    cpu_set_t server;
    CPU_ZERO(&server);
    for (const char* p = list;;) {
      char* end = nullptr;
      const long first = std::strtol(p, &end, 10);
      if (end == p) break;  // not a list: no more of it
      long last = first;
      if (*end == '-') last = std::strtol(end + 1, &end, 10);
      for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &server);
      if (*end != ',') break;
      p = end + 1;
    }
    pinned_ = sched_setaffinity(0, sizeof server, &server) == 0;
  }
  ServerCpus(const ServerCpus&) = delete;
  ServerCpus& operator=(const ServerCpus&) = delete;
  ~ServerCpus() { Restore(); }
  // The calling thread takes the process's cores again.
  void Restore() {
    if (pinned_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
    pinned_ = false;
  }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// One client shared by every benchmark thread, with fixed credentials.
class SharedClient {
 public:
  SharedClient()
      : server_([](const ReceivedRequest& r, ServerExchange& x) {
          x.Send(Reply::Json("[\"" + r.target + "\"]"));
        }) {
    server_cpus_.Restore();
    setenv("SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file.c_str(), 1);
    auto made = kiv::NewClient(server_.url() + "/1.0", "", "", "consumer");
    client_ = std::move(made).value();
    client_->AccessToken = "bench-token";
    // One connection made before the timed calls, so that instruction counts of one thread
    // leave the handshake out.
    (void)client_->Get("/vps/", nullptr);
  }
  kiv::Client& client() { return *client_; }
  int connections() const { return server_.connections(); }
  std::string url() const { return server_.url(); }

 private:
  ServerCpus server_cpus_;  // before the server
  TlsServer server_;
  std::unique_ptr<kiv::Client> client_;
};

SharedClient* shared = nullptr;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One call of the shared client, out of line so that callgrind can count its instructions alone
// (--toggle-collect='*KivCall*').
[[gnu::noinline]] kiv::Error KivCall(kiv::Client& client, bool post,
                                     std::vector<std::string>& names) {
  static const kiv::JSON creation = {{"name", "web-1"}};
  return post ? client.CallAPI("POST", "/vps/", creation, &names, true)
              : client.Get("/vps/", &names);
}

// The CPU column is the whole process's (the in-process server's threads included);
// client_cpu_us is what the calling threads spent per call, libcurl and TLS included. A POST
// carries a small JSON body, as a creation does, on the same kept connections as a GET.
void SharedClientCalls(benchmark::State& state, const char* method) {
  if (state.thread_index() == 0) shared = new SharedClient();  // one per thread count
  const bool post = std::string_view(method) == "POST";
  // Google Benchmark starts the timed loop of all threads together, after this setup.
  const double cpu_start = ThreadCpuSeconds();
  for (auto _ : state) {
    std::vector<std::string> names;
    if (kiv::Error e = KivCall(shared->client(), post, names)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
  const double cpu = ThreadCpuSeconds() - cpu_start;
  state.SetItemsProcessed(state.iterations());
  // Summed over the threads, then divided by every thread's iterations: per call.
  state.counters["client_cpu_us"] =
      benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) {
    state.counters["connections"] = shared->connections();
  }
}
void AtThreadCounts(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
}
BENCHMARK_CAPTURE(SharedClientCalls, GET, "GET")->Apply(AtThreadCounts);
BENCHMARK_CAPTURE(SharedClientCalls, POST, "POST")->Apply(AtThreadCounts);

// The peer: what a bare libcurl program does for the same GET, with one easy handle per thread
// kept for the whole run (so its connection stays open), the same headers, verification,
// TLS floor and compression offer, and the answer decoded by the JSON library into the same
// list. Its options are set once; only the transfer and the decoding are per call.
class BareCaller {
 public:
  explicit BareCaller(const std::string& url) : easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    headers_ = curl_slist_append(headers_, "Authorization: Bearer bench-token");
    headers_ = curl_slist_append(headers_, "Content-Type:");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, std::string(kiv::kUserAgentProduct).c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, kiv::testing::TestPKI::Get().ca_file.c_str());
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &BareCaller::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(&body_));
  }
  ~BareCaller() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  BareCaller(const BareCaller&) = delete;
  BareCaller& operator=(const BareCaller&) = delete;

  // Makes the connection, outside the counted calls.
  void Warm() { curl_easy_perform(easy_); }

  // Out of line for callgrind, like KivCall.
  [[gnu::noinline]] bool BareCall(std::vector<std::string>& names) {
    body_.clear();
    if (curl_easy_perform(easy_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return false;
    const nlohmann::json parsed = nlohmann::json::parse(body_, nullptr, false);
    if (!parsed.is_array()) return false;
    names = parsed.get<std::vector<std::string>>();
    return true;
  }

 private:
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

void BareLibcurlCalls(benchmark::State& state) {
  if (state.thread_index() == 0) shared = new SharedClient();  // the same server as the client's
  BareCaller caller(shared->url() + "/1.0/vps/");
  caller.Warm();
  const double cpu_start = ThreadCpuSeconds();
  for (auto _ : state) {
    std::vector<std::string> names;
    if (!caller.BareCall(names)) {
      state.SkipWithError("the bare call failed");
      break;
    }
  }
  const double cpu = ThreadCpuSeconds() - cpu_start;
  state.SetItemsProcessed(state.iterations());
  state.counters["client_cpu_us"] =
      benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BareLibcurlCalls)->Apply(AtThreadCounts);

// Calls over HTTP/2 on a kept connection. A POST's hop asks for libcurl's trace, to see a GOAWAY
// that leaves its stream unprocessed; a GET's does not.
void Http2ClientCalls(benchmark::State& state, const char* method) {
  setenv("SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file.c_str(), 1);
  const kiv::testing::H2Server server;
  auto client = std::move(kiv::NewClient(server.url() + "/1.0", "", "", "consumer")).value();
  client->AccessToken = "bench-token";
  (void)client->Get("/vps/", nullptr);
  const double cpu_start = ThreadCpuSeconds();
  const bool post = std::string_view(method) == "POST";
  for (auto _ : state) {
    std::vector<std::string> names;
    if (kiv::Error e = KivCall(*client, post, names)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
  state.counters["client_cpu_us"] = benchmark::Counter((ThreadCpuSeconds() - cpu_start) * 1e6,
                                                       benchmark::Counter::kAvgIterations);
  state.counters["connections"] = server.connections();
}
BENCHMARK_CAPTURE(Http2ClientCalls, GET, "GET")->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(Http2ClientCalls, POST, "POST")->UseRealTime()->MinTime(1.0);

// What looking at a kept connection before it carries a request costs a call: one poll() of its
// socket, a TCP connection on loopback with nothing waiting (the check that finds a closed
// connection costs the same).
void KeptConnectionCheck(benchmark::State& state) {
  const kiv::testing::TlsServer server([](const ReceivedRequest&, ServerExchange&) {});
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  kiv::internal::Channel channel;
  channel.sockets.push_back(fd);
  for (auto _ : state) benchmark::DoNotOptimize(channel.KeptConnectionFinished());
  channel.sockets.clear();
  close(fd);
}
BENCHMARK(KeptConnectionCheck);

// `count` names such as "vps-12.kiv.example", as one JSON array.
std::string NameList(std::int64_t count) {
  std::string body = "[";
  for (std::int64_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += "\"vps-" + std::to_string(i) + ".kiv.example\"";
  }
  body += ']';
  return body;
}

// How a large answer is taken in.
enum class Intake {
  kViews,     // Client::Get into a kiv::TextListView
  kWhole,     // Client::Get without destination: the body read whole, not decoded
  kReadLoop,  // Client::Do, then Read into one std::string sized from Content-Length
};

// A listing of state.range(0) names from a loopback server, taken in as `intake` says.
// peak_heap is the most that the calling thread held through operator new during a call (the
// body, the decoded views; not libcurl's and OpenSSL's own buffers, nor the server's copies),
// peak_per_body_byte its ratio to the body's size.
void LargeAnswer(benchmark::State& state, Intake intake) {
  const std::int64_t count = state.range(0);
  const std::string body = NameList(count);
  TlsServer server(
      [&body](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json(body)); });
  setenv("SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file.c_str(), 1);
  auto client = std::move(kiv::NewClient(server.url() + "/1.0", "", "", "consumer")).value();
  client->AccessToken = "bench-token";
  std::size_t seen = 0;
  kiv::TextListView names{[&seen](const kiv::TextList& texts) {
    seen = texts.size();
    return kiv::Error();
  }};
  auto call = [&]() -> kiv::Error {
    switch (intake) {
      case Intake::kViews:
        if (kiv::Error e = client->Get("/vps/", &names)) return e;
        if (seen != static_cast<std::size_t>(count)) return kiv::Error::New("names missing");
        return {};
      case Intake::kWhole:
        return client->Get("/vps/", nullptr);
      case Intake::kReadLoop: {
        auto request = client->NewRequest("GET", "/vps/", nullptr, true);
        if (!request) return request.error();
        auto response = client->Do(std::move(*request));
        if (!response) return response.error();
        // Sized from Content-Length like the library's own ReadAll, read into its spare room.
        const std::string length = response->headers.Get("Content-Length");
        std::string data(length.empty() ? 64 * 1024 : std::stoull(length) + 1, '\0');
        std::size_t filled = 0;
        for (;;) {
          if (filled == data.size()) data.resize(2 * filled);
          auto n = response->body->Read(data.data() + filled, data.size() - filled);
          if (!n) return n.error();
          if (*n == 0) break;
          filled += *n;
        }
        data.resize(filled);
        if (data.size() != body.size()) return kiv::Error::New("body cut short");
        return {};
      }
    }
    return {};
  };
  std::int64_t peak = 0;
  for (auto _ : state) {
    heap_live = 0;
    heap_peak = 0;
    counting_heap = true;
    const kiv::Error e = call();
    counting_heap = false;
    if (e) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    peak = std::max(peak, heap_peak);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["peak_per_body_byte"] =
      static_cast<double>(peak) / static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(LargeAnswer, views, Intake::kViews)
    ->RangeMultiplier(10)
    ->Range(10, 1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(LargeAnswer, whole, Intake::kWhole)
    ->RangeMultiplier(10)
    ->Range(10, 1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(LargeAnswer, read_loop, Intake::kReadLoop)
    ->RangeMultiplier(10)
    ->Range(10, 1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
