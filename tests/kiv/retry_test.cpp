// SPDX-License-Identifier: Apache-2.0
// Client::Retry against a real TLS server on loopback: which answers and failures are tried
// again, how long the client waits, fresh credentials per attempt, and the caller's context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "case_name.hpp"
#include "client_access.hpp"
#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/retry_rules.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/kiv.hpp"
#include "loopback_sockets.hpp"
#include "scoped_env.hpp"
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
using SystemClock = std::chrono::system_clock;

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(SystemClock::time_point t) {
  // An HTTP date has whole seconds, so up to one second of t is lost and a wait computed from the
  // date can come out shorter than asked for. That is why the row with a date 3 s ahead accepts
  // less than 3 s.
  const std::time_t seconds = SystemClock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm instead of a shared static one, so handler calls that run at once
  // do not overwrite each other's date.
  gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// What the server does with one request.
struct Step {
  int status = 200;
  std::string retry_after{};            // a header value, sent when not empty
  // Kept as an offset because the case tables are built before the server runs; a fixed date would
  // already have aged when the step is answered.
  std::optional<int> retry_after_in{};  // seconds from the moment of answering, as an HTTP date
  std::string body{};                   // empty, so that HEAD answers leave nothing on the line
  std::string raw{};                    // sent as it is, then the connection is closed
  bool close = false;                   // the connection is closed before any answer

  static Step Status(int status, std::string retry_after = "") {
    return Step{.status = status, .retry_after = std::move(retry_after)};
  }
  static Step Closed() { return Step{.close = true}; }
  // The fields have an order of precedence: close wins over raw, and raw wins over a regular
  // reply, so a step with raw set ignores status and Retry-After. The method changes no shared
  // state and can run outside the server's lock.
  void Answer(ServerExchange& x) const {
    if (close) return x.Close();
    if (!raw.empty()) {
      x.SendRaw(raw);
      return x.Close();
    }
    Reply reply = Reply::Json(body, status);
    // The trace test expects this reason phrase in the status text that the logger sees, as in
    // "503 Whatever".
    reply.reason = status == 200 ? "OK" : "Whatever";
    if (!retry_after.empty()) reply.headers.emplace_back("Retry-After", retry_after);
    if (retry_after_in) {
      reply.headers.emplace_back(
          "Retry-After", HttpDate(SystemClock::now() + std::chrono::seconds(*retry_after_in)));
    }
    x.Send(reply);
  }
};

// A server that answers its requests with the steps in turn, then with 200 and "[]".
class ScriptedServer {
 public:
  // A request may come in while the test calls Script, so the step is picked and next_ advanced
  // under the mutex, and the answer is sent after it is released. With two steps scripted, the
  // third request gets 200.
  ScriptedServer()
      : server_([this](const ReceivedRequest& r, ServerExchange& x) {
          std::optional<Step> step;
          {
            std::lock_guard lock(mu_);
            // The clock request of a signed client takes no step, so a script reads the same
            // whether or not the client signs.
            if (r.target == "/1.0/auth/time") return x.Send(Reply::Json("0"));
            // This is a copy, because Script may replace the vector as soon as the lock is gone.
            if (next_ < steps_.size()) step = steps_[next_++];
          }
          if (step) return step->Answer(x);
          // An answer to HEAD has no body on the line; two stray bytes would be read as the start
          // of the next answer on a kept connection.
          x.Send(Reply::Json(r.method == "HEAD" ? "" : "[]"));
        }) {}

  // Starts a new script from its first step, also in the middle of a test. Requests that the
  // server has already recorded stay recorded, so later counts go on from the earlier ones.
  void Script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
    next_ = 0;
  }
  TlsServer& server() { return server_; }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mu_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  // Declared last because the handler uses the members above: they must exist before the server
  // starts and outlive it when it stops.
  TlsServer server_;
};

// Counts what the client's Logger sees; called on the calling thread.
class CountingLogger : public kiv::Logger {
 public:
  void LogRequest(const kiv::HttpRequest&) override { ++requests; }
  void LogResponse(const kiv::HttpResponse& r) override {
    ++responses;
    statuses.push_back(r.status_code);
  }
  // Plain counters suit calls from one thread at a time; the test with several threads uses
  // atomics of its own instead.
  int requests = 0;
  int responses = 0;
  std::vector<int> statuses;
};

// A policy whose waits are recorded instead of slept.
struct RecordedWaits {
  std::vector<nanoseconds> waits;
  // Sleep keeps a pointer to this object, so the object must stay in place and outlive the calls
  // that use the policy. The back-off bounds that follow from these values are 100 ms, 200 ms, 400
  // ms and so on, up to 5 s.
  kiv::RetryPolicy Policy(int attempts = 3) {
    kiv::RetryPolicy policy;
    policy.MaxAttempts = attempts;
    policy.InitialBackoff = 100ms;
    policy.MaxBackoff = 5s;
    policy.Sleep = [this](const kiv::Context&, nanoseconds wait) {
      waits.push_back(wait);
      // No error means that the wait is over and the series goes on; an error here would end it.
      return kiv::Error();
    };
    return policy;
  }
};

// A client of the server that sends no credentials.
std::unique_ptr<kiv::Client> ClientFor(const std::string& url) {
  auto client = kiv::NewClient(url + "/1.0", "", "", "consumer");
  // An EXPECT, since the ASSERT macros return without a value and cannot stand in a function that
  // returns a pointer.
  EXPECT_TRUE(client.ok()) << client.error().message();
  return std::move(client).value();
}

// The range in which one wait must lie.
struct Wait {
  // Both ends are included. A back-off may fall anywhere from zero to its bound, so its row can
  // give only a range, while a Retry-After in seconds is exact and has low equal to high.
  nanoseconds low, high;
};
Wait Exactly(nanoseconds wait) {
  return {wait, wait};
}
Wait UpTo(nanoseconds bound) {
  return {0ns, bound};
}

// One series of attempts: the script, the policy and what must come of them. requests counts the
// first attempt too, so a row with two waits has three requests.
struct SeriesCase {
  const char* name;
  std::string method;
  std::vector<Step> steps;
  int requests;             // that the server receives
  std::string error;        // empty: the call succeeds; else the start of its text
  std::vector<Wait> waits;  // one per retry
  int attempts = 4;
  bool all_methods = false;
};

class RetrySeriesTest : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(RetrySeriesTest, RetriesWhatALaterAttemptMayMend) {
  const SeriesCase& c = GetParam();
  ScriptedServer server;
  server.Script(c.steps);
  auto client = ClientFor(server.url());
  auto logger = std::make_shared<CountingLogger>();
  client->Logger = logger;
  RecordedWaits recorded;
  client->Retry = recorded.Policy(c.attempts);
  client->Retry->RetryAllMethods = c.all_methods;

  const kiv::Error e = client->CallAPI(c.method, "/vps/", nullptr, nullptr, true);

  const auto requests = server.server().requests();
  EXPECT_EQ(static_cast<int>(requests.size()), c.requests);
  for (const auto& r : requests) EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(logger->requests, c.requests);  // every attempt
  if (c.error.empty()) {
    EXPECT_TRUE(e.ok()) << e.message();
  } else {
    // Only the start is compared, because a transport error goes on with the server's port and
    // further text that varies.
    EXPECT_THAT(e.message(), StartsWith(c.error));
  }
  // An ASSERT, because the loop below indexes both lists with one counter.
  ASSERT_EQ(recorded.waits.size(), c.waits.size());
  for (std::size_t i = 0; i < c.waits.size(); ++i) {
    EXPECT_GE(recorded.waits[i], c.waits[i].low) << "wait " << i;
    EXPECT_LE(recorded.waits[i], c.waits[i].high) << "wait " << i;
  }
}

// The text of a 503 with an empty body. When retries are used up, the same text follows a prefix
// that counts the attempts.
const std::string k503 = "DOVudidi API error (status code 503): \"\"";

// Back-off bounds double from 100 ms, and a readable Retry-After replaces them: 3600 s is cut to
// MaxBackoff, 5 s, and a past date gives 0. Of the statuses here 429, 502, 503 and 504 are tried
// again, for GET, HEAD, PUT and DELETE in capitals, or for POST too when all methods are allowed.
// A connection cut before the status line is complete counts as no answer and is retried; cut
// within the headers, it is not. A body that breaks off leaves the decision to the status, so the
// 503 is retried and the 200 becomes an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetrySeriesTest,
    ::testing::Values(
        SeriesCase{"503 503 200",
                   "GET",
                   {Step::Status(503), Step::Status(503)},
                   3,
                   "",
                   {UpTo(100ms), UpTo(200ms)}},
        SeriesCase{"502 504 429 200: bounds double",
                   "GET",
                   {Step::Status(502), Step::Status(504), Step::Status(429)},
                   4,
                   "",
                   {UpTo(100ms), UpTo(200ms), UpTo(400ms)}},
        SeriesCase{"exhausted: the last error after the count",
                   "GET",
                   {Step::Status(503), Step::Status(502), Step::Status(504), Step::Status(503)},
                   4,
                   "after 4 attempts: " + k503,
                   {UpTo(100ms), UpTo(200ms), UpTo(400ms)}},
        SeriesCase{"429 Retry-After 0", "GET", {Step::Status(429, "0")}, 2, "", {Exactly(0s)}},
        SeriesCase{"429 Retry-After 1", "GET", {Step::Status(429, "1")}, 2, "", {Exactly(1s)}},
        SeriesCase{"503 Retry-After above MaxBackoff is capped",
                   "GET",
                   {Step::Status(503, "3600")},
                   2,
                   "",
                   {Exactly(5s)}},
        SeriesCase{"503 Retry-After as a date",
                   "GET",
                   {Step{.status = 503, .retry_after_in = 3}},
                   2,
                   "",
                   {Wait{2s - 500ms, 3s}}},
        SeriesCase{"503 Retry-After as a date in the past",
                   "GET",
                   {Step{.status = 503, .retry_after_in = -60}},
                   2,
                   "",
                   {Exactly(0s)}},
        SeriesCase{"503 Retry-After as a date beyond MaxBackoff",
                   "GET",
                   {Step::Status(503, "Fri, 31 Dec 9999 23:59:59 GMT")},
                   2,
                   "",
                   {Exactly(5s)}},
        SeriesCase{"unusable Retry-After falls back to the back-off",
                   "GET",
                   {Step::Status(503, "soon")},
                   2,
                   "",
                   {UpTo(100ms)}},
        SeriesCase{"400 is not retried",
                   "GET",
                   {Step::Status(400)},
                   1,
                   "DOVudidi API error (status code 400): \"\"",
                   {}},
        SeriesCase{"500 is not retried",
                   "GET",
                   {Step::Status(500)},
                   1,
                   "DOVudidi API error (status code 500): \"\"",
                   {}},
        SeriesCase{"Retry-After on a 400 changes nothing",
                   "GET",
                   {Step::Status(400, "0")},
                   1,
                   "DOVudidi API error (status code 400)",
                   {}},
        SeriesCase{"POST is not retried", "POST", {Step::Status(503)}, 1, k503, {}},
        SeriesCase{"PATCH is not retried", "PATCH", {Step::Status(503)}, 1, k503, {}},
        SeriesCase{"POST is retried when all methods are",
                   "POST",
                   {Step::Status(503), Step::Status(429, "0")},
                   3,
                   "",
                   {UpTo(100ms), Exactly(0s)},
                   4,
                   true},
        SeriesCase{"PUT", "PUT", {Step::Status(503)}, 2, "", {UpTo(100ms)}},
        SeriesCase{"DELETE", "DELETE", {Step::Status(503)}, 2, "", {UpTo(100ms)}},
        SeriesCase{"HEAD", "HEAD", {Step::Status(503)}, 2, "", {UpTo(100ms)}},
        SeriesCase{"lower-case get is another method", "get", {Step::Status(503)}, 1, k503, {}},
        SeriesCase{"closed before any answer byte",
                   "GET",
                   {Step::Closed(), Step::Closed()},
                   3,
                   "",
                   {UpTo(100ms), UpTo(200ms)}},
        SeriesCase{"closed before any answer byte, exhausted",
                   "GET",
                   {Step::Closed(), Step::Closed()},
                   2,
                   "after 2 attempts: GET \"https://127.0.0.1:",
                   {UpTo(100ms)},
                   2},
        SeriesCase{"POST closed before any answer byte is not retried",
                   "POST",
                   {Step::Closed()},
                   1,
                   "POST \"https://127.0.0.1:",
                   {}},
        SeriesCase{"closed within the status line counts as no answer",
                   "GET",
                   {Step{.raw = "HTTP/1.1 50"}},
                   2,
                   "",
                   {UpTo(100ms)}},
        SeriesCase{"closed within the headers is not retried",
                   "GET",
                   {Step{.raw = "HTTP/1.1 503 Busy\r\nRetry-After: 0\r\n"}},
                   1,
                   "GET \"https://127.0.0.1:",
                   {}},
        SeriesCase{"a 503 whose body breaks off is still a 503",
                   "GET",
                   {Step{.raw = "HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc"}},
                   2,
                   "",
                   {UpTo(100ms)}},
        SeriesCase{"a 200 whose body breaks off is not retried",
                   "GET",
                   {Step{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}},
                   1,
                   "GET \"https://127.0.0.1:",
                   {}},
        SeriesCase{"one attempt: no retry", "GET", {Step::Status(503)}, 1, k503, {}, 1},
        SeriesCase{"no attempt counts as one", "GET", {Step::Status(503)}, 1, k503, {}, 0}),
    kiv::testing::ByCaseName());

// What reaches the server when a connection fails around a request: exactly as many requests as
// the retry policy sends, and an error that tells whether the request may have arrived.
enum class Fault {
  kClosedAfterReading,  // the server reads the request and closes without answering
  kDroppedBeforeTls,    // the connection closes before the client could write anything
};
// kNoResponse means that the request may have reached the server, so sending it again could do its
// work twice. kConnect means that nothing of it arrived, so even a POST may go again.
enum class Outcome { kOk, kNoResponse, kConnect };

// arrived and attempts can differ. The transport may resend a GET within one attempt, which gives
// 2 arrived and 1 logged, and an attempt whose connection drops early reaches nobody, which gives
// 0 arrived and 1 logged.
struct OnceCase {
  const char* name;
  std::string method;
  Fault fault;
  bool reused;   // the request goes out on a connection kept from the time request
  bool retry;    // Client::Retry set (RetryAllMethods unset)
  int arrived;   // requests of `method` that the server read
  int attempts;  // requests that the Logger saw
  Outcome outcome;
};

class ExactlyOnceTest : public ::testing::TestWithParam<OnceCase> {};

TEST_P(ExactlyOnceTest, SendsWhatThePolicySendsAndSaysWhetherItArrived) {
  const OnceCase& c = GetParam();
  ScriptedServer server;
  // There is a single closed step, and what comes after it gets 200, so a request that is sent
  // again succeeds and shows up in arrived.
  if (c.fault == Fault::kClosedAfterReading) server.Script({Step::Closed()});
  // A signed client measures the clock offset first and leaves that connection open.
  auto made = c.reused ? kiv::NewClient(server.url() + "/1.0", "key", "secret", "consumer")
                       : kiv::NewClient(server.url() + "/1.0", "", "", "consumer");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // One star opens the result and the other the pointer inside it; made must therefore outlive
  // this reference.
  kiv::Client& client = **made;
  if (c.reused) {
    // This comes before the logger and the call under test: it leaves an open connection for the
    // call to reuse, and its own request stays out of the logger's count.
    ASSERT_TRUE(client.TimeDelta().ok());
  }
  // Drops a single connection. Under Retry the second attempt then connects normally, which gives
  // one arrived request for two attempts.
  if (c.fault == Fault::kDroppedBeforeTls) server.server().DropConnections(1);
  auto logger = std::make_shared<CountingLogger>();
  client.Logger = logger;
  RecordedWaits recorded;
  if (c.retry) client.Retry = recorded.Policy();

  const kiv::Error e = client.CallAPI(c.method, "/vps/", nullptr, nullptr, true);

  int arrived = 0;
  for (const auto& r : server.server().requests()) {
    // Adds 1 when both conditions hold. The target is checked as well, because the clock request
    // could share its method with a GET under test.
    arrived += r.method == c.method && r.target != "/1.0/auth/time";
  }
  EXPECT_EQ(arrived, c.arrived);
  EXPECT_EQ(logger->requests, c.attempts);
  if (c.reused) {
    EXPECT_EQ(server.server().requests().front().connection, 1);
  }
  switch (c.outcome) {
    case Outcome::kOk:
      EXPECT_TRUE(e.ok()) << e.message();
      break;
    // The two errors must exclude each other, since a caller can tell by them whether a repeated
    // request might be a duplicate.
    case Outcome::kNoResponse:
      EXPECT_TRUE(e.Is(kiv::ErrNoResponse())) << e.message();
      EXPECT_FALSE(e.Is(kiv::ErrConnect())) << e.message();
      break;
    case Outcome::kConnect:
      EXPECT_TRUE(e.Is(kiv::ErrConnect())) << e.message();
      EXPECT_FALSE(e.Is(kiv::ErrNoResponse())) << e.message();
      break;
  }
}

// When the server closes after reading, POST and PATCH arrive once, with or without a policy, and
// the error says that no response came. A GET on a kept connection arrives twice in a single
// attempt, because the transport sends it again on a new connection. When the connection drops
// before TLS, nothing arrives, so under Retry even POST and PATCH go again.
INSTANTIATE_TEST_SUITE_P(
    Faults, ExactlyOnceTest,
    ::testing::Values(
        OnceCase{"POST on a reused connection closed unanswered", "POST",
                 Fault::kClosedAfterReading, true, false, 1, 1, Outcome::kNoResponse},
        OnceCase{"POST on a reused connection closed unanswered, under Retry", "POST",
                 Fault::kClosedAfterReading, true, true, 1, 1, Outcome::kNoResponse},
        OnceCase{"PATCH on a reused connection closed unanswered, under Retry", "PATCH",
                 Fault::kClosedAfterReading, true, true, 1, 1, Outcome::kNoResponse},
        OnceCase{"GET on a reused connection closed unanswered goes once more on a new one", "GET",
                 Fault::kClosedAfterReading, true, false, 2, 1, Outcome::kOk},
        OnceCase{"GET on a reused connection closed unanswered, under Retry", "GET",
                 Fault::kClosedAfterReading, true, true, 2, 1, Outcome::kOk},
        OnceCase{"POST on a new connection closed unanswered", "POST", Fault::kClosedAfterReading,
                 false, true, 1, 1, Outcome::kNoResponse},
        OnceCase{"POST whose connection closed before it was written", "POST",
                 Fault::kDroppedBeforeTls, false, false, 0, 1, Outcome::kConnect},
        OnceCase{"POST whose connection closed before it was written, under Retry", "POST",
                 Fault::kDroppedBeforeTls, false, true, 1, 2, Outcome::kOk},
        OnceCase{"PATCH whose connection closed before it was written, under Retry", "PATCH",
                 Fault::kDroppedBeforeTls, false, true, 1, 2, Outcome::kOk}),
    kiv::testing::ByCaseName());

// Client::Exchange, the road of every call: the answer comes back undecoded, whatever its status,
// with the head that a caller may need.
TEST(ExchangeTest, ReturnsTheLastAnswerUndecodedWithItsAttempts) {
  ScriptedServer server;
  Step busy = Step::Status(503);
  busy.body = R"({"class":"Server::Busy","message":"later"})";
  // The 503 is tried again and the 404 is not, so the series ends on the second attempt. Exchange
  // returns ok() for the 404, because turning a status into an error is left to UnmarshalResponse,
  // which also puts the count of attempts before the text.
  server.Script({busy, Step::Status(404)});
  auto client = ClientFor(server.url());
  RecordedWaits recorded;
  client->Retry = recorded.Policy();

  kiv::Result<kiv::CallResponse> answer =
      client->Exchange(kiv::Context::Background(), "GET", "/vps/", std::nullopt, true);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->attempts, 2);
  EXPECT_EQ(answer->response.status_code, 404);
  EXPECT_EQ(answer->response.headers.Get("Content-Type"), "application/json");
  const kiv::Error e = client->UnmarshalResponse(*answer, nullptr);
  EXPECT_THAT(e.message(), StartsWith("after 2 attempts: DOVudidi API error (status code 404)"));
  EXPECT_EQ(e.As<kiv::APIError>()->Code, 404);
}

TEST(ExchangeTest, AnAnswerThatEndsTheSeriesAtTheDeadlineIsStillReadable) {
  ScriptedServer server;
  Step busy = Step::Status(503);
  busy.body = R"({"class":"Server::Busy","message":"later"})";
  server.Script({busy});
  auto client = ClientFor(server.url());
  kiv::RetryPolicy policy;
  // Plays a wait that the deadline cuts off, without taking the time. The error must end the
  // series but not replace the 503 already received.
  policy.Sleep = [](const kiv::Context&, nanoseconds) { return kiv::ErrDeadlineExceeded(); };
  client->Retry = policy;

  kiv::Result<kiv::CallResponse> answer =
      client->Exchange(kiv::Context::Background(), "GET", "/vps/", std::nullopt, true);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->attempts, 1);
  EXPECT_EQ(answer->response.status_code, 503);
  // Deciding about a retry must not have used up the body: all of it is still there for the
  // caller.
  kiv::Result<std::string> body = answer->response.body->ReadAll();
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, busy.body);
  EXPECT_EQ(server.server().requests().size(), 1u);
}

TEST(ExchangeTest, CallOptionsGiveHeadersAndARetryPolicyForOneCall) {
  ScriptedServer server;
  server.Script({Step::Status(503)});
  auto client = ClientFor(server.url());
  RecordedWaits recorded;
  kiv::CallOptions options;
  options.headers.Set("X-Request-Tag", "tag-1");
  // Although given in lower case, it must take the place of the client's own Accept header and not
  // stand beside it, hence the count of 1 below.
  options.headers.Set("accept", "application/json; version=2");
  options.retry = recorded.Policy();

  // The PUT carries a body, so the second attempt shows that the body and the headers of the
  // options are sent again in full.
  kiv::Result<kiv::CallResponse> answer = client->Exchange(
      kiv::Context::Background(), "PUT", "/vps/web-1", R"({"a":1})", true, options);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->response.status_code, 200);
  // The policy of the options serves this call alone and leaves the client's field unset.
  EXPECT_FALSE(client->Retry.has_value());
  const auto requests = server.server().requests();
  ASSERT_EQ(requests.size(), 2u);  // the call's own policy retried the 503
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("X-Request-Tag"), "tag-1");
    EXPECT_EQ(r.HeaderCount("Accept"), 1);
    EXPECT_EQ(r.Header("Accept"), "application/json; version=2");
    EXPECT_EQ(r.body, R"({"a":1})");
    EXPECT_EQ(r.Header("Content-Type"), "application/json;charset=utf-8");
  }

  // One attempt for this call, whatever the client's policy says.
  client->Retry = recorded.Policy();
  server.Script({Step::Status(503)});
  answer = client->Exchange(kiv::Context::Background(), "GET", "/vps/", std::nullopt, true,
                            kiv::CallOptions{.retry = kiv::RetryPolicy{.MaxAttempts = 1}});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->response.status_code, 503);
  // Two requests come from the first call and one from this: the server's record spans both
  // scripts.
  EXPECT_EQ(server.server().requests().size(), 3u);
}

TEST(ExchangeTest, CredentialHeadersOfTheCallerAreRefusedBeforeAnythingIsSent) {
  ScriptedServer server;
  auto client = ClientFor(server.url());
  // The names come in several spellings because the check ignores case, as HTTP header names do;
  // the message repeats the name as the caller gave it.
  for (const char* name : {"Authorization", "x-kiv-signature", "X-Kiv-Timestamp", "X-Kiv-Consumer",
                           "X-Kiv-Application"}) {
    kiv::CallOptions options;
    options.headers.Set(name, "forged");
    kiv::Result<kiv::CallResponse> answer =
        client->Exchange(kiv::Context::Background(), "GET", "/vps/", std::nullopt, true, options);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error().message(),
              "header \"" + std::string(name) + "\" is the client's own and cannot be given");
  }
  EXPECT_TRUE(server.server().requests().empty());
}

// Every hook of a logger, in the order a retried call calls them.
class TracingLogger : public kiv::Logger {
 public:
  void LogRequest(const kiv::HttpRequest& r) override { events.push_back("request " + r.method); }
  void LogResponse(const kiv::HttpResponse& r) override {
    events.push_back("response " + std::to_string(r.status_code));
  }
  // Called in place of LogResponse when an attempt brings no answer. The text is kept apart from
  // events because it holds the server's URL, whose port differs from run to run.
  void LogFailure(const kiv::Error& e) override {
    events.push_back(e.Is(kiv::ErrNoResponse()) ? "failure no response" : "failure other");
    texts.push_back(e.message());
  }
  // Called before a retry begins, with the number of the attempt to come and the wait that
  // preceded it. The first attempt gets no such call, so four attempts give three waits.
  void LogAttempt(int attempt, nanoseconds waited) override {
    events.push_back("attempt " + std::to_string(attempt));
    waits.push_back(waited);
  }
  void LogDuration(nanoseconds took) override {
    events.push_back("duration");
    durations.push_back(took);
  }
  std::vector<std::string> events;
  std::vector<std::string> texts;
  std::vector<nanoseconds> waits;
  std::vector<nanoseconds> durations;
};

TEST(LoggerTest, SeesFailuresAttemptsAndTheirDurations) {
  ScriptedServer server;
  // The transport sends the GET once more when its kept connection closes unanswered; the new
  // connection's failure is the attempt's.
  server.Script({Step::Status(503, "0"), Step::Closed(), Step::Closed(), Step::Status(429, "1")});
  auto client = ClientFor(server.url());
  auto logger = std::make_shared<TracingLogger>();
  client->Logger = logger;
  RecordedWaits recorded;
  client->Retry = recorded.Policy(4);

  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  EXPECT_EQ(logger->events,
            (std::vector<std::string>{"request GET", "response 503", "duration", "attempt 2",
                                      "request GET", "failure no response", "duration", "attempt 3",
                                      "request GET", "response 429", "duration", "attempt 4",
                                      "request GET", "response 200", "duration"}));
  ASSERT_EQ(logger->waits.size(), 3u);
  // The logger must report the same waits that were handed to Sleep, in the same order.
  EXPECT_EQ(logger->waits, recorded.waits);
  EXPECT_EQ(logger->waits[0], 0s);
  EXPECT_EQ(logger->waits[2], 1s);
  // There is one text for two closed connections, since the transport's resend happens inside
  // attempt 2 and is not reported by itself.
  ASSERT_EQ(logger->texts.size(), 1u);
  EXPECT_THAT(logger->texts[0], StartsWith("GET \"" + server.url() + "/1.0/vps/\": "));
  for (const nanoseconds took : logger->durations) EXPECT_GT(took, 0ns);
}

// A logger written against the first two hooks only still compiles and hears nothing more.
TEST(LoggerTest, ALoggerOfTheFirstTwoHooksStillServes) {
  ScriptedServer server;
  // The connection is new, so the transport does not resend the GET, and without a policy one
  // failure ends the call. The other three hooks need default bodies in the base class, or
  // CountingLogger could not be created.
  server.Script({Step::Closed()});
  auto client = ClientFor(server.url());
  auto logger = std::make_shared<CountingLogger>();
  client->Logger = logger;
  EXPECT_TRUE(client->Get("/vps/", nullptr).Is(kiv::ErrNoResponse()));
  EXPECT_EQ(logger->requests, 1);
  EXPECT_EQ(logger->responses, 0);
}

// The wall clock of the library, driven by the test: token expiry and Retry-After dates read it.
class DrivenWallClock {
 public:
  DrivenWallClock() {
    // now_ gets its value before the hook is installed, as the library may read the clock from
    // then on.
    now_ = SystemClock::now();
    kiv::internal::clocks.wall = [] { return now_.load(); };
  }
  // Puts the real clock back; otherwise later tests in the same process would run on a clock that
  // stands still.
  ~DrivenWallClock() { kiv::internal::clocks.wall = &SystemClock::now; }
  // A separate load and store are enough as long as a single thread moves the clock; readers on
  // other threads see either the old or the new time.
  void Advance(SystemClock::duration by) { now_ = now_.load() + by; }
  SystemClock::time_point now() const { return now_; }

 private:
  // Static, so two instances would share it and only one should be alive at a time. Atomic,
  // because the server's handler reads the time while the test moves it.
  static inline std::atomic<SystemClock::time_point> now_;
};

TEST(ClockTest, TokenExpiryAndRetryAfterDatesFollowTheLibrarysWallClock) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Close(); });
  std::atomic<int> tokens{0};
  DrivenWallClock clock;
  server.SetHandler([&](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/auth/oauth2/token") {
      ++tokens;
      return x.Send(Reply::Json(R"({"access_token":"tok","expires_in":3600})"));
    }
    // The caller's X-Busy header picks the status, so the token checks get plain 200 answers, and
    // the last call gets a 503 on both of its attempts.
    Reply reply = Reply::Json("[]", r.Header("X-Busy") == "1" ? 503 : 200);
    reply.headers.emplace_back("Retry-After", HttpDate(clock.now() + 7s));
    x.Send(reply);
  });
  // The named endpoint has hosts of its own, so the proxy leads the connections to the loopback
  // server, which answers both the token and the API requests.
  kiv::testing::ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  env.Set("KIV_CLIENT_ID", "id").Set("KIV_CLIENT_SECRET", "secret");
  auto made = kiv::NewEndpointClient("kiv-eu", kiv::HttpClientOptions{.proxy = proxy.url()});
  ASSERT_TRUE(made.ok()) << made.error().message();
  kiv::Client& client = **made;

  ASSERT_TRUE(client.Get("/vps/", nullptr).ok());
  // The margin for reuse lies between 9 and 11 s. Of the 3600 s, 3589 s leave 11 and the token
  // serves on; 3591 s leave 9 and a new one is fetched.
  clock.Advance(3589s);  // 11 s before the token expires: still reused
  ASSERT_TRUE(client.Get("/vps/", nullptr).ok());
  EXPECT_EQ(tokens.load(), 1);
  clock.Advance(2s);  // 9 s before: a new one
  ASSERT_TRUE(client.Get("/vps/", nullptr).ok());
  EXPECT_EQ(tokens.load(), 2);

  RecordedWaits recorded;
  client.Retry = recorded.Policy(2);
  // Raised from 5 s, which would have cut the expected wait of 7 s.
  client.Retry->MaxBackoff = 60s;
  kiv::CallOptions busy;
  busy.headers.Set("X-Busy", "1");
  ASSERT_TRUE(
      client.Exchange(kiv::Context::Background(), "GET", "/vps/", std::nullopt, true, busy).ok());
  // The date lies 7 s after the driven clock's second, whatever the real clock says.
  ASSERT_EQ(recorded.waits.size(), 1u);
  // The date drops the fraction of the clock's second, so the wait is 7 s less that fraction,
  // which is below one second.
  EXPECT_GT(recorded.waits[0], 6s);
  EXPECT_LE(recorded.waits[0], 7s);
}

TEST(RetryTest, NoPolicyByDefault) {
  ScriptedServer server;
  server.Script({Step::Status(503)});
  auto client = ClientFor(server.url());
  // Retrying must be asked for: with the field unset, the 503 comes back from the first attempt,
  // with no count of attempts before it.
  EXPECT_FALSE(client->Retry.has_value());
  const kiv::Error e = client->Get("/vps/", nullptr);
  EXPECT_EQ(e.message(), k503);
  EXPECT_EQ(server.server().requests().size(), 1u);
}

TEST(RetryTest, TheLastErrorStaysReachable) {
  ScriptedServer server;
  Step busy = Step::Status(503);
  busy.body = R"({"class":"Server::Busy","message":"try later"})";
  // There is one busy step per attempt; with a single one the second attempt would get 200 and the
  // call would succeed.
  server.Script({busy, busy});
  auto client = ClientFor(server.url());
  RecordedWaits recorded;
  client->Retry = recorded.Policy(2);

  std::vector<std::string> servers;
  const kiv::Error e = client->Get("/vps/", &servers);
  EXPECT_EQ(e.message(),
            "after 2 attempts: DOVudidi API error (status code 503): Server::Busy: \"try later\"");
  // The count of attempts is a layer around the API error. As looks through it, and Unwrap takes
  // off just that layer, so what is left reads as the API error itself.
  const kiv::APIError* api = e.As<kiv::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, 503);
  EXPECT_EQ(api->Class, "Server::Busy");
  EXPECT_EQ(e.Unwrap().message(), api->Error());
}

TEST(RetryTest, TheAnswerOfTheLastAttemptIsDecoded) {
  ScriptedServer server;
  server.Script({Step::Status(503)});
  auto client = ClientFor(server.url());
  RecordedWaits recorded;
  client->Retry = recorded.Policy();
  // The old entry must be cleared by the [] of the second attempt, which shows that the final
  // answer was decoded into the list.
  std::vector<std::string> servers = {"stale"};
  ASSERT_TRUE(client->Get("/vps/", &servers).ok());
  EXPECT_TRUE(servers.empty());
}

// Steps the local clock by one second at every reading, so that each request has a timestamp
// of its own.
class SteppingClock {
 public:
  SteppingClock() {
    now_ = SystemClock::now();
    // Each reading returns the advanced time, so two attempts within the same real second still
    // get different timestamps.
    kiv::internal::getLocalTime = [] { return now_ += 1s; };
  }
  ~SteppingClock() { kiv::internal::getLocalTime = original_; }

 private:
  static inline SystemClock::time_point now_;
  // Initialized before the constructor's body runs, so it saves the clock that was in place before
  // the swap, and the destructor can give it back.
  kiv::internal::LocalClock original_ = kiv::internal::getLocalTime;
};

TEST(RetryTest, EachAttemptIsSignedAfresh) {
  ScriptedServer server;
  server.Script({Step::Status(503), Step::Status(503)});
  auto made = kiv::NewClient(server.url() + "/1.0", "app-key", "app-secret", "consumer");
  ASSERT_TRUE(made.ok()) << made.error().message();
  kiv::Client& client = **made;
  // With the offset already known, the client need not ask the server for its time, so the three
  // requests counted below are the attempts alone.
  kiv::ClientAccess::setTimeDelta(client, 0);
  RecordedWaits recorded;
  client.Retry = recorded.Policy();
  const SteppingClock clock;

  const kiv::JSON body = {{"name", "web-1"}};
  ASSERT_TRUE(client.CallAPI("PUT", "/vps/web-1", body, nullptr, true).ok());

  const auto requests = server.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> timestamps;
  for (const auto& r : requests) {
    const std::string timestamp = r.Header("X-Kiv-Timestamp");
    timestamps.insert(timestamp);
    EXPECT_EQ(r.body, R"({"name":"web-1"})");
    EXPECT_EQ(r.HeaderCount("X-Kiv-Signature"), 1);
    // The expected signature is computed from the timestamp in the same request. A signature
    // carried over from an earlier attempt would not match the new timestamp.
    EXPECT_EQ(
        r.Header("X-Kiv-Signature"),
        kiv::internal::Signature("app-secret", "consumer", "PUT", server.url() + "/1.0/vps/web-1",
                                 R"({"name":"web-1"})", std::stoll(timestamp)));
  }
  EXPECT_EQ(timestamps.size(), 3u);  // not one request sent three times
}

TEST(RetryTest, EachAttemptOfAnOAuth2ClientCarriesAValidToken) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Close(); });
  std::atomic<int> tokens{0}, calls{0};
  server.SetHandler([&](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/auth/oauth2/token") {
      // Expires within the reuse margin: every request that needs a token fetches one.
      const std::string token = "tok-" + std::to_string(++tokens);
      return x.Send(Reply::Json(R"({"access_token":")" + token + R"(","expires_in":1})"));
    }
    // Calls 1 and 2 get 503 and call 3 gets 200, within the three attempts of the policy. Token
    // requests have returned above and are not counted.
    x.Send(Reply::Json("[]", ++calls < 3 ? 503 : 200));
  });
  kiv::testing::ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  env.Set("KIV_CLIENT_ID", "id").Set("KIV_CLIENT_SECRET", "secret");
  auto made = kiv::NewEndpointClient("kiv-eu", kiv::HttpClientOptions{.proxy = proxy.url()});
  ASSERT_TRUE(made.ok()) << made.error().message();
  RecordedWaits recorded;
  (*made)->Retry = recorded.Policy();

  ASSERT_TRUE((*made)->Get("/vps/", nullptr).ok());
  std::vector<std::string> bearers;
  for (const auto& r : server.requests()) {
    // Token requests are left out. What remains is one API request per attempt, and rising token
    // numbers show that no attempt reused the header of the one before.
    if (r.target == "/1.0/vps/") bearers.push_back(r.Header("Authorization"));
  }
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2", "Bearer tok-3"}));
}

TEST(RetryTest, RefusedConnectionsAreRetriedForEveryMethod) {
  const kiv::testing::LoopbackSocket refusing(kiv::testing::LoopbackSocket::Kind::kRefusing);
  ASSERT_NE(refusing.port(), 0);
  const std::string base = "https://" + refusing.authority();
  auto client = ClientFor(base);
  auto logger = std::make_shared<CountingLogger>();
  client->Logger = logger;
  RecordedWaits recorded;
  client->Retry = recorded.Policy();

  kiv::Error e = client->Get("/vps/", nullptr);
  EXPECT_THAT(e.message(), StartsWith("after 3 attempts: GET \"" + base + "/1.0/vps/\": "));
  EXPECT_TRUE(e.Is(kiv::ErrConnect()));
  // An attempt is logged even though its connection is refused, so requests rises while responses
  // stays at 0.
  EXPECT_EQ(logger->requests, 3);
  EXPECT_EQ(logger->responses, 0);
  // Three attempts have two waits between them; the series does not wait after the last one.
  EXPECT_EQ(recorded.waits.size(), 2u);

  // Nothing of a request reached the server: a POST may go again as safely as a GET.
  e = client->CallAPI("POST", "/vps/", nullptr, nullptr, true);
  EXPECT_THAT(e.message(), StartsWith("after 3 attempts: POST \"" + base + "/1.0/vps/\": "));
  EXPECT_TRUE(e.Is(kiv::ErrConnect()));
  // The counter runs on from the GET: three attempts there and three for the POST.
  EXPECT_EQ(logger->requests, 6);
}

TEST(RetryTest, ErrorsBeforeSendingAreNotRetried) {
  ScriptedServer server;
  auto client = ClientFor(server.url());
  RecordedWaits recorded;
  client->Retry = recorded.Policy();
  // A CR LF in a header value would start a second header line, so the client has to refuse it
  // before sending. A retry would fail the same way, hence no recorded wait and no attempt count
  // in the text.
  client->UserAgent = "bad\r\nX-Injected: 1";
  const kiv::Error e = client->Get("/vps/", nullptr);
  EXPECT_EQ(e.message(),
            "User-Agent holds a CR, LF or NUL byte, which a header value cannot carry");
  EXPECT_TRUE(server.server().requests().empty());
  EXPECT_TRUE(recorded.waits.empty());
}

// The policy of the tests that really wait, on the context.
kiv::RetryPolicy WaitingPolicy() {
  // Sleep stays unset, so the client does its own waiting. A back-off of 1 ms hardly takes time,
  // and a MaxBackoff of 60 s leaves a Retry-After of 30 s uncut.
  kiv::RetryPolicy policy;
  policy.MaxAttempts = 5;
  policy.InitialBackoff = 1ms;
  policy.MaxBackoff = 60s;
  return policy;
}

TEST(RetryTest, TheDeadlineEndsTheSeriesWithoutWaitingPastIt) {
  ScriptedServer server;
  // The first 503 is retried at once. The second asks for 30 s with about 5 s left, so the series
  // stops there without waiting, and the third step is not reached.
  server.Script({Step::Status(503, "0"), Step::Status(503, "30"), Step::Status(503, "0")});
  auto client = ClientFor(server.url());
  client->Retry = WaitingPolicy();

  auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 5s);
  const auto start = std::chrono::steady_clock::now();
  const kiv::Error e = client->CallAPIWithContext(ctx, "GET", "/vps/", nullptr, nullptr, true);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();

  // The result is the server's last answer and not the deadline's error, since the context had not
  // yet expired when the series was given up.
  EXPECT_EQ(e.message(), "after 2 attempts: " + k503);
  EXPECT_EQ(e.As<kiv::APIError>()->Code, 503);
  EXPECT_EQ(server.server().requests().size(), 2u);
  EXPECT_LT(took, 4s);  // neither the 30 s asked for nor the 5 s left
}

// Authentication runs before the call's context takes over: a slow time or token request is not
// cut short by the call's deadline, and once it is done the call ends with the deadline's error
// without sending anything of its own request.
struct SlowAuthenticationCase {
  const char* name;
  bool oauth2;  // else signed
};

class SlowAuthenticationTest : public ::testing::TestWithParam<SlowAuthenticationCase> {};

TEST_P(SlowAuthenticationTest, IsNotBoundedByTheCallsDeadline) {
  const bool oauth2 = GetParam().oauth2;
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/1.0/auth/time" || r.target == "/auth/oauth2/token") {
      std::this_thread::sleep_for(300ms);  // well past the call's deadline
      return x.Send(Reply::Json(
          r.target == "/1.0/auth/time" ? "0" : R"({"access_token":"tok","expires_in":3600})"));
    }
    x.Send(Reply::Json("[]"));
  });
  kiv::testing::ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  // The signed case gets its credentials as arguments below and leaves the environment alone.
  if (oauth2) env.Set("KIV_CLIENT_ID", "id").Set("KIV_CLIENT_SECRET", "secret");
  auto made = oauth2
                  ? kiv::NewEndpointClient("kiv-eu", kiv::HttpClientOptions{.proxy = proxy.url()})
                  : kiv::NewClient(server.url() + "/1.0", "key", "secret", "consumer");
  ASSERT_TRUE(made.ok()) << made.error().message();
  kiv::Client& client = **made;
  RecordedWaits recorded;
  client.Retry = recorded.Policy();

  // The 50 ms stand against the 300 ms of the authentication request, so the context has expired
  // by the time that request returns.
  auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 50ms);
  const kiv::Error e = client.CallAPIWithContext(ctx, "GET", "/vps/", nullptr, nullptr, true);
  cancel();

  EXPECT_TRUE(e.Is(kiv::ErrDeadlineExceeded())) << e.message();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, oauth2 ? "/auth/oauth2/token" : "/1.0/auth/time");
  // An expired deadline ends the call for good, so the policy is not asked for a wait.
  EXPECT_TRUE(recorded.waits.empty());
  // What the slow request brought is kept: the next call needs no second one.
  ASSERT_TRUE(client.Get("/vps/", nullptr).ok());
  // The second request is the /vps/ one of this last call; a repeated authentication would make
  // three.
  EXPECT_EQ(server.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Methods, SlowAuthenticationTest,
                         ::testing::Values(SlowAuthenticationCase{"signed", false},
                                           SlowAuthenticationCase{"oauth2", true}),
                         kiv::testing::ByCaseName());

TEST(RetryTest, CancellingDuringAWaitEndsItAtOnce) {
  ScriptedServer server;
  server.Script({Step::Status(503, "30"), Step::Status(503, "30")});
  auto client = ClientFor(server.url());
  client->Retry = WaitingPolicy();

  // Cancels shortly after the first answer has arrived, while the client waits 30 s.
  class CancelOnAnswer : public kiv::Logger {
   public:
    explicit CancelOnAnswer(kiv::CancelFunc cancel) : cancel_(std::move(cancel)) {}
    ~CancelOnAnswer() override {
      // Destroying a std::thread that is still joinable ends the program, so the thread is joined
      // first.
      if (canceller_.joinable()) canceller_.join();
    }
    void LogRequest(const kiv::HttpRequest&) override {}
    void LogResponse(const kiv::HttpResponse&) override {
      // One canceller is enough, and assigning over a thread that is still joinable would end the
      // program.
      if (canceller_.joinable()) return;
      // The thread has its own copy of cancel and touches nothing of the logger. It has to be
      // another thread, because the one that runs this hook is the one that goes on to wait.
      canceller_ = std::thread([cancel = cancel_] {
        // Gives the client time to get from this hook into its wait, so the cancellation meets the
        // wait and not the request.
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }

   private:
    kiv::CancelFunc cancel_;
    std::thread canceller_;
  };
  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  client->Logger = std::make_shared<CancelOnAnswer>(cancel);

  const auto start = std::chrono::steady_clock::now();
  const kiv::Error e = client->CallAPIWithContext(ctx, "GET", "/vps/", nullptr, nullptr, true);
  const auto took = std::chrono::steady_clock::now() - start;
  // Releases the logger, whose destructor joins the thread. The duration has been taken before, so
  // the join does not count in it.
  client->Logger.reset();

  // Unlike the deadline test, this one expects the context's error in place of the 503, and the
  // prefix tells that one attempt had been made.
  EXPECT_EQ(e.message(), "after 1 attempt: context canceled");
  EXPECT_TRUE(e.Is(kiv::ErrCanceled()));
  EXPECT_EQ(server.server().requests().size(), 1u);
  EXPECT_LT(took, 10s);  // not the 30 s asked for
}

TEST(RetryTest, HugeBackoffsNeitherOverflowNorOutlastTheDeadline) {
  ScriptedServer server;
  server.Script({Step::Status(503)});
  auto client = ClientFor(server.url());
  kiv::RetryPolicy policy;
  // The bound is the largest int64 count of nanoseconds, about 292 years. Added to the present
  // time, such a wait would overflow, so it has to be held against the 5 s left and end the series
  // at once.
  policy.InitialBackoff = nanoseconds::max();
  policy.MaxBackoff = nanoseconds::max();
  client->Retry = policy;
  auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 5s);
  const auto start = std::chrono::steady_clock::now();
  const kiv::Error e = client->CallAPIWithContext(ctx, "GET", "/vps/", nullptr, nullptr, true);
  cancel();
  // The wait never starts, so the 503 of the first attempt comes back as it is.
  EXPECT_EQ(e.message(), k503);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(RetryTest, OneClientRetriesOnManyThreads) {
  std::atomic<int> seen{0};
  TlsServer server([&seen](const ReceivedRequest&, ServerExchange& x) {
    // The counter runs over the requests of all threads, so which call meets a 503 depends on how
    // they interleave.
    x.Send(Reply::Json("[]", ++seen % 3 == 0 ? 503 : 200));
  });
  auto client = ClientFor(server.url());
  std::atomic<int> waits{0};
  kiv::RetryPolicy policy;
  // Far more attempts than a call should need: one thread can meet several refusals in a row, and
  // a call that ran out would count as a failure.
  policy.MaxAttempts = 20;
  // Several threads may be in here at once, hence the atomic counter.
  policy.Sleep = [&waits](const kiv::Context&, nanoseconds) {
    ++waits;
    return kiv::Error();
  };
  // Set before the threads start, so no thread reads the policy while it is being written.
  client->Retry = policy;
  constexpr int kThreads = 4, kCalls = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (client->Get("/vps/", nullptr)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A request is either the first of its call or follows a wait. With each third one refused, the
  // 20 calls need 29 requests: the 3rd, 6th and so on to the 27th get 503, which makes 9 waits.
  EXPECT_EQ(static_cast<int>(server.requests().size()), kThreads * kCalls + waits.load());
}

TEST(RetryTest, ACancelledContextIsNotRetried) {
  ScriptedServer server;
  auto client = ClientFor(server.url());
  RecordedWaits recorded;
  client->Retry = recorded.Policy();
  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  // Cancelled before the call, so the first attempt already fails and its error comes back without
  // a count of attempts.
  cancel();
  const kiv::Error e = client->CallAPIWithContext(ctx, "GET", "/vps/", nullptr, nullptr, true);
  EXPECT_TRUE(e.Is(kiv::ErrCanceled()));
  EXPECT_THAT(e.message(), StartsWith("GET \""));  // the transport's error, unchanged
  EXPECT_TRUE(recorded.waits.empty());
}

// One series as the Logger and the waits saw it, kept in the test's XML report ("trace").
TEST(RetryTest, Trace) {
  ScriptedServer server;
  Step busy = Step::Status(503);
  busy.body = R"({"message":"maintenance"})";
  // The connection of the first attempt is new: libcurl itself sends a request once more when a
  // connection it reused closes without an answer.
  server.Script({Step::Closed(), busy, Step::Status(429, "1"), busy});
  auto client = ClientFor(server.url());

  class TraceLogger : public kiv::Logger {
   public:
    // Keeps a reference to the list that Sleep also writes to, so requests, answers and waits
    // stand in one sequence as they happen.
    explicit TraceLogger(std::vector<std::string>& trace) : trace_(trace) {}
    void LogRequest(const kiv::HttpRequest& r) override {
      trace_.push_back("attempt " + std::to_string(++attempts_) + ": " + r.method + " " + r.url);
    }
    void LogResponse(const kiv::HttpResponse& r) override { trace_.push_back("  <- " + r.status); }

   private:
    std::vector<std::string>& trace_;
    int attempts_ = 0;
  };
  std::vector<std::string> trace;
  client->Logger = std::make_shared<TraceLogger>(trace);
  kiv::RetryPolicy policy;  // the defaults but one: 500 ms doubling, at most 20 s
  policy.MaxAttempts = 4;
  policy.Sleep = [&trace](const kiv::Context& ctx, nanoseconds wait) {
    trace.push_back(
        "  wait " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
        " ms");
    // Nothing is slept. The background context has no error, so the series goes on.
    return ctx.Err();
  };
  client->Retry = policy;

  const kiv::Error e = client->Get("/vps/", nullptr);
  trace.push_back("error: " + e.message());
  std::string joined;
  for (const auto& line : trace) joined += line + "\n";
  RecordProperty("trace", joined);

  const std::string url = server.url() + "/1.0/vps/";
  // The 11 lines are 4 requests, 3 answers, 3 waits and the final error; the closed connection
  // leaves no answer line. An ASSERT, as the checks below index the list.
  ASSERT_EQ(trace.size(), 11u) << joined;
  EXPECT_EQ(trace[0], "attempt 1: GET " + url);
  EXPECT_THAT(trace[1], StartsWith("  wait "));  // no answer: up to 500 ms
  EXPECT_EQ(trace[2], "attempt 2: GET " + url);
  EXPECT_EQ(trace[3], "  <- 503 Whatever");
  EXPECT_THAT(trace[4], StartsWith("  wait "));  // up to 1000 ms
  EXPECT_EQ(trace[5], "attempt 3: GET " + url);
  EXPECT_EQ(trace[6], "  <- 429 Whatever");
  EXPECT_EQ(trace[7], "  wait 1000 ms");  // Retry-After
  EXPECT_EQ(trace[8], "attempt 4: GET " + url);
  EXPECT_EQ(trace[9], "  <- 503 Whatever");
  EXPECT_EQ(trace[10],
            "error: after 4 attempts: DOVudidi API error (status code 503): \"maintenance\"");
  EXPECT_EQ(e.As<kiv::APIError>()->Message, "maintenance");
}

// The two back-offs of a policy and the bounds that follow from them. The last bound must be the
// value at which the row settles, because the test also compares it with a very late retry.
struct BoundCase {
  const char* name;
  nanoseconds initial, most;
  std::vector<nanoseconds> bounds;  // for retries 1, 2, ...
};

class BackoffBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BackoffBoundTest, DoublesUpToTheMost) {
  kiv::RetryPolicy policy;
  policy.InitialBackoff = GetParam().initial;
  policy.MaxBackoff = GetParam().most;
  for (std::size_t i = 0; i < GetParam().bounds.size(); ++i) {
    // Retries are numbered from 1, so index 0 holds the bound of the first retry, which is the
    // initial back-off unless that exceeds the most.
    EXPECT_EQ(kiv::internal::BackoffBound(policy, static_cast<int>(i) + 1), GetParam().bounds[i])
        << "retry " << i + 1;
  }
  // A million doublings would leave the range of int64 after a few dozen steps, so the result must
  // stay at the value reached before.
  EXPECT_EQ(kiv::internal::BackoffBound(policy, 1000000), GetParam().bounds.back());
}

// From 100 ms the bounds run 200, 400 and 800 ms and then 1 s, not 1.6 s. An initial value above
// the most is cut at once, and negative values count as zero. Near the limit, 2^61 doubles to
// 2^62; the next doubling, 2^63, is one more than int64 holds, so the maximum takes its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffBoundTest,
    ::testing::Values(BoundCase{"doubling", 100ms, 1s, {100ms, 200ms, 400ms, 800ms, 1s, 1s}},
                      BoundCase{"initial above the most", 5s, 1s, {1s, 1s}},
                      BoundCase{"no initial wait", 0ns, 1s, {0ns, 0ns}},
                      BoundCase{"negative values", -1s, -1s, {0ns, 0ns}},
                      BoundCase{
                          "near overflow",
                          nanoseconds(std::int64_t{1} << 61),
                          nanoseconds::max(),
                          {nanoseconds(std::int64_t{1} << 61), nanoseconds(std::int64_t{1} << 62),
                           nanoseconds::max(), nanoseconds::max()}}),
    kiv::testing::ByCaseName());

// wait is empty when the value cannot be used. The client then falls back to its own back-off, as
// the row with "soon" in the series table shows.
struct RetryAfterCase {
  const char* name;
  std::string value;
  std::optional<nanoseconds> wait;
};

class RetryAfterTest : public ::testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfterTest, ReadsSecondsAndDates) {
  // 2024-01-01 00:00:00.25 UTC, a Monday.
  const SystemClock::time_point now = SystemClock::time_point(1704067200s) + 250ms;
  EXPECT_EQ(kiv::internal::ParseRetryAfter(GetParam().value, now), GetParam().wait);
}

// Seconds are digits only, blanks around them allowed, and large values stop at 1'000'000'000 s.
// The three date forms give the same 6.75 s. 10 January is 9 days ahead, 777600 s, and 1 January
// 2025 is 366, 31622400 s, as 2024 is a leap year. A two-digit year 99 would be 2099, more than 50
// years ahead, and is read as 1999. The second 60 counts as 60 s. The string with NUL is given its
// length, because a plain literal would end at the NUL and leave a valid 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAfterTest,
    ::testing::Values(
        RetryAfterCase{"zero", "0", 0ns}, RetryAfterCase{"seconds", "120", 120s},
        RetryAfterCase{"blanks around", " \t7 ", 7s}, RetryAfterCase{"leading zeros", "0003", 3s},
        RetryAfterCase{"huge", "99999999999999999999999999", 1'000'000'000s},
        RetryAfterCase{"negative", "-1", std::nullopt},
        RetryAfterCase{"fraction", "1.5", std::nullopt}, RetryAfterCase{"empty", "", std::nullopt},
        RetryAfterCase{"word", "soon", std::nullopt},
        RetryAfterCase{"IMF-fixdate", "Mon, 01 Jan 2024 00:00:07 GMT", 7s - 250ms},
        RetryAfterCase{"RFC 850", "Monday, 01-Jan-24 00:00:07 GMT", 7s - 250ms},
        RetryAfterCase{"asctime", "Mon Jan  1 00:00:07 2024", 7s - 250ms},
        RetryAfterCase{"asctime two-digit day", "Wed Jan 10 00:00:00 2024", 777600s - 250ms},
        RetryAfterCase{"now is zero", "Mon, 01 Jan 2024 00:00:00 GMT", 0ns},
        RetryAfterCase{"the past is zero", "Sun, 06 Nov 1994 08:49:37 GMT", 0ns},
        RetryAfterCase{"RFC 850 year within 50 years ahead", "Wednesday, 01-Jan-25 00:00:00 GMT",
                       31622400s - 250ms},
        RetryAfterCase{"RFC 850 year beyond 50 years is in the past",
                       "Friday, 01-Jan-99 00:00:00 GMT", 0ns},
        RetryAfterCase{"far future saturates", "Fri, 31 Dec 9999 23:59:59 GMT", 1'000'000'000s},
        RetryAfterCase{"leap second", "Mon, 01 Jan 2024 00:00:60 GMT", 60s - 250ms},
        RetryAfterCase{"other zone", "Mon, 01 Jan 2024 00:00:07 UTC", std::nullopt},
        RetryAfterCase{"no such day", "Sat, 31 Feb 2024 00:00:07 GMT", std::nullopt},
        RetryAfterCase{"hour 24", "Mon, 01 Jan 2024 24:00:00 GMT", std::nullopt},
        RetryAfterCase{"one-digit day in IMF-fixdate", "Mon, 1 Jan 2024 00:00:07 GMT",
                       std::nullopt},
        RetryAfterCase{"lower-case month", "Mon, 01 jan 2024 00:00:07 GMT", std::nullopt},
        RetryAfterCase{"trailing text", "Mon, 01 Jan 2024 00:00:07 GMT x", std::nullopt},
        RetryAfterCase{"cut short", "Mon, 01 Jan 2024 00:00", std::nullopt},
        RetryAfterCase{"NUL inside", std::string("1\0", 2), std::nullopt}),
    kiv::testing::ByCaseName());

}  // namespace
