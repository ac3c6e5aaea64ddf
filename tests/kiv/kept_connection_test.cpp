// SPDX-License-Identifier: Apache-2.0
// Calls on connections that the server ends: a kept connection that the server closed is never
// written on, and a request that the server may not have seen goes out again only when that is
// harmless. Each row says what the server received and carried out, which error the call gave,
// and what the Logger saw: one request and one answer or failure, whatever the transport did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "case_name.hpp"
#include "h2_server.hpp"
#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/token_source.hpp"
#include "kiv/kiv.hpp"
#include "loopback_sockets.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::H2Options;
using kiv::testing::H2Server;
using kiv::testing::Hangup;
using kiv::testing::LoopbackSocket;
using kiv::testing::PrintTo;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsOptions;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// What the Logger saw of a call.
class SeenLogger : public kiv::Logger {
 public:
  void LogRequest(const kiv::HttpRequest&) override { ++requests; }
  void LogResponse(const kiv::HttpResponse&) override { ++responses; }
  void LogFailure(const kiv::Error&) override { ++failures; }
  void LogAttempt(int, std::chrono::nanoseconds) override { ++attempts; }
  int requests = 0;
  int responses = 0;
  int failures = 0;
  int attempts = 0;  // LogAttempt: attempts of the retry policy after the first
};

// A request of the call under test, and whether the transport may send it twice.
struct Call {
  const char* name;
  std::string method;
  std::optional<std::string> body;
  bool idempotency_key;
  bool resendable;
};

const Call kCalls[] = {
    {"GET", "GET", std::nullopt, false, true},
    {"HEAD", "HEAD", std::nullopt, false, true},
    {"PUT", "PUT", R"({"name":"web-1"})", false, true},
    {"DELETE", "DELETE", std::nullopt, false, true},
    {"OPTIONS", "OPTIONS", std::nullopt, false, true},
    {"POST", "POST", R"({"call":1})", false, false},
    {"PATCH", "PATCH", R"({"call":2})", false, false},
    {"POST with an Idempotency-Key", "POST", R"({"call":3})", true, true},
};

// How the server ends the connection that the first call left kept.
enum class When {
  kIdle,        // after its answer, before the next request
  kAsItArrives  // as the next request arrives, without answering it
};

struct Fault {
  const char* name;
  When when;
  Hangup how;
  bool by_idle_timeout;  // the server's idle timeout ends it (nginx's keepalive_timeout)
  int answers_per_connection;
};

const Fault kFaults[] = {
    {"idle, close_notify then FIN", When::kIdle, Hangup::kCloseNotify, false, 1},
    {"idle, FIN only", When::kIdle, Hangup::kFin, false, 1},
    {"idle, reset", When::kIdle, Hangup::kReset, false, 1},
    {"idle timeout, close_notify then FIN", When::kIdle, Hangup::kCloseNotify, true, 0},
    {"after two answers, no Connection close", When::kIdle, Hangup::kCloseNotify, false, 2},
    {"closes as the request arrives", When::kAsItArrives, Hangup::kCloseNotify, false, 0},
    {"resets as the request arrives", When::kAsItArrives, Hangup::kReset, false, 0},
};

// The server of a table row: answers "/1.0/warm" to keep a connection, and the call under test
// as the fault says. Counts what it carried out (answered) apart from what it received.
class FaultServer {
 public:
  explicit FaultServer(const Fault& fault)
      : fault_(fault),
        server_([this](const ReceivedRequest& r, ServerExchange& x) { Answer(r, x); },
                TlsOptions{.idle_timeout = fault.by_idle_timeout ? 50ms : 0ms,
                           .answers_per_connection = fault.answers_per_connection,
                           .hangup = fault.how}) {}

  TlsServer& server() { return server_; }
  std::vector<ReceivedRequest> carried_out() const {
    std::lock_guard lock(mu_);
    return carried_out_;
  }

 private:
  void Answer(const ReceivedRequest& r, ServerExchange& x) {
    int seen_on_connection = 0;
    {
      std::lock_guard lock(mu_);
      seen_on_connection = ++per_connection_[r.connection];
    }
    if (fault_.when == When::kAsItArrives && r.target != "/1.0/warm" && seen_on_connection > 1) {
      return x.HangUp(fault_.how);
    }
    {
      std::lock_guard lock(mu_);
      carried_out_.push_back(r);
    }
    x.Send(Reply::Json(r.method == "HEAD" ? "" : "[]"));
  }

  const Fault& fault_;
  mutable std::mutex mu_;
  std::map<int, int> per_connection_;
  std::vector<ReceivedRequest> carried_out_;
  TlsServer server_;
};

template <class Server>
std::unique_ptr<kiv::Client> ClientOf(const Server& server) {
  auto made = kiv::NewClient(server.url() + "/1.0", "", "", "consumer");
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? std::move(*made) : nullptr;
}

kiv::CallOptions OptionsOf(const Call& call) {
  kiv::CallOptions options;
  if (call.idempotency_key) options.headers.Set("Idempotency-Key", "key-1");
  return options;
}

// Sends `call` and reads its answer; the call's error, or none.
kiv::Error Make(kiv::Client& client, const Call& call) {
  kiv::Result<kiv::CallResponse> answer = client.Exchange(
      kiv::Context::Background(), call.method, "/vps/x", call.body, false, OptionsOf(call));
  if (!answer) return answer.error();
  return client.UnmarshalResponse(*answer, nullptr);
}

std::vector<ReceivedRequest> Of(const std::vector<ReceivedRequest>& requests, const Call& call) {
  std::vector<ReceivedRequest> found;
  for (const auto& r : requests) {
    if (r.target == "/1.0/vps/x") found.push_back(r);
  }
  for (const auto& r : found) {
    EXPECT_EQ(r.method, call.method);
    EXPECT_EQ(r.body, call.body.value_or(""));
    EXPECT_EQ(r.Header("Idempotency-Key"), call.idempotency_key ? "key-1" : "");
  }
  return found;
}

class KeptConnectionTest : public ::testing::TestWithParam<std::tuple<Fault, Call>> {};

TEST_P(KeptConnectionTest, NeitherLosesNorDoublesTheCall) {
  const auto& [fault, call] = GetParam();
  FaultServer server(fault);
  auto client = ClientOf(server.server());
  ASSERT_TRUE(client);
  auto logger = std::make_shared<SeenLogger>();

  const int warm_calls = fault.answers_per_connection > 1 ? fault.answers_per_connection : 1;
  for (int i = 0; i < warm_calls; ++i) ASSERT_TRUE(client->Get("/warm", nullptr).ok());
  if (fault.when == When::kIdle) {
    ASSERT_TRUE(server.server().AwaitHangups(1));
  }
  client->Logger = logger;

  const kiv::Error e = Make(*client, call);

  const auto received = Of(server.server().requests(), call);
  const auto carried_out = Of(server.carried_out(), call);
  EXPECT_EQ(logger->requests, 1);
  EXPECT_EQ(logger->attempts, 0);
  if (fault.when == When::kIdle || call.resendable) {
    // Never written on the closed connection, or written there and sent once more.
    EXPECT_TRUE(e.ok()) << e.message();
    ASSERT_EQ(carried_out.size(), 1u);
    EXPECT_EQ(received.size(), fault.when == When::kIdle ? 1u : 2u);
    EXPECT_NE(carried_out[0].connection, 1) << "written on the closed connection";
    EXPECT_EQ(logger->responses, 1);
    EXPECT_EQ(logger->failures, 0);
  } else {
    // It reached a server that may have carried it out: it is not sent again.
    EXPECT_TRUE(e.Is(kiv::ErrNoResponse())) << e.message();
    EXPECT_FALSE(e.Is(kiv::ErrConnect())) << e.message();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_TRUE(carried_out.empty());
    EXPECT_EQ(logger->responses, 0);
    EXPECT_EQ(logger->failures, 1);
    EXPECT_EQ(server.server().connections(), 1);
    return;
  }
  EXPECT_EQ(server.server().connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Faults, KeptConnectionTest,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::ValuesIn(kCalls)),
                         kiv::testing::ByCombinedNames());

// The same on HTTP/2: a connection that received GOAWAY carries no new stream, and a stream that
// the server refused, or left above its GOAWAY's last stream, was not processed (RFC 9113,
// section 8.7) and goes out once more on a new connection, whatever its method.
struct H2Fault {
  const char* name;
  H2Options options;
  bool warm;  // a first call leaves the connection kept
  // Whether the stream provably went unprocessed, so that it goes out again whatever its method.
  // A kept connection that ends under a stream, or a stream reset with another code than
  // REFUSED_STREAM, may have been carried out: it goes out again for the methods that the
  // keep-alive race allows, and the others fail with ErrNoResponse(), unsent again.
  bool unprocessed;
};

const H2Fault kH2Faults[] = {
    {"GOAWAY after an answer, then closed", H2Options{.goaway_after = 1}, true, true},
    {"GOAWAY after an answer, left open", H2Options{.goaway_after = 1, .close_after_goaway = false},
     true, true},
    {"stream refused on a new connection", H2Options{.refuse_stream = 1}, false, true},
    {"stream refused on a kept connection", H2Options{.refuse_stream = 2}, true, true},
    {"GOAWAY below the stream on a kept connection", H2Options{.goaway_before_stream = 2}, true,
     true},
    {"kept connection closed under the stream", H2Options{.end_at_stream = 2}, true, false},
    // libcurl sends such a stream again by itself, as it does a refused one.
    {"kept connection reset under the stream",
     H2Options{.end_at_stream = 2, .end_how = Hangup::kReset}, true, false},
    {"stream reset INTERNAL_ERROR on a kept connection",
     H2Options{.refuse_stream = 2, .reset_code = 2}, true, false},
};

class Http2Test : public ::testing::TestWithParam<std::tuple<H2Fault, Call>> {};

TEST_P(Http2Test, NeitherLosesNorDoublesTheCall) {
  const auto& [fault, call] = GetParam();
  H2Server server(fault.options);
  auto client = ClientOf(server);
  ASSERT_TRUE(client);
  if (fault.warm) {
    kiv::Result<kiv::CallResponse> warm =
        client->Exchange(kiv::Context::Background(), "GET", "/warm", std::nullopt, false);
    ASSERT_TRUE(warm.ok()) << warm.error().message();
    EXPECT_EQ(warm->response.version, "HTTP/2");
    ASSERT_TRUE(client->UnmarshalResponse(*warm, nullptr).ok());
  }
  if (fault.options.goaway_after > 0) {
    ASSERT_TRUE(server.AwaitGoaways(1));
  }
  auto logger = std::make_shared<SeenLogger>();
  client->Logger = logger;

  const kiv::Error e = Make(*client, call);

  const auto received = Of(server.requests(), call);
  const auto carried_out = Of(server.carried_out(), call);
  EXPECT_EQ(logger->requests, 1);
  if (!fault.unprocessed && !call.resendable) {
    EXPECT_TRUE(e.Is(kiv::ErrNoResponse())) << e.message();
    EXPECT_FALSE(e.Is(kiv::ErrConnect())) << e.message();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_TRUE(carried_out.empty());
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(logger->failures, 1);
    return;
  }
  EXPECT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(carried_out.size(), 1u);
  EXPECT_NE(carried_out[0].connection, 1);
  EXPECT_EQ(received.size(), fault.options.goaway_after > 0 ? 1u : 2u);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.h2_connections(), 2);
  EXPECT_EQ(logger->responses, 1);
  EXPECT_EQ(logger->failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, Http2Test,
                         ::testing::Combine(::testing::ValuesIn(kH2Faults),
                                            ::testing::ValuesIn(kCalls)),
                         kiv::testing::ByCombinedNames());

// A stream that a server refused, or left above its GOAWAY, and that cannot go out again for want
// of a new connection, was never processed: the call was not sent.
TEST(Http2Test, AnUnprocessedStreamWithoutANewConnectionIsNotSent) {
  struct Row {
    const char* name;
    H2Options options;
    bool warm;
  };
  for (const Row& row :
       {Row{"refused on a new connection", H2Options{.refuse_stream = 1, .drop_from_connection = 2},
            false},
        Row{"refused on a kept connection",
            H2Options{.refuse_stream = 2, .drop_from_connection = 2}, true},
        Row{"GOAWAY below it on a kept connection",
            H2Options{.goaway_before_stream = 2, .drop_from_connection = 2}, true}}) {
    SCOPED_TRACE(row.name);
    H2Server server(row.options);
    auto client = ClientOf(server);
    ASSERT_TRUE(client);
    if (row.warm) {
      ASSERT_TRUE(client->Get("/warm", nullptr).ok());
    }
    auto logger = std::make_shared<SeenLogger>();
    client->Logger = logger;

    const kiv::Error e = client->CallAPI("POST", "/vps/x", kiv::JSON{{"call", 1}}, nullptr, false);

    EXPECT_TRUE(e.Is(kiv::ErrConnect())) << e.message();
    EXPECT_FALSE(e.Is(kiv::ErrNoResponse())) << e.message();
    EXPECT_EQ(Of(server.requests(), Call{"POST", "POST", R"({"call":1})", false, false}).size(),
              1u);
    EXPECT_EQ(server.carried_out().size(), row.warm ? 1u : 0u);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(logger->requests, 1);
    EXPECT_EQ(logger->failures, 1);
  }
}

// A GOAWAY (last stream 0) on the kept connection leaves the POST's stream unprocessed, and the
// POST goes out again on a new connection, whose first stream, 1, lies above that GOAWAY's last;
// that connection reads it and resets. The GOAWAY tells nothing of another connection's stream:
// the POST may have been carried out there, so it is neither "not sent" nor sent a third time by
// the retry policy.
TEST(Http2Test, AGoawayOnTheKeptConnectionSaysNothingOfTheNextConnectionsStream) {
  const Call post{"POST", "POST", R"({"call":1})", false, false};
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "under Retry" : "without Retry");
    H2Server server(H2Options{.goaway_before_stream = 2,
                              .goaway_last_stream = 0,
                              .end_at_stream = 1,
                              .end_how = Hangup::kReset,
                              .end_on_connection = 2});
    auto client = ClientOf(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Get("/warm", nullptr).ok());
    if (retry) {
      client->Retry = kiv::RetryPolicy{.MaxAttempts = 3, .InitialBackoff = {}, .MaxBackoff = {}};
    }
    auto logger = std::make_shared<SeenLogger>();
    client->Logger = logger;

    const kiv::Error e = Make(*client, post);

    EXPECT_TRUE(e.Is(kiv::ErrNoResponse())) << e.message();
    EXPECT_FALSE(e.Is(kiv::ErrConnect())) << e.message();
    const auto received = Of(server.requests(), post);
    // The kept connection's GOAWAY left its copy unprocessed; any other may have been carried out.
    std::size_t may_have_been_carried_out = 0;
    for (const auto& r : received) may_have_been_carried_out += r.connection != 1 ? 1 : 0;
    EXPECT_LE(may_have_been_carried_out, 1u);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_TRUE(Of(server.carried_out(), post).empty());
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(logger->requests, 1);
    EXPECT_EQ(logger->attempts, 0);
    EXPECT_EQ(logger->failures, 1);
  }
}

// Calls one after the other on HTTP/2 share one connection: nothing waits on it between them.
TEST(Http2Test, SuccessiveCallsShareTheConnection) {
  H2Server server;
  auto client = ClientOf(server);
  ASSERT_TRUE(client);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client->CallAPI(i % 2 ? "POST" : "GET", "/vps/", nullptr, nullptr, false).ok());
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.carried_out().size(), 20u);
}

// The second sending is the transport's one: its new connection failing ends the call, and the
// call says that the request may have arrived.
TEST(KeptConnectionTest, TheSecondSendingIsMadeOnceAndItsFailureSaysTheRequestMayHaveArrived) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "the new connection resets too" : "no new connection is made");
    TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
      if (r.target == "/1.0/warm") return x.Send(Reply::Json("[]"));
      x.HangUp(Hangup::kReset);
    });
    auto client = ClientOf(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Get("/warm", nullptr).ok());
    if (!reachable) server.DropConnections(1);
    auto logger = std::make_shared<SeenLogger>();
    client->Logger = logger;

    const kiv::Error e = client->Get("/vps/x", nullptr);

    EXPECT_TRUE(e.Is(kiv::ErrNoResponse())) << e.message();
    EXPECT_FALSE(e.Is(kiv::ErrConnect())) << e.message();
    EXPECT_EQ(server.requests().size(), reachable ? 3u : 2u);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(logger->requests, 1);
    EXPECT_EQ(logger->failures, 1);
  }
}

// The second sending is there every time the race comes, not only the first few times that
// libcurl counts over a handle's life.
TEST(KeptConnectionTest, TheSecondSendingComesEveryTime) {
  std::mutex mu;
  std::map<int, int> per_connection;
  TlsServer server([&](const ReceivedRequest& r, ServerExchange& x) {
    bool kept = false;
    {
      std::lock_guard lock(mu);
      kept = ++per_connection[r.connection] > 1;
    }
    if (kept) return x.HangUp(Hangup::kReset);  // every connection's second request
    x.Send(Reply::Json("[]"));
  });
  auto client = ClientOf(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Get("/warm", nullptr).ok());
  for (int call = 1; call <= 8; ++call) {
    EXPECT_TRUE(client->Get("/vps/x", nullptr).ok()) << "call " << call;
  }
  EXPECT_EQ(server.connections(), 9);
  EXPECT_EQ(server.requests().size(), 17u);
}

// A POST carried out and answered with a redirect to an origin that cannot be reached: the call
// reached the server, so it is no "not sent" that the policy would repeat for any method.
TEST(CallOutcomeTest, ARedirectToAnUnreachableOriginIsNoNotSent) {
  const LoopbackSocket refusing(LoopbackSocket::Kind::kRefusing);
  for (const int status : {302, 303, 307}) {
    SCOPED_TRACE(status);
    TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
      Reply moved;
      moved.status = status;
      moved.reason = "Moved";
      moved.headers = {{"Location", "https://" + refusing.authority() + "/elsewhere"}};
      x.Send(moved);
    });
    auto client = ClientOf(server);
    ASSERT_TRUE(client);
    client->Retry = kiv::RetryPolicy{.MaxAttempts = 3, .InitialBackoff = {}, .MaxBackoff = {}};
    auto logger = std::make_shared<SeenLogger>();
    client->Logger = logger;

    const kiv::Error e = client->CallAPI("POST", "/vps/", kiv::JSON{{"call", 1}}, nullptr, false);

    EXPECT_TRUE(e.Is(kiv::ErrNoResponse())) << e.message();
    EXPECT_FALSE(e.Is(kiv::ErrConnect())) << e.message();
    EXPECT_THAT(e.message(), HasSubstr("Failed to connect to 127.0.0.1 port"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_EQ(logger->requests, 1);
    EXPECT_EQ(logger->failures, 1);
    EXPECT_EQ(logger->attempts, 0);
  }
}

// A series' error says whether any of its attempts may have arrived; the last attempt's own
// error stays readable.
TEST(CallOutcomeTest, ASeriesSaysWhatItsAttemptsDid) {
  struct Row {
    const char* name;
    bool first_answered;  // the first attempt is answered 503 and its connection closed
    bool connect, no_response;
  };
  for (const Row& row : {Row{"an attempt went, the last did not", true, false, true},
                         Row{"no attempt went", false, true, false}}) {
    SCOPED_TRACE(row.name);
    TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
      Reply busy = Reply::Json("{}", 503);
      busy.headers.emplace_back("Retry-After", "0");
      x.Send(busy);
      x.HangUp(Hangup::kCloseNotify);
    });
    auto client = ClientOf(server);
    ASSERT_TRUE(client);
    client->Retry = kiv::RetryPolicy{.MaxAttempts = 3, .InitialBackoff = {}, .MaxBackoff = {}};
    auto logger = std::make_shared<SeenLogger>();
    client->Logger = logger;
    // Every connection after the first (or every one) closes before the TLS handshake.
    if (row.first_answered) {
      server.SetHandler([&server](const ReceivedRequest&, ServerExchange& x) {
        server.DropConnections(2);
        Reply busy = Reply::Json("{}", 503);
        busy.headers.emplace_back("Retry-After", "0");
        x.Send(busy);
        x.HangUp(Hangup::kCloseNotify);
      });
    } else {
      server.DropConnections(3);
    }

    const kiv::Error e = client->Get("/vps/", nullptr);

    EXPECT_EQ(e.Is(kiv::ErrConnect()), row.connect) << e.message();
    EXPECT_EQ(e.Is(kiv::ErrNoResponse()), row.no_response) << e.message();
    EXPECT_THAT(e.message(), StartsWith("after 3 attempts: GET \"" + server.url() + "/1.0/vps/\""));
    const kiv::Error last = kiv::LastAttemptError(e);
    EXPECT_TRUE(last.Is(kiv::ErrConnect())) << last.message();
    EXPECT_EQ("after 3 attempts: " + last.message(), e.message());
    EXPECT_EQ(server.requests().size(), row.first_answered ? 1u : 0u);
    EXPECT_EQ(logger->requests, 3);
    EXPECT_EQ(logger->responses, row.first_answered ? 1 : 0);
    EXPECT_EQ(logger->failures, row.first_answered ? 2 : 3);
  }
  // Any other error is its own last attempt.
  const kiv::Error plain = kiv::Error::New("plain");
  EXPECT_EQ(kiv::LastAttemptError(plain).message(), "plain");
}

// The token source's own client keeps its connection between fetches like any other: one that
// the token server closed is not written on, and the secret's POST is not lost.
TEST(KeptConnectionTest, TheTokenSourcesClientNeverWritesOnAClosedConnection) {
  TlsServer server(
      [](const ReceivedRequest&, ServerExchange& x) {
        // A lifetime within the reuse margin: every obtainToken fetches.
        x.Send(Reply::Json(R"({"access_token":"t","expires_in":5})"));
      },
      TlsOptions{.answers_per_connection = 1, .hangup = Hangup::kCloseNotify});
  auto source = kiv::internal::NewTokenSource({.client_id = "id",
                                               .client_secret = "secret",
                                               .token_url = server.url() + "/token",
                                               .scopes = {"all"}});
  for (int fetch = 1; fetch <= 3; ++fetch) {
    SCOPED_TRACE(fetch);
    ASSERT_TRUE(server.AwaitHangups(fetch - 1));
    kiv::Result<kiv::internal::Token> token = kiv::internal::obtainToken(*source, nullptr);
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(fetch));
  }
  EXPECT_EQ(server.connections(), 3);
}

// The library's monotonic clock, driven by the test, so that a minute passes at once.
class DrivenMonotonicClock {
 public:
  using SteadyClock = std::chrono::steady_clock;
  DrivenMonotonicClock() {
    offset_ = SteadyClock::duration::zero();
    kiv::internal::clocks.monotonic = [] { return SteadyClock::now() + offset_.load(); };
  }
  ~DrivenMonotonicClock() { kiv::internal::clocks.monotonic = &SteadyClock::now; }
  void Advance(SteadyClock::duration by) { offset_ = offset_.load() + by; }

 private:
  static inline std::atomic<SteadyClock::duration> offset_;
};

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A burst of calls leaves a channel and a connection per call; a minute later, with one thread
// still calling, the client has given them back.
TEST(ChannelPoolTest, ABurstsChannelsAreClosedOnceIdleForAMinute) {
  constexpr int kBurst = 256;
  DrivenMonotonicClock clock;
  std::mutex mu;
  std::condition_variable all_in;
  int waiting = 0;
  bool hold = true;
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
    {
      // The burst's calls are all in flight at once.
      std::unique_lock lock(mu);
      if (hold && ++waiting == kBurst) all_in.notify_all();
      all_in.wait_for(lock, 20s, [&] { return !hold || waiting >= kBurst; });
    }
    x.Send(Reply::Json("[]"));
  });
  const int before = OpenDescriptors();
  auto client = ClientOf(server);
  ASSERT_TRUE(client);
  auto burst = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < kBurst; ++i) {
      threads.emplace_back([&] { failed += client->Get("/vps/", nullptr) ? 1 : 0; });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
  };
  burst();
  EXPECT_EQ(server.connections(), kBurst);

  // Within the minute the burst's channels serve the next burst.
  clock.Advance(30s);
  {
    std::lock_guard lock(mu);
    waiting = 0;
  }
  burst();
  EXPECT_EQ(server.connections(), kBurst);

  {
    std::lock_guard lock(mu);
    hold = false;
  }
  clock.Advance(70s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  // The server closes its side once the client has closed its own.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (OpenDescriptors() - before > 8 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(OpenDescriptors() - before, 8);
}

}  // namespace
