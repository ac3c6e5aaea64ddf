// SPDX-License-Identifier: Apache-2.0
// Asynchronous calls (Client::ExchangeAsync, CallAPIAsync and the named future forms) against a
// real TLS server on loopback: many at once with each way of authenticating, the token fetch that
// waiting calls share, retries on timers, the caller's context, the client's destruction with
// calls in flight, the threads that the Logger hears on, and typed decoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "case_name.hpp"
#include "h2_server.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/kiv.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::PrintTo;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

// Counts callbacks down to zero; Wait gives up after a bound so that a lost callback fails the
// test instead of hanging it.
class Countdown {
 public:
  // The count is the number of Done calls that release Wait; zero or less leaves nothing to wait
  // for.
  explicit Countdown(int count) : left_(count) {}
  void Done() {
    std::lock_guard lock(mu_);
    // Notified with the mutex held: a waiter can return only after this Done has let go of it, so
    // the Countdown, a local of the test, is not destroyed while notify_all still uses it.
    if (--left_ <= 0) zero_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a count that reached zero before Wait was called
    // gives true at once. False means that the bound ran out with callbacks still missing.
    return zero_.wait_for(lock, bound, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  // Guarded by mu_; it goes below zero when callbacks run more often than was counted on.
  int left_;
};

// A server for the three ways of authenticating: it answers the time request, the OAuth 2.0
// token endpoint (reached through the proxy under the provider's names) and hands every other
// request to the test's handler.
class ApiServer {
 public:
  using Api = std::function<void(const ReceivedRequest&, ServerExchange&)>;

  // Without an argument, API requests are answered with an empty list, enough for calls whose
  // result is not looked at.
  explicit ApiServer(Api api = [](const ReceivedRequest&,
                                  ServerExchange& x) { x.Send(Reply::Json("[]")); })
      : api_(std::move(api)),
        server_([this](const ReceivedRequest& r, ServerExchange& x) { Serve(r, x); }),
        proxy_(server_.port()) {}

  // The token endpoint's answers, one per token request in turn; the last one from then on.
  // Each comes after `delay`, so that the calls that need a token meanwhile wait for it.
  void TokenAnswers(std::vector<Reply> answers, std::chrono::milliseconds delay = 0ms) {
    // token_served_ is not set back here, so the answers belong before the first token request:
    // once one has been served, the next takes the answer at index 1.
    std::lock_guard lock(mu_);
    token_answers_ = std::move(answers);
    token_delay_ = delay;
  }
  void SetApi(Api api) {
    // Takes effect from the next request on; Serve copies the handler, so one that is already
    // running stays the old one.
    std::lock_guard lock(mu_);
    api_ = std::move(api);
  }
  std::vector<ReceivedRequest> Requests(const std::string& target_start) const {
    std::vector<ReceivedRequest> matching;
    for (auto& r : server_.requests()) {
      // A prefix match: "/1.0/vps/" finds "/1.0/vps/17" as well as the bare path.
      if (r.target.starts_with(target_start)) matching.push_back(r);
    }
    return matching;
  }
  std::string url() const { return server_.url(); }
  std::string proxy() const { return proxy_.url(); }

  // The time request and the token endpoint answer only once Release is called.
  void HoldAuthentication() {
    // Works once for each server, because a promise gives out its future once. It has to come
    // before the client's first request, as a request that finds held_ empty is answered without
    // waiting.
    std::lock_guard lock(mu_);
    held_ = released_.get_future().share();
  }
  // Frees the requests that wait and those still to come, since the shared future stays ready. A
  // second call would throw.
  void Release() { released_.set_value(); }

 private:
  // Takes what it needs under mu_ and lets go before it waits, sleeps or calls the handler, so
  // that a held or slow answer does not block other requests, SetApi or TokenAnswers on the mutex.
  void Serve(const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/1.0/auth/time" || r.target == "/auth/oauth2/token") {
      std::shared_future<void> held;
      {
        std::lock_guard lock(mu_);
        held = held_;
      }
      // Not valid unless HoldAuthentication was called, and waiting on such a future is undefined.
      if (held.valid()) held.wait();
    }
    if (r.target == "/1.0/auth/time") {
      // Whole seconds since the epoch, rounded down, sent as a bare JSON number.
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      return x.Send(
          Reply::Json(std::to_string(std::chrono::floor<std::chrono::seconds>(now).count())));
    }
    Api api;
    {
      std::unique_lock lock(mu_);
      if (r.target == "/auth/oauth2/token") {
        // With answers A, B and C, requests 0, 1 and 2 get one each and request 3 gets C again.
        // With none set, each request gets tok-1.
        const Reply answer = token_answers_.empty() ? Reply::Json(R"({"access_token":"tok-1"})")
                             : token_served_ < token_answers_.size() ? token_answers_[token_served_]
                                                                     : token_answers_.back();
        ++token_served_;
        const auto delay = token_delay_;
        // The turn is taken and the delay copied by now; sleeping with the mutex would hold up the
        // other requests as well.
        lock.unlock();
        std::this_thread::sleep_for(delay);
        return x.Send(answer);
      }
      // A copy, so that a handler that blocks, such as one that hangs its request, runs without
      // mu_ and is not destroyed under itself by SetApi.
      api = api_;
    }
    api(r, x);
  }

  mutable std::mutex mu_;
  Api api_;
  std::vector<Reply> token_answers_;
  // The number of the next token request. It runs on past the end of token_answers_, from where
  // the last entry is repeated.
  std::size_t token_served_ = 0;
  std::chrono::milliseconds token_delay_{0};
  std::promise<void> released_;
  std::shared_future<void> held_;
  // Declared after the state that Serve reads, so that this state exists before the server starts
  // and outlives it. proxy_ comes after it because it is built from the server's port.
  TlsServer server_;
  kiv::testing::ConnectProxy proxy_;
};

enum class Auth { kSigned, kOAuth2, kAccessToken };

// Fills in the settings of one way only. The tests look for these same values on the server:
// ExpectValidSignature signs with "secret" and "consumer", and the access token comes back as
// "Bearer fixed".
std::unique_ptr<kiv::Client> MakeClient(const ApiServer& server, Auth auth) {
  kiv::ClientSettings settings;
  switch (auth) {
    case Auth::kSigned:
      settings.Endpoint = server.url() + "/1.0";
      settings.AppKey = "app";
      settings.AppSecret = "secret";
      settings.ConsumerKey = "consumer";
      break;
    case Auth::kOAuth2:
      // The provider's names, both reached through the proxy on the loopback server.
      settings.Endpoint = "kiv-eu";
      settings.ClientID = "id";
      settings.ClientSecret = "secret";
      settings.Transport.proxy = server.proxy();
      break;
    case Auth::kAccessToken:
      settings.Endpoint = server.url() + "/1.0";
      settings.AccessToken = "fixed";
      break;
  }
  auto client = kiv::NewClientWithSettings(settings, kiv::ConfigSources::None());
  // EXPECT and not ASSERT, which returns without a value and so does not compile in a function
  // that returns one.
  EXPECT_TRUE(client.ok()) << client.error().message();
  return std::move(client).value();
}

// The base URL that the server's API requests were sent to, as signed.
std::string SignedTarget(const ApiServer& server, const ReceivedRequest& r) {
  return server.url() + r.target;
}

// Signs the request again from what the server received, with the timestamp that the client sent,
// and compares the two signatures. A method, URL or body that differs from the one the client
// signed shows as a mismatch.
void ExpectValidSignature(const ApiServer& server, const ReceivedRequest& r) {
  const std::string timestamp = r.Header("X-Kiv-Timestamp");
  // Stops when the header is missing, as stoll would throw on an empty text. Only this helper
  // returns; the calling test goes on.
  ASSERT_FALSE(timestamp.empty()) << r.target;
  EXPECT_EQ(r.Header("X-Kiv-Consumer"), "consumer");
  EXPECT_EQ(r.Header("X-Kiv-Signature"),
            kiv::internal::Signature("secret", "consumer", r.method, SignedTarget(server, r),
                                     r.body, std::stoll(timestamp)));
  // A signed call carries no bearer token beside its signature.
  EXPECT_FALSE(r.HasHeader("Authorization"));
}

// Records what a Logger hears and on which thread.
class RecordingLogger : public kiv::Logger {
 public:
  // The tests compare these texts, such as "response 503", "attempt 2" and "duration", in full or
  // by their start, so a change of wording here has to be made there too.
  void LogRequest(const kiv::HttpRequest& request) override { Note("request " + request.url); }
  void LogResponse(const kiv::HttpResponse& response) override {
    Note("response " + std::to_string(response.status_code));
  }
  void LogFailure(const kiv::Error&) override { Note("failure"); }
  void LogAttempt(int attempt, nanoseconds) override { Note("attempt " + std::to_string(attempt)); }
  void LogDuration(nanoseconds) override { Note("duration"); }

  struct Event {
    std::string what;
    std::thread::id thread;
  };
  std::vector<Event> events() const {
    // Gives out a copy, so that a test can walk the events while calls still add to them.
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    // Note runs inside the hook, so this is the id of the thread that called the Logger. The mutex
    // keeps the list whole when several calls log at once.
    events_.push_back({std::move(what), std::this_thread::get_id()});
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// ---------------------------------------------------------------------------------------------
// Many calls at once, each way of authenticating.

struct ManyCase {
  const char* name;
  Auth auth;
};

class ManyAsyncCallsTest : public ::testing::TestWithParam<ManyCase> {};

// The callbacks check each answer as it comes. Afterwards the server's list shows how the calls
// were authenticated, and the Logger's events show that none was logged twice.
TEST_P(ManyAsyncCallsTest, EveryCallIsAuthenticatedAndAnsweredOnce) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  ApiServer server([](const ReceivedRequest& r, ServerExchange& x) {
    // The call's number back, so that each callback sees its own answer.
    x.Send(Reply::Json("[\"" + r.target.substr(r.target.rfind('/') + 1) + "\"]"));
  });
  // A slow token endpoint: the first calls wait for the one fetch.
  server.TokenAnswers({Reply::Json(R"({"access_token":"tok-1","expires_in":3600})")}, 50ms);
  auto client = MakeClient(server, GetParam().auth);
  auto logger = std::make_shared<RecordingLogger>();
  client->Logger = logger;

  // Sized once and not grown later, as atomics cannot be moved. One counter for each call: a
  // single total would let a callback that ran twice hide one that never ran.
  std::vector<std::atomic<int>> ran(kCalls);
  std::atomic<int> wrong{0};
  Countdown all(kCalls);
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads start.
    starters.emplace_back([&, t] {
      // Thread 1 takes 1, 5, 9 and so on up to 197: 50 calls for each thread and no number twice.
      for (int i = t; i < kCalls; i += kThreads) {
        client->CallAPIAsync<std::vector<std::string>>(
            kiv::Context::Background(), "GET", "/vps/" + std::to_string(i), nullptr, true,
            [&, i](kiv::Result<std::vector<std::string>> names) {
              if (!names || *names != std::vector<std::string>{std::to_string(i)}) {
                ADD_FAILURE() << i << ": " << names.error().message();
                ++wrong;
              }
              // Counted before Done, so that the counts are complete when Wait returns.
              ++ran[i];
              all.Done();
            });
      }
    });
  }
  for (auto& starter : starters) starter.join();
  ASSERT_TRUE(all.Wait());

  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(ran[i].load(), 1) << i;
  EXPECT_EQ(wrong.load(), 0);
  const auto calls = server.Requests("/1.0/vps/");
  // Equal, not just enough: a request sent twice would show here even if its callback ran once.
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls));
  for (const auto& r : calls) {
    switch (GetParam().auth) {
      case Auth::kSigned:
        ExpectValidSignature(server, r);
        break;
      case Auth::kOAuth2:
        EXPECT_EQ(r.Header("Host"), "eu.api.kivcloud.com");
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
        break;
      case Auth::kAccessToken:
        EXPECT_EQ(r.Header("Authorization"), "Bearer fixed");
        break;
    }
  }
  const auto times = server.Requests("/1.0/auth/time").size();
  const auto tokens = server.Requests("/auth/oauth2/token").size();
  if (GetParam().auth == Auth::kSigned) {
    // First calls that race may each ask, but not every call.
    EXPECT_GE(times, 1u);
    EXPECT_LT(times, 10u);
  } else {
    EXPECT_EQ(times, 0u);
  }
  // One fetch for all 200 calls: those that came during the 50 ms delay shared it, and the later
  // ones found a token that lasts 3600 s.
  EXPECT_EQ(tokens, GetParam().auth == Auth::kOAuth2 ? 1u : 0u);
  // The token request is never shown to the Logger; every API request is, once.
  int api_requests = 0;
  for (const auto& e : logger->events()) {
    EXPECT_THAT(e.what, ::testing::Not(HasSubstr("oauth2")));
    // The prefix leaves out the other hooks, and the path leaves out requests that are not the
    // test's own calls.
    if (e.what.starts_with("request ") && e.what.find("/vps/") != std::string::npos) {
      ++api_requests;
    }
  }
  EXPECT_EQ(api_requests, kCalls);
}

INSTANTIATE_TEST_SUITE_P(Auth, ManyAsyncCallsTest,
                         ::testing::Values(ManyCase{"signed", Auth::kSigned},
                                           ManyCase{"oauth2", Auth::kOAuth2},
                                           ManyCase{"access token", Auth::kAccessToken}),
                         kiv::testing::ByCaseName());

// Kept connections that the server ends under the calls: each call is still answered once.
struct FaultCase {
  const char* name;
  // True runs the case against the HTTP/2 server, false against the HTTP/1.1 one.
  bool h2;
};

class AsyncFaultsTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AsyncFaultsTest, KeptConnectionsEndedByTheServerLoseNoCall) {
  // Far more than one connection carries: at three answers each, the HTTP/1.1 server needs at
  // least 34 connections for 100 calls, so connections end all through the run.
  constexpr int kCalls = 100;
  // HTTP/1.1: a connection ends after three answers without a word; HTTP/2: a GOAWAY after ten.
  TlsServer h1([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("[]")); },
               kiv::testing::TlsOptions{.answers_per_connection = 3});
  kiv::testing::H2Server h2(kiv::testing::H2Options{.goaway_after = 10});
  // Both servers run in either case; the client talks to one of them.
  const std::string url = GetParam().h2 ? h2.url() : h1.url();
  auto client = kiv::NewClientWithSettings({.Endpoint = url + "/1.0", .AccessToken = "fixed"},
                                           kiv::ConfigSources::None());
  ASSERT_TRUE(client.ok()) << client.error().message();

  std::vector<std::future<kiv::Error>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back((*client)->GetAsync("/vps/" + std::to_string(i)));
  }
  for (auto& call : calls) {
    // get alone would block for good on a lost call; the bounded wait turns that into a failure.
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    const kiv::Error e = call.get();
    EXPECT_TRUE(e.ok()) << e.message();
  }
  // A multiset keeps repeats, so a count of 0 means a lost call and 2 a call carried out again
  // after its connection ended.
  std::multiset<std::string> answered;
  for (const auto& r : GetParam().h2 ? h2.carried_out() : h1.requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer fixed");
    answered.insert(r.target);
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answered.count("/1.0/vps/" + std::to_string(i)), 1u) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, AsyncFaultsTest,
                         ::testing::Values(FaultCase{"HTTP/1.1 connections ended unannounced",
                                                     false},
                                           FaultCase{"HTTP/2 GOAWAY", true}),
                         kiv::testing::ByCaseName());

// Starting a call never waits for the time request or the token fetch: the caller is back while
// the server still holds them, and the call ends once they are answered.
class AsyncAuthenticationTest : public ::testing::TestWithParam<ManyCase> {};

TEST_P(AsyncAuthenticationTest, StartingACallWaitsForNoAuthenticationRequest) {
  ApiServer server;
  // Set before the client is made, so that no authentication request can be answered ahead of it.
  server.HoldAuthentication();
  auto client = MakeClient(server, GetParam().auth);
  // Two futures: the outer one is ready when GetAsync has returned, the inner one when the call
  // has ended. launch::async puts GetAsync on a thread of its own; a deferred task would start
  // only at get, and wait_for would never report it ready.
  std::future<std::future<kiv::Error>> starting =
      std::async(std::launch::async, [&] { return client->GetAsync("/vps/"); });
  const bool returned = starting.wait_for(5s) == std::future_status::ready;
  // Comes before the assertion on purpose. If GetAsync did block, the ASSERT would leave the test,
  // and the destructor of a std::async future waits for its task, which would then never finish.
  server.Release();
  ASSERT_TRUE(returned) << "the caller waited for authentication";
  std::future<kiv::Error> call = starting.get();
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  const kiv::Error e = call.get();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(server.Requests("/1.0/vps/").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Auth, AsyncAuthenticationTest,
                         ::testing::Values(ManyCase{"signed", Auth::kSigned},
                                           ManyCase{"oauth2", Auth::kOAuth2}),
                         kiv::testing::ByCaseName());

// A first fetch that fails fails the call that made it, and the next waiting call fetches again:
// its token serves every other call.
TEST(AsyncTokenTest, AFailedFirstFetchIsMadeAgainByTheNextWaitingCall) {
  constexpr int kCalls = 20;
  ApiServer server;
  Reply refused = Reply::Json(R"({"error":"temporarily_unavailable"})", 503);
  // The probe's two ways both refused, then a token.
  server.TokenAnswers({refused, refused, Reply::Json(R"({"access_token":"tok-2"})")}, 50ms);
  auto client = MakeClient(server, Auth::kOAuth2);

  std::vector<std::future<kiv::Error>> calls;
  // The 50 ms delay of each token answer gives these calls time to gather behind the first fetch.
  for (int i = 0; i < kCalls; ++i) calls.push_back(client->GetAsync("/vps/"));
  int failed = 0;
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    // An Error converts to true when it holds a failure, so the body runs for failed calls only.
    if (kiv::Error e = call.get()) {
      ++failed;
      EXPECT_THAT(e.message(), StartsWith("failed to retrieve OAuth2 Access Token: oauth2: "
                                          "\"temporarily_unavailable\""));
    }
  }
  EXPECT_EQ(failed, 1);
  // Two requests for the fetch that failed and one for the fetch after it.
  EXPECT_EQ(server.Requests("/auth/oauth2/token").size(), 3u);
  const auto api = server.Requests("/1.0/vps/");
  // The failed call never reached the API: 20 calls, 19 requests.
  EXPECT_EQ(api.size(), static_cast<std::size_t>(kCalls - 1));
  for (const auto& r : api) EXPECT_EQ(r.Header("Authorization"), "Bearer tok-2");
}

// ---------------------------------------------------------------------------------------------
// Retries: the series of a synchronous call, with its waits on the client's timer.

// A server that answers the API's requests with the replies in turn (an empty reply: the
// connection is closed unanswered), then with 200 and "[]".
ApiServer::Api Scripted(std::vector<std::optional<Reply>> script) {
  // Shared, because Serve copies the handler for each request: a counter held by value would start
  // from 0 in every copy and give the first reply again and again.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [script = std::move(script), next](const ReceivedRequest&, ServerExchange& x) {
    // Read and raised in one atomic step, so that requests that overlap get different replies.
    const std::size_t n = (*next)++;
    if (n >= script.size()) return x.Send(Reply::Json("[]"));
    if (!script[n]) return x.Close();
    x.Send(*script[n]);
  };
}

// An answer with an empty body. The text "0" is not empty, so it does send a Retry-After header;
// only the default leaves the header out.
Reply Status(int status, std::string retry_after = "") {
  Reply reply = Reply::Json("", status);
  reply.reason = "Whatever";
  if (!retry_after.empty()) reply.headers.emplace_back("Retry-After", retry_after);
  return reply;
}

struct RetryCase {
  const char* name;
  std::string method;
  std::vector<std::optional<Reply>> script;
  int requests;                            // that the server receives
  std::string error;                       // empty: success; else the start of the error's text
  std::vector<nanoseconds> exact_waits{};  // when known: each wait that LogAttempt hears
};

class AsyncRetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(AsyncRetryTest, RetriesAsTheSynchronousSeriesDoes) {
  const RetryCase& c = GetParam();
  ApiServer server(Scripted(c.script));
  auto client = MakeClient(server, Auth::kAccessToken);
  std::atomic<int> slept{0};
  // Three attempts at most, so the three failures of the exhausted case use up the series. Sleep
  // returns at once and only counts, which makes any use of it visible in slept.
  client->Retry = kiv::RetryPolicy{.MaxAttempts = 3,
                                   .InitialBackoff = 20ms,
                                   .MaxBackoff = 50ms,
                                   .Sleep = [&](const kiv::Context&, nanoseconds) {
                                     ++slept;
                                     return kiv::Error();
                                   }};
  std::vector<nanoseconds> waits;
  // A local class cannot reach the test's variables, hence the pointer to waits. The hooks that it
  // does not override keep the behavior of kiv::Logger.
  struct WaitLogger : kiv::Logger {
    std::vector<nanoseconds>* waits;
    void LogRequest(const kiv::HttpRequest&) override {}
    void LogResponse(const kiv::HttpResponse&) override {}
    // Pushed without a lock: a single call runs, its attempts follow one another, and the test
    // reads the list only after the call has ended.
    void LogAttempt(int, nanoseconds waited) override { waits->push_back(waited); }
  };
  auto logger = std::make_shared<WaitLogger>();
  logger->waits = &waits;
  client->Logger = logger;

  std::future<kiv::Error> call =
      client->CallAPIAsync(kiv::Context::Background(), c.method, "/vps/", nullptr, true);
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  const kiv::Error e = call.get();

  if (c.error.empty()) {
    EXPECT_TRUE(e.ok()) << e.message();
  } else {
    EXPECT_THAT(e.message(), StartsWith(c.error));
  }
  EXPECT_EQ(server.Requests("/1.0/vps/").size(), static_cast<std::size_t>(c.requests));
  // One wait between two requests: 3 requests make 2 waits, a single request none.
  EXPECT_EQ(waits.size(), static_cast<std::size_t>(c.requests - 1));
  // Only the waits that a Retry-After header settles are given exactly; the others are held to the
  // bound below.
  if (!c.exact_waits.empty()) {
    EXPECT_EQ(waits, c.exact_waits);
  }
  for (nanoseconds wait : waits) EXPECT_LE(wait, 50ms);
  EXPECT_EQ(slept.load(), 0) << "the sleep seam is not the asynchronous road's";
}

// The text for a 503 with an empty body, as Status makes it. A series that used several attempts
// puts their number in front, a single attempt shows it bare.
const std::string k503 = "DOVudidi API error (status code 503): \"\"";

// A script lists only what comes before success: one entry and 2 requests mean that the retry got
// the 200 that Scripted adds. In the exhausted case the last answer, a 503, is reported and not
// the 502 before it. A Retry-After of 3600 s is cut to the MaxBackoff of 50 ms, and one of 0 gives
// a wait of 0 ns.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncRetryTest,
    ::testing::Values(
        RetryCase{"503 then 200", "GET", {Status(503)}, 2, ""},
        RetryCase{"exhausted",
                  "GET",
                  {Status(503), Status(502), Status(503)},
                  3,
                  "after 3 attempts: " + k503},
        RetryCase{"Retry-After 0", "GET", {Status(429, "0")}, 2, "", {0ns}},
        RetryCase{
            "Retry-After above MaxBackoff is capped", "GET", {Status(503, "3600")}, 2, "", {50ms}},
        RetryCase{"GET after no answer", "GET", {std::nullopt}, 2, ""},
        RetryCase{"POST after 503 is not retried", "POST", {Status(503)}, 1, k503}),
    kiv::testing::ByCaseName());

// The same lost answer that a GET survives in the cases above. A POST without an answer may still
// have taken effect, so it is not sent again. MaxAttempts stays at its default, which allows a
// second attempt in the next test, so it is the method that ends this series.
TEST(AsyncRetryTest, APostWithoutAnswerEndsWithNoResponseAfterOneAttempt) {
  ApiServer server(Scripted({std::nullopt}));
  auto client = MakeClient(server, Auth::kAccessToken);
  client->Retry = kiv::RetryPolicy{.InitialBackoff = 1ms};
  const kiv::Error e = client->PostAsync("/vps/", kiv::JSON{{"name", "a"}}).get();
  EXPECT_TRUE(e.Is(kiv::ErrNoResponse())) << e.message();
  EXPECT_THAT(e.message(), ::testing::Not(StartsWith("after")));
  EXPECT_EQ(server.Requests("/1.0/vps/").size(), 1u);
}

// The callback gets the second answer alone; the 503 before it shows only in attempts.
TEST(AsyncRetryTest, ExchangeAsyncGivesTheLastResponseWithItsBodyAndAttempts) {
  Reply answer = Reply::Json(R"(["a"])");
  answer.headers.emplace_back("X-Kiv-QueryID", "q-1");
  ApiServer server(Scripted({Status(503), answer}));
  auto client = MakeClient(server, Auth::kAccessToken);
  client->Retry = kiv::RetryPolicy{.InitialBackoff = 1ms};
  kiv::CallOptions options;
  options.headers.Set("X-Trace", "t-1");

  // ExchangeAsync reports through a callback, so a promise carries the outcome to the test's
  // thread.
  std::promise<kiv::Result<kiv::CallResponse>> outcome;
  client->ExchangeAsync(
      kiv::Context::Background(), "GET", "/vps/", std::nullopt, true,
      [&](kiv::Result<kiv::CallResponse> r) { outcome.set_value(std::move(r)); }, options);
  kiv::Result<kiv::CallResponse> r = outcome.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->attempts, 2);
  EXPECT_EQ(r->response.status_code, 200);
  EXPECT_EQ(r->response.headers.Get("X-Kiv-QueryID"), "q-1");
  EXPECT_EQ(r->response.body->ReadAll().value(), R"(["a"])");
  // Holds for both requests: the retry carries the caller's header like the first attempt.
  for (const auto& sent : server.Requests("/1.0/vps/")) EXPECT_EQ(sent.Header("X-Trace"), "t-1");

  // A header that is the client's own is refused before anything is sent.
  kiv::CallOptions forged;
  forged.headers.Set("Authorization", "Bearer other");
  // A plain optional without a lock will do, since the callback runs on this thread, inside
  // ExchangeAsync.
  std::optional<kiv::Result<kiv::CallResponse>> refused;
  client->ExchangeAsync(
      kiv::Context::Background(), "GET", "/vps/", std::nullopt, true,
      [&](kiv::Result<kiv::CallResponse> r) { refused = std::move(r); }, forged);
  ASSERT_TRUE(refused.has_value()) << "refused on the calling thread, before the call returned";
  EXPECT_THAT(refused->error().message(), HasSubstr("is the client's own"));
}

// ---------------------------------------------------------------------------------------------
// The caller's context.

// An HTTP client of the user's own: the built-in one behind it, and the thread of each Send.
class OwnHttpClient : public kiv::HttpClient {
 public:
  explicit OwnHttpClient(std::shared_ptr<kiv::HttpClient> inner) : inner_(std::move(inner)) {}
  kiv::Result<kiv::HttpResponse> Send(kiv::HttpRequest request) override {
    {
      std::lock_guard lock(mu_);
      // Noted before the request is passed on, so that a Send that fails is recorded too. The lock
      // ends with this block, because the inner Send can block for as long as the server hangs,
      // and holding it would let only one exchange run at a time.
      threads_.push_back(std::this_thread::get_id());
    }
    return inner_->Send(std::move(request));
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::shared_ptr<kiv::HttpClient> inner_;
  mutable std::mutex mu_;
  std::vector<std::thread::id> threads_;
};

// A server whose API requests hang until the client gives up; it counts them as they arrive.
struct StallingServer {
  // Declared before the server, whose handler counts into it, so that it is still alive while the
  // server shuts down.
  std::atomic<int> arrived{0};
  ApiServer server{[this](const ReceivedRequest&, ServerExchange& x) {
    ++arrived;
    x.Hang();
  }};
  // Tests call this before they cancel or destroy, so that a request is really in flight by then.
  bool AwaitArrived(int count) { return kiv::testing::AwaitCount(arrived, count); }
};

// The server never answers, so only cancel can end the call. Without the wait for the arrival, the
// context might be cancelled before the request was sent, which is a different case.
TEST(AsyncContextTest, CancellingEndsTheExchangeAtOnce) {
  StallingServer stalling;
  auto client = MakeClient(stalling.server, Auth::kAccessToken);
  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  std::future<kiv::Error> call = client->CallAPIAsync(ctx, "GET", "/vps/", nullptr, true);
  ASSERT_TRUE(stalling.AwaitArrived(1));
  const auto start = Steady::now();
  cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  // Stricter than the wait above, whose 5 s only keep a lost call from hanging the test.
  EXPECT_LT(Steady::now() - start, 2s);
  const kiv::Error e = call.get();
  EXPECT_TRUE(e.Is(kiv::ErrCanceled())) << e.message();
}

// With an HTTP client of the user's own, whose Send blocks, calls beyond the client's workers
// wait for one; cancelling such a call ends it at once all the same.
TEST(AsyncContextTest, CancellingACallThatWaitsForAWorkerEndsItAtOnce) {
  constexpr int kStalled = 8;
  StallingServer stalling;
  auto client = MakeClient(stalling.server, Auth::kAccessToken);
  // The argument is read before the assignment, so the wrapper holds the client's former
  // HTTPClient and passes each request on to it.
  client->HTTPClient = std::make_shared<OwnHttpClient>(client->HTTPClient);
  std::vector<std::future<kiv::Error>> stalled;
  for (int i = 0; i < kStalled; ++i) stalled.push_back(client->GetAsync("/vps/"));
  // Not all eight: those that wait for a worker do not arrive while the others hang, so waiting
  // for the full number would fail.
  ASSERT_TRUE(stalling.AwaitArrived(4));
  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  std::future<kiv::Error> waiting = client->CallAPIAsync(ctx, "GET", "/waiting", nullptr, true);
  // Checks that the call is still open before cancel, so that its end can be put down to the
  // cancellation.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  const kiv::Error e = waiting.get();
  EXPECT_TRUE(e.Is(kiv::ErrCanceled())) << e.message();
  // The call was still waiting when it was cancelled, so it must not have been sent.
  EXPECT_TRUE(stalling.server.Requests("/1.0/waiting").empty());
}

TEST(AsyncContextTest, TheDeadlineEndsTheExchange) {
  StallingServer stalling;
  auto client = MakeClient(stalling.server, Auth::kAccessToken);
  // Nothing answers, so the 200 ms deadline is what ends the call.
  auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 200ms);
  const kiv::Error e = client->CallAPIAsync(ctx, "GET", "/vps/", nullptr, true).get();
  EXPECT_TRUE(e.Is(kiv::ErrDeadlineExceeded())) << e.message();
  cancel();
}

// This server would answer at once; the empty list at the end shows that the context was looked at
// before anything was sent.
TEST(AsyncContextTest, AContextCancelledBeforeTheStartSendsNothing) {
  ApiServer server;
  auto client = MakeClient(server, Auth::kAccessToken);
  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  cancel();
  const kiv::Error e = client->CallAPIAsync(ctx, "GET", "/vps/", nullptr, true).get();
  EXPECT_TRUE(e.Is(kiv::ErrCanceled())) << e.message();
  EXPECT_TRUE(server.Requests("/1.0/vps/").empty());
}

TEST(AsyncContextTest, CancellingDuringARetryWaitEndsItAtOnce) {
  ApiServer server(Scripted({Status(503, "3600")}));
  auto client = MakeClient(server, Auth::kAccessToken);
  // Retry-After asks for 3600 s and MaxBackoff allows 60, so the wait is 60 s. That is far beyond
  // the 5 s allowed below: a call that ends in time was ended by the cancellation.
  client->Retry = kiv::RetryPolicy{.MaxBackoff = 60s};
  auto logger = std::make_shared<RecordingLogger>();
  client->Logger = logger;
  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  std::future<kiv::Error> call = client->CallAPIAsync(ctx, "GET", "/vps/", nullptr, true);
  // The answer was heard: the call now waits its 60 s.
  const auto heard = [&] {
    for (const auto& e : logger->events()) {
      // The last hook of an exchange, after the one for its response, so only the wait before the
      // next attempt is left once it is heard.
      if (e.what == "duration") return true;
    }
    return false;
  };
  for (auto until = Steady::now() + 10s; !heard() && Steady::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(heard());
  // Shows that the call did not end with the 503 itself.
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout) << "it waits";
  const auto start = Steady::now();
  cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Steady::now() - start, 2s);
  const kiv::Error e = call.get();
  // The attempt that was made is counted, and the reason given is the cancellation, not the 503.
  EXPECT_EQ(e.message(), "after 1 attempt: context canceled");
  EXPECT_TRUE(e.Is(kiv::ErrCanceled()));
  EXPECT_EQ(server.Requests("/1.0/vps/").size(), 1u);
}

// Retry-After asks for 10 s, which MaxBackoff allows, but the deadline is 5 s away. As the wait
// could not end in time, the call ends at once with the 503 instead of a deadline error.
TEST(AsyncContextTest, AWaitBeyondTheDeadlineIsNotBegunAndTheLastAnswerStands) {
  ApiServer server(Scripted({Status(503, "10")}));
  auto client = MakeClient(server, Auth::kAccessToken);
  client->Retry = kiv::RetryPolicy{.MaxBackoff = 60s};
  auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 5s);
  const auto start = Steady::now();
  const kiv::Error e = client->CallAPIAsync(ctx, "GET", "/vps/", nullptr, true).get();
  EXPECT_LT(Steady::now() - start, 4s);
  // The bare text, without the count of attempts that a cancelled wait puts in front.
  EXPECT_EQ(e.message(), k503);
  ASSERT_NE(e.As<kiv::APIError>(), nullptr);
  EXPECT_EQ(server.Requests("/1.0/vps/").size(), 1u);
  cancel();
}

// ---------------------------------------------------------------------------------------------
// Destruction with calls in flight.

TEST(AsyncDestructionTest, EndsEveryCallInFlightBeforeTheDestructorReturns) {
  constexpr int kStalled = 10;  // more than the workers that carry them
  StallingServer stalling;
  // One path answers 503 for a long wait instead.
  stalling.server.SetApi([&](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/1.0/waits") return x.Send(Status(503, "3600"));
    ++stalling.arrived;
    x.Hang();
  });
  auto client = MakeClient(stalling.server, Auth::kAccessToken);
  client->Retry = kiv::RetryPolicy{.MaxBackoff = 60s};

  std::atomic<bool> destroyed{false};
  std::atomic<int> ran{0};
  std::atomic<int> late{0};
  std::mutex mu;
  std::vector<std::string> errors;
  // A callback that starts another call while the client goes: that one ends at once too.
  kiv::Client* const going = client.get();
  std::optional<kiv::Error> started_while_going;
  // It captures by reference, so the copies handed to the calls share one set of counters and one
  // list.
  auto record = [&](kiv::Error e) {
    // destroyed is set only after reset has returned, so a callback that finds it set came too
    // late.
    if (destroyed) ++late;
    EXPECT_TRUE(e.Is(kiv::ErrCanceled())) << e.message();
    std::lock_guard lock(mu);
    errors.push_back(e.message());
    // Counted under mu, so exactly one callback sees 1 and starts the extra call.
    if (++ran == 1) {
      // Goes through the raw pointer, because unique_ptr::reset clears client before it runs the
      // destructor. The inner callback takes no lock: it can run inside this call, while record
      // still holds mu.
      going->CallAPIAsync(
          kiv::Context::Background(), "GET", "/vps/", nullptr, true,
          std::function<void(kiv::Error)>([&](kiv::Error again) { started_while_going = again; }));
    }
  };
  std::future<kiv::Error> waiting = client->GetAsync("/waits");
  for (auto until = Steady::now() + 10s;
       stalling.server.Requests("/1.0/waits").empty() && Steady::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);  // the 503 heard, its wait begun
  for (int i = 0; i < kStalled; ++i) {
    client->CallAPIAsync(kiv::Context::Background(), "GET", "/vps/", nullptr, true,
                         std::function<void(kiv::Error)>(record));
  }
  // One arrival is enough to know that an exchange is under way when the client goes.
  ASSERT_TRUE(stalling.AwaitArrived(1));

  const auto start = Steady::now();
  client.reset();
  destroyed = true;
  EXPECT_LT(Steady::now() - start, 5s);
  // The call to "/waits" reports through its future and the extra call through its own callback,
  // so neither is counted in ran.
  EXPECT_EQ(ran.load(), kStalled);
  // A wait of zero: the future has to be ready already when reset returns.
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  const kiv::Error waited = waiting.get();
  EXPECT_TRUE(waited.Is(kiv::ErrCanceled()));
  EXPECT_EQ(waited.message(), "the client was destroyed before the call ended");
  for (const std::string& text : errors) {
    EXPECT_EQ(text, "the client was destroyed before the call ended");
  }
  ASSERT_TRUE(started_while_going.has_value());
  EXPECT_EQ(started_while_going->message(), "the client was destroyed before the call ended");
  // Leaves time for a stray callback to show itself; the counts must not move any more.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), kStalled);
  EXPECT_EQ(late.load(), 0);
}

// The client is destroyed from inside one of its own calls while another one hangs. A destructor
// that waited for the running callback would be waiting for itself, and gone would never be set.
TEST(AsyncDestructionTest, ACallbackThatDestroysTheClientDoesNotDeadlock) {
  StallingServer stalling;
  stalling.server.SetApi([&](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/1.0/quick") return x.Send(Reply::Json("[]"));
    ++stalling.arrived;
    x.Hang();
  });
  auto client = MakeClient(stalling.server, Auth::kAccessToken);
  std::future<kiv::Error> stalled = client->GetAsync("/stalled");
  ASSERT_TRUE(stalling.AwaitArrived(1));
  std::promise<void> gone;
  client->CallAPIAsync(kiv::Context::Background(), "GET", "/quick", nullptr, true,
                       std::function<void(kiv::Error)>([&](kiv::Error) {
                         client.reset();
                         gone.set_value();
                       }));
  ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
  // The call that hung has ended too by the time reset returned, so no further wait is allowed.
  ASSERT_EQ(stalled.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(stalled.get().message(), "the client was destroyed before the call ended");
}

// ---------------------------------------------------------------------------------------------
// Threads, hooks and the forms of the calls.

TEST(AsyncThreadsTest, TheLoggerHearsEachAttemptOnceOnTheThreadThatCarriesIt) {
  // One scripted 503 and then a 200 make two attempts, so that the threads of each can be
  // compared.
  ApiServer server(Scripted({Status(503)}));
  auto client = MakeClient(server, Auth::kAccessToken);
  auto own = std::make_shared<OwnHttpClient>(client->HTTPClient);
  client->HTTPClient = own;
  client->Retry = kiv::RetryPolicy{.InitialBackoff = 1ms};
  auto logger = std::make_shared<RecordingLogger>();
  client->Logger = logger;

  std::thread::id callback_thread;
  std::promise<kiv::Error> outcome;
  client->CallAPIAsync(kiv::Context::Background(), "GET", "/vps/", nullptr, true,
                       std::function<void(kiv::Error)>([&](kiv::Error e) {
                         callback_thread = std::this_thread::get_id();
                         outcome.set_value(e);
                       }));
  const kiv::Error e = outcome.get_future().get();
  ASSERT_TRUE(e.ok()) << e.message();

  const auto events = logger->events();
  std::vector<std::string> heard;
  for (const auto& event : events) heard.push_back(event.what);
  const std::string url = server.url() + "/1.0/vps/";
  // Events 0 to 2 belong to the first exchange, 3 announces the second attempt and 4 to 6 belong
  // to the second exchange. The indexes below rest on this order.
  EXPECT_THAT(heard,
              ::testing::ElementsAre("request " + url, "response 503", "duration", "attempt 2",
                                     "request " + url, "response 200", "duration"));
  const auto sends = own->threads();
  ASSERT_EQ(sends.size(), 2u);
  const auto caller = std::this_thread::get_id();
  // Each exchange's hooks on the thread of its Send, a worker's; the next attempt's start on
  // another thread than the caller's too.
  for (std::size_t i : {0u, 1u, 2u}) EXPECT_EQ(events[i].thread, sends[0]) << heard[i];
  for (std::size_t i : {4u, 5u, 6u}) EXPECT_EQ(events[i].thread, sends[1]) << heard[i];
  EXPECT_NE(events[3].thread, caller);
  for (const auto& thread : sends) EXPECT_NE(thread, caller);
  // The callback runs where the last exchange ran, without a change of thread in between.
  EXPECT_EQ(callback_thread, sends[1]);
}

TEST(AsyncFormsTest, FuturesAndCallbacksDecodeIntoTheirTypes) {
  // One path for each kind of answer. Any other path echoes the body, or sends null when the
  // request had none, as the DELETE below.
  ApiServer server([](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/1.0/list") return x.Send(Reply::Json(R"(["a","b"])"));
    if (r.target == "/1.0/number") return x.Send(Reply::Json("42"));
    if (r.target == "/1.0/object") return x.Send(Reply::Json(R"({"not":"a list"})"));
    if (r.target == "/1.0/missing") return x.Send(Reply::Json(R"({"message":"no such"})", 404));
    x.Send(Reply::Json(r.body.empty() ? "null" : r.body));  // an echo
  });
  auto client = MakeClient(server, Auth::kAccessToken);

  kiv::Result<std::vector<std::string>> list =
      client->GetAsync<std::vector<std::string>>("/list").get();
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  kiv::Result<std::int64_t> number = client->GetAsync<std::int64_t>("/number").get();
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(*number, 42);
  kiv::Result<kiv::RawJSON> raw = client->GetAsync<kiv::RawJSON>("/object").get();
  ASSERT_TRUE(raw.ok());
  // RawJSON keeps the text as it was sent, so an object that cannot become a list is fine here.
  EXPECT_EQ(raw->text, R"({"not":"a list"})");
  kiv::Result<kiv::JSON> echoed = client->PostAsync<kiv::JSON>("/echo", kiv::JSON{{"n", 1}}).get();
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ((*echoed)["n"], "1");  // numbers keep their literal text
  EXPECT_TRUE(client->PutAsync("/echo", kiv::JSON{{"n", 2}}).get().ok());
  EXPECT_TRUE(client->DeleteAsync("/echo").get().ok());

  // A typed decoding error, and an error answer.
  kiv::Result<std::vector<std::string>> wrong =
      client->GetAsync<std::vector<std::string>>("/object").get();
  // The answer was valid JSON of another shape, so this failure comes from decoding and not from
  // the server.
  ASSERT_FALSE(wrong.ok());
  EXPECT_FALSE(wrong.error().message().empty());
  const kiv::Error missing = client->DeleteAsync("/missing").get();
  ASSERT_NE(missing.As<kiv::APIError>(), nullptr);
  EXPECT_EQ(missing.As<kiv::APIError>()->Message, "no such");

  // A body that is no JSON fails on the calling thread, before the call returns.
  std::optional<kiv::Error> unsent;
  client->CallAPIAsync(kiv::Context::Background(), "POST", "/echo", kiv::RawJSON{"{not json"}, true,
                       std::function<void(kiv::Error)>([&](kiv::Error e) { unsent = e; }));
  ASSERT_TRUE(unsent.has_value());
  EXPECT_FALSE(unsent->ok());
  // The POST, the PUT and the DELETE; the body that was no JSON has added no request.
  EXPECT_EQ(server.Requests("/1.0/echo").size(), 3u);
}

TEST(AsyncFormsTest, ACallbackThatThrowsLeavesTheOtherCallsRunning) {
  ApiServer server;
  auto client = MakeClient(server, Auth::kAccessToken);
  // With an HTTP client of the user's own the calls are carried by the client's workers, so the
  // callbacks throw on their threads.
  client->HTTPClient = std::make_shared<OwnHttpClient>(client->HTTPClient);
  constexpr int kCalls = 8;  // more than the workers, so that each of them throws at least once
  Countdown thrown(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    client->CallAPIAsync(kiv::Context::Background(), "GET", "/vps/", nullptr, true,
                         std::function<void(kiv::Error)>([&](kiv::Error) {
                           // Comes before the throw, or the count would never reach zero.
                           thrown.Done();
                           throw std::runtime_error("the user's own");
                         }));
  }
  ASSERT_TRUE(thrown.Wait());
  // Needs a worker that is still running after the throws.
  EXPECT_TRUE(client->GetAsync("/vps/").get().ok());
}

}  // namespace
