// SPDX-License-Identifier: Apache-2.0
// The built-in client's asynchronous exchanges, on its event loops, against real loopback servers:
// many at once on shared connections, HTTP/2 streams on one connection, the kept-connection
// rules, the bounds of time and of connections, and the end of the client with exchanges in
// flight.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "case_name.hpp"
#include "h2_server.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/transport/async_sender.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::H2Server;
using kiv::testing::Hangup;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsOptions;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The answers of exchanges started at once, gathered as they come, on whichever thread.
class Outcomes {
 public:
  kiv::internal::AsyncExchangeHooks Hooks() {
    {
      std::lock_guard lock(mu_);
      ++expected_;
    }
    return {.started =
                [this](const kiv::HttpRequest&) {
                  std::lock_guard lock(mu_);
                  ++started_;
                },
            .done =
                [this](kiv::Result<kiv::HttpResponse> result) {
                  std::lock_guard lock(mu_);
                  Outcome outcome;
                  if (result) {
                    outcome.status = result->status_code;
                    auto body = result->body->ReadAll();
                    outcome.body = body ? *body : "unreadable";
                  } else {
                    outcome.error = result.error();
                  }
                  outcomes_.push_back(std::move(outcome));
                  done_.notify_all();
                }};
  }

  struct Outcome {
    int status = 0;
    std::string body;
    kiv::Error error;
  };

  // Waits for every exchange's answer, at most 20 s.
  std::vector<Outcome> Await() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(done_.wait_for(lock, 20s, [this] { return outcomes_.size() >= expected_; }))
        << outcomes_.size() << " of " << expected_ << " answered";
    return outcomes_;
  }
  std::size_t answered() {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::size_t expected_ = 0;
  int started_ = 0;
  std::vector<Outcome> outcomes_;
};

kiv::HttpRequest Request(const std::string& url, std::string method = "GET",
                         std::string body = {}) {
  auto request = kiv::NewHttpRequest(method, url, std::move(body));
  EXPECT_TRUE(request.ok()) << request.error().message();
  return std::move(*request);
}

kiv::internal::AsyncSender& SenderOf(const std::shared_ptr<kiv::HttpClient>& http) {
  kiv::internal::AsyncSender* sender = kiv::internal::AsyncSenderOf(*http);
  EXPECT_NE(sender, nullptr);
  return *sender;
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count - 3;  // ".", ".." and the folder's own
}

// A server whose answers wait until released, so that exchanges are all in flight at once.
class GateServer {
 public:
  explicit GateServer(std::chrono::milliseconds delay = 0ms)
      : server_([this, delay](const ReceivedRequest& r, ServerExchange& x) {
          {
            std::unique_lock lock(mu_);
            ++waiting_;
            arrived_.notify_all();
            open_.wait(lock, [this] { return opened_; });
          }
          std::this_thread::sleep_for(delay);
          x.Send(Reply::Json("[\"" + r.target + "\"]"));
        }) {}
  ~GateServer() { Open(); }

  void Open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    open_.notify_all();
  }
  bool AwaitWaiting(int count) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }
  TlsServer& server() { return server_; }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::condition_variable open_;
  int waiting_ = 0;
  bool opened_ = false;
  TlsServer server_;
};

TEST(EventLoopTest, ManyExchangesAtOnceShareOneLoopAndOneDescriptorEach) {
  GateServer gate;
  auto http = kiv::NewHttpClient();
  auto& sender = SenderOf(http);
  const int before = OpenDescriptors();
  constexpr int kCalls = 64;
  Outcomes outcomes;
  for (int i = 0; i < kCalls; ++i) {
    sender.SendAsync(Request(gate.server().url() + "/call/" + std::to_string(i)), outcomes.Hooks());
  }
  ASSERT_TRUE(gate.AwaitWaiting(kCalls));
  // Every exchange holds its connection now. The server's own sockets (two threads' worth each)
  // are in this process too: one descriptor per connection on either side, and the loop's few.
  const int held = OpenDescriptors() - before;
  EXPECT_LE(held, 2 * kCalls + 4) << "descriptors held by " << kCalls << " exchanges";
  gate.Open();
  const auto answers = outcomes.Await();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  std::multiset<std::string> bodies;
  for (const auto& a : answers) {
    EXPECT_TRUE(a.error.ok()) << a.error.message();
    EXPECT_EQ(a.status, 200);
    bodies.insert(a.body);
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(bodies.count("[\"/call/" + std::to_string(i) + "\"]"), 1u) << i;
  }
  EXPECT_EQ(outcomes.started(), kCalls);
  EXPECT_EQ(gate.server().connections(), kCalls);

  // The connections are kept and serve the next burst.
  Outcomes again;
  for (int i = 0; i < kCalls; ++i) {
    sender.SendAsync(Request(gate.server().url() + "/again"), again.Hooks());
  }
  for (const auto& a : again.Await()) EXPECT_TRUE(a.error.ok()) << a.error.message();
  EXPECT_EQ(gate.server().connections(), kCalls);
}

TEST(EventLoopTest, ConcurrentExchangesWithAnHttp2ServerShareOneConnection) {
  H2Server server;
  auto http = kiv::NewHttpClient();
  Outcomes outcomes;
  for (int i = 0; i < 40; ++i) {
    SenderOf(http).SendAsync(Request(server.url() + "/s/" + std::to_string(i)), outcomes.Hooks());
  }
  for (const auto& a : outcomes.Await()) {
    EXPECT_TRUE(a.error.ok()) << a.error.message();
    EXPECT_EQ(a.body, "[]");
  }
  EXPECT_EQ(server.requests().size(), 40u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.h2_connections(), 1);
}

// Beyond one connection's streams: libcurl would open a connection for every further exchange;
// the loop holds them to as many connections as their streams fill.
TEST(EventLoopTest, ExchangesBeyondOneConnectionsStreamsShareFewConnections) {
  H2Server server;
  auto http = kiv::NewHttpClient();
  Outcomes outcomes;
  constexpr int kCalls = 450;
  for (int i = 0; i < kCalls; ++i) {
    SenderOf(http).SendAsync(Request(server.url() + "/s/" + std::to_string(i)), outcomes.Hooks());
  }
  for (const auto& a : outcomes.Await()) EXPECT_TRUE(a.error.ok()) << a.error.message();
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kCalls));
  EXPECT_LE(server.connections(), 6);
}

// A loop that knows one server speaks HTTP/2 caps connections to a host by streams; its first
// connection to a server of HTTP/1.1 lifts that cap, and the calls held back by it go ahead at
// once, each on a connection of its own.
TEST(EventLoopTest, AServerOfHttp1LiftsTheStreamsCapOfAnHttp2Loop) {
  H2Server h2;
  GateServer gate;
  auto http = kiv::NewHttpClient();
  Outcomes warm;
  SenderOf(http).SendAsync(Request(h2.url() + "/warm"), warm.Hooks());
  ASSERT_TRUE(warm.Await().at(0).error.ok());
  Outcomes outcomes;
  constexpr int kCalls = 32;
  for (int i = 0; i < kCalls; ++i) {
    SenderOf(http).SendAsync(Request(gate.server().url() + "/h1"), outcomes.Hooks());
  }
  EXPECT_TRUE(gate.AwaitWaiting(kCalls)) << "calls held back behind the streams cap";
  gate.Open();
  for (const auto& a : outcomes.Await()) EXPECT_TRUE(a.error.ok()) << a.error.message();
}

// How the server ends the connection that a first exchange left kept.
struct KeptFault {
  const char* name;
  Hangup how;
  bool as_it_arrives;  // instead of while idle
};

const KeptFault kKeptFaults[] = {
    {"idle close_notify", Hangup::kCloseNotify, false},
    {"idle FIN", Hangup::kFin, false},
    {"idle reset", Hangup::kReset, false},
    {"close_notify as the request arrives", Hangup::kCloseNotify, true},
    {"reset as the request arrives", Hangup::kReset, true},
};

class EventLoopKeptTest
    : public ::testing::TestWithParam<std::tuple<KeptFault, const char* /*method*/>> {};

TEST_P(EventLoopKeptTest, AClosedKeptConnectionNeitherLosesNorDoublesTheExchange) {
  const auto& [fault, method] = GetParam();
  std::mutex mu;
  std::map<int, int> per_connection;
  std::vector<ReceivedRequest> carried_out;
  TlsServer server(
      [&, fault = fault](const ReceivedRequest& r, ServerExchange& x) {
        int seen = 0;
        {
          std::lock_guard lock(mu);
          seen = ++per_connection[r.connection];
        }
        if (fault.as_it_arrives && seen > 1) return x.HangUp(fault.how);
        {
          std::lock_guard lock(mu);
          carried_out.push_back(r);
        }
        x.Send(Reply::Json("[]"));
      },
      TlsOptions{.answers_per_connection = fault.as_it_arrives ? 0 : 1, .hangup = fault.how});
  auto http = kiv::NewHttpClient();
  Outcomes warm;
  SenderOf(http).SendAsync(Request(server.url() + "/warm"), warm.Hooks());
  ASSERT_TRUE(warm.Await().at(0).error.ok());
  if (!fault.as_it_arrives) {
    ASSERT_TRUE(server.AwaitHangups(1));
  }

  Outcomes call;
  const std::string m = method;
  SenderOf(http).SendAsync(Request(server.url() + "/x", m, m == "GET" ? "" : "{}"), call.Hooks());
  const auto outcome = call.Await().at(0);

  std::vector<ReceivedRequest> received;
  for (const auto& r : server.requests()) {
    if (r.target == "/x") received.push_back(r);
  }
  std::lock_guard lock(mu);
  const bool resendable = m != "POST";
  if (!fault.as_it_arrives || resendable) {
    EXPECT_TRUE(outcome.error.ok()) << outcome.error.message();
    ASSERT_EQ(carried_out.size(), 2u);  // the warm-up and the call
    EXPECT_NE(carried_out[1].connection, 1) << "written on the closed connection";
    EXPECT_EQ(received.size(), fault.as_it_arrives ? 2u : 1u);
  } else {
    EXPECT_TRUE(outcome.error.Is(kiv::ErrNoResponse())) << outcome.error.message();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(carried_out.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, EventLoopKeptTest,
                         ::testing::Combine(::testing::ValuesIn(kKeptFaults),
                                            ::testing::Values("GET", "PUT", "POST")),
                         kiv::testing::ByCombinedNames());

// The same on HTTP/2, where the loop's exchanges share the connection: a stream that the server
// refused or left above its GOAWAY was not processed and goes out again whatever its method; one
// whose kept connection ended under it may have been, and goes again only if it may be repeated.
struct H2KeptFault {
  const char* name;
  kiv::testing::H2Options options;
  bool warm;
  bool unprocessed;
};

const H2KeptFault kH2KeptFaults[] = {
    {"GOAWAY after an answer", {.goaway_after = 1}, true, true},
    {"stream refused on a new connection", {.refuse_stream = 1}, false, true},
    {"stream refused on a kept connection", {.refuse_stream = 2}, true, true},
    {"GOAWAY below the stream", {.goaway_before_stream = 2}, true, true},
    {"kept connection closed under the stream", {.end_at_stream = 2}, true, false},
};

class EventLoopHttp2Test
    : public ::testing::TestWithParam<std::tuple<H2KeptFault, const char* /*method*/>> {};

TEST_P(EventLoopHttp2Test, AStreamGoesAgainOnlyWhereThatCannotDoubleIt) {
  const auto& [fault, method] = GetParam();
  H2Server server(fault.options);
  auto http = kiv::NewHttpClient();
  if (fault.warm) {
    Outcomes warm;
    SenderOf(http).SendAsync(Request(server.url() + "/warm"), warm.Hooks());
    ASSERT_TRUE(warm.Await().at(0).error.ok());
  }
  if (fault.options.goaway_after > 0) {
    ASSERT_TRUE(server.AwaitGoaways(1));
  }
  const std::string m = method;
  Outcomes call;
  SenderOf(http).SendAsync(Request(server.url() + "/x", m, m == "GET" ? "" : "{}"), call.Hooks());
  const auto outcome = call.Await().at(0);
  std::size_t received = 0, carried_out = 0;
  for (const auto& r : server.requests()) received += r.target == "/x";
  for (const auto& r : server.carried_out()) carried_out += r.target == "/x";
  if (!fault.unprocessed && m == "POST") {
    EXPECT_TRUE(outcome.error.Is(kiv::ErrNoResponse())) << outcome.error.message();
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(carried_out, 0u);
    return;
  }
  EXPECT_TRUE(outcome.error.ok()) << outcome.error.message();
  EXPECT_EQ(carried_out, 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, EventLoopHttp2Test,
                         ::testing::Combine(::testing::ValuesIn(kH2KeptFaults),
                                            ::testing::Values("GET", "POST")),
                         kiv::testing::ByCombinedNames());

// The bounds of one exchange, each against a server that never answers.
struct Bound {
  const char* name;
  std::function<kiv::Error()> expected;
  std::chrono::milliseconds timeout;       // of the request; 0: unset
  std::chrono::milliseconds deadline;      // of its context; 0: none
  std::chrono::milliseconds cancel_after;  // 0: not cancelled
};

TEST(EventLoopTest, TheTimeoutTheDeadlineAndCancellationEachEndTheExchange) {
  const Bound bounds[] = {
      {"timeout", &kiv::ErrTimeout, 150ms, 0ms, 0ms},
      {"deadline", &kiv::ErrDeadlineExceeded, 0ms, 150ms, 0ms},
      {"canceled", &kiv::ErrCanceled, 0ms, 0ms, 150ms},
  };
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Hang(); });
  auto http = kiv::NewHttpClient();
  for (const Bound& bound : bounds) {
    SCOPED_TRACE(bound.name);
    kiv::HttpRequest request = Request(server.url() + "/stall");
    if (bound.timeout > 0ms) request.timeout = bound.timeout;
    kiv::CancelFunc cancel;
    if (bound.deadline > 0ms) {
      std::tie(request.context, cancel) =
          kiv::Context::WithTimeout(kiv::Context::Background(), bound.deadline);
    } else if (bound.cancel_after > 0ms) {
      std::tie(request.context, cancel) = kiv::Context::WithCancel(kiv::Context::Background());
    }
    Outcomes outcomes;
    const auto start = std::chrono::steady_clock::now();
    SenderOf(http).SendAsync(std::move(request), outcomes.Hooks());
    if (bound.cancel_after > 0ms) {
      std::this_thread::sleep_for(bound.cancel_after);
      cancel();
    }
    const auto outcome = outcomes.Await().at(0);
    EXPECT_TRUE(outcome.error.Is(bound.expected())) << outcome.error.message();
    EXPECT_THAT(outcome.error.message(), HasSubstr("GET \"" + server.url() + "/stall\""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    cancel();
  }
}

TEST(EventLoopTest, ExchangesBeyondTheConnectionCapWaitAndTheirDeadlineRuns) {
  GateServer gate;
  auto http = kiv::NewHttpClient({.max_connections = 2});
  Outcomes outcomes;
  for (int i = 0; i < 6; ++i) {
    SenderOf(http).SendAsync(Request(gate.server().url() + "/capped"), outcomes.Hooks());
  }
  ASSERT_TRUE(gate.AwaitWaiting(2));
  // One more, queued behind the cap: its deadline ends it there.
  kiv::HttpRequest late = Request(gate.server().url() + "/late");
  auto [context, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 100ms);
  late.context = context;
  Outcomes queued;
  SenderOf(http).SendAsync(std::move(late), queued.Hooks());
  const auto late_outcome = queued.Await().at(0);
  EXPECT_TRUE(late_outcome.error.Is(kiv::ErrDeadlineExceeded())) << late_outcome.error.message();

  gate.Open();
  for (const auto& a : outcomes.Await()) EXPECT_TRUE(a.error.ok()) << a.error.message();
  EXPECT_LE(gate.server().connections(), 2);
  for (const auto& r : gate.server().requests()) EXPECT_NE(r.target, "/late");
}

TEST(EventLoopTest, DestroyingTheClientEndsItsExchangesBeforeItReturns) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Hang(); });
  auto http = kiv::NewHttpClient();
  Outcomes outcomes;
  for (int i = 0; i < 8; ++i) {
    SenderOf(http).SendAsync(Request(server.url() + "/stall"), outcomes.Hooks());
  }
  for (int i = 0; i < 2000 && server.requests().size() < 8; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests().size(), 8u);
  http.reset();
  EXPECT_EQ(outcomes.answered(), 8u);
  for (const auto& a : outcomes.Await()) {
    EXPECT_TRUE(a.error.Is(kiv::ErrCanceled())) << a.error.message();
    EXPECT_THAT(a.error.message(),
                HasSubstr("the HTTP client was destroyed before the exchange ended"));
  }
}

TEST(EventLoopTest, AnExchangeFollowsRedirectsAndKeepsTheBodyBounds) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/from") {
      x.Send({.status = 302, .reason = "Found", .headers = {{"Location", "/to"}}, .body = "moved"});
    } else if (r.target == "/loop") {
      x.Send({.status = 302, .reason = "Found", .headers = {{"Location", "/loop"}}, .body = ""});
    } else if (r.target == "/large") {
      x.Send(Reply::Json(std::string(4096, 'x')));
    } else {
      x.Send(Reply::Json("[\"" + r.target + "\"]"));
    }
  });
  auto http = kiv::NewHttpClient({.max_redirects = 3, .max_body_bytes = 1024});
  Outcomes outcomes;
  for (const char* path : {"/from", "/loop", "/large"}) {
    SenderOf(http).SendAsync(Request(server.url() + path), outcomes.Hooks());
  }
  std::map<std::string, Outcomes::Outcome> by;
  for (auto& a : outcomes.Await()) {
    by[a.error ? a.error.message() : a.body] = a;
  }
  EXPECT_EQ(by.count("[\"/to\"]"), 1u);
  bool stopped = false, large = false;
  for (const auto& [key, a] : by) {
    stopped = stopped || key.find("stopped after 3 redirects") != std::string::npos;
    large = large || key.find("response body larger than 1024 bytes") != std::string::npos;
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(large);
}

// A monotonic clock that the test moves on.
std::atomic<std::int64_t> clock_offset_ns{0};
std::chrono::steady_clock::time_point OffsetClock() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(clock_offset_ns.load());
}

TEST(EventLoopTest, IdleConnectionsAreGivenBackAfterAMinute) {
  GateServer gate;  // the exchanges run at once, each on a connection of its own
  // The loop's thread reads the clock from its start to its end: it is set before the client and
  // given back after it.
  const auto saved = kiv::internal::clocks;
  kiv::internal::clocks.monotonic = &OffsetClock;
  auto http = kiv::NewHttpClient();
  Outcomes outcomes;
  for (int i = 0; i < 16; ++i) {
    SenderOf(http).SendAsync(Request(gate.server().url() + "/x"), outcomes.Hooks());
  }
  ASSERT_TRUE(gate.AwaitWaiting(16));
  gate.Open();
  for (const auto& a : outcomes.Await()) EXPECT_TRUE(a.error.ok()) << a.error.message();
  EXPECT_EQ(gate.server().connections(), 16);
  const int with_connections = OpenDescriptors();
  clock_offset_ns += std::chrono::nanoseconds(61s).count();
  // The loop looks again within a second of its clock.
  int now = with_connections;
  for (int i = 0; i < 300 && now > with_connections - 16; ++i) {
    std::this_thread::sleep_for(10ms);
    now = OpenDescriptors();
  }
  EXPECT_LE(now, with_connections - 16) << "the client's idle connections were not closed";
  http.reset();
  kiv::internal::clocks = saved;
  clock_offset_ns = 0;
}

}  // namespace
