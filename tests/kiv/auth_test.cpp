// SPDX-License-Identifier: Apache-2.0
// Request authentication: SHA-1 signatures on the server's clock and bearer tokens, checked on
// what a real TLS server received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "header_breaking_values.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/kiv.hpp"
#include "scoped_env.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(SHA1Test, MatchesTheStandardExamples) {
  EXPECT_EQ(kiv::internal::SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(kiv::internal::SHA1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // At 56 bytes this input leaves no room in its 64-byte block for the padding byte and the 8-byte
  // length (56 + 1 + 8 = 65), so the hash has to run over a second block.
  EXPECT_EQ(kiv::internal::SHA1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(SignatureTest, SignsTheSixFieldsJoinedByPlusSigns) {
  // An empty body still takes its place between separators, hence the two plus signs in a row
  // before the timestamp.
  EXPECT_EQ(
      kiv::internal::Signature("secret", "consumer", "GET", "https://h/1.0/vps/", "", 1700000000),
      "$1$" + kiv::internal::SHA1Hex("secret+consumer+GET+https://h/1.0/vps/++1700000000"));
  // The length is fixed whatever the fields hold: 3 characters of "$1$" and 40 hex digits make 43,
  // even with an empty secret, an empty consumer key and a negative time.
  EXPECT_EQ(kiv::internal::Signature("", "", "POST", "u", "{\"a\":1}", -5).size(), 43u);
}

// Shifts the local clock for one test.
class LocalClockShift {
 public:
  // The clock hook is shared by the whole process. The lambda captures nothing and reads the
  // static shift_, so only one shift can be in force at a time; a second object alive at once
  // would change the first one's shift too.
  explicit LocalClockShift(std::chrono::seconds shift) {
    shift_ = shift;
    kiv::internal::getLocalTime = [] { return std::chrono::system_clock::now() + shift_; };
  }
  ~LocalClockShift() { kiv::internal::getLocalTime = original_; }

 private:
  static inline std::chrono::seconds shift_{0};
  // Initialized before the constructor body replaces the hook, so it holds the clock that was in
  // place and the destructor can put it back.
  kiv::internal::LocalClock original_ = kiv::internal::getLocalTime;
};

// Reads the system clock directly, not through getLocalTime, so a LocalClockShift does not move it
// and it can stand for the server's clock.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An API whose clock is the real one; answers "/auth/time" with `time_body` when it is given.
class SignedApiTest : public ::testing::Test {
 protected:
  // The handler uses mu_ and time_reply_ through this. server_ is declared after them, so they are
  // constructed before it and destroyed after it; moving server_ up would let the handler touch
  // members that do not exist.
  SignedApiTest()
      : server_([this](const ReceivedRequest& r, ServerExchange& x) {
          if (r.target == "/1.0/auth/time") {
            std::lock_guard lock(mu_);
            // Without a set reply the time is worked out for each request, so a test that runs for
            // a while still gets the current second.
            x.Send(time_reply_ ? *time_reply_ : Reply::Json(std::to_string(NowSeconds())));
          } else {
            x.Send(Reply::Json("[]"));
          }
        }) {}

  std::unique_ptr<kiv::Client> Client() {
    // The base URL ends in "/1.0", so a call to "/vps/" reaches the server as "/1.0/vps/", which
    // is the target the tests look up.
    auto client = kiv::NewClient(server_.url() + "/1.0", "app-key", "app-secret", "consumer");
    EXPECT_TRUE(client.ok()) << client.error().message();
    return std::move(client).value();
  }
  void SetTimeReply(Reply reply) {
    std::lock_guard lock(mu_);
    time_reply_ = std::move(reply);
  }
  // Compares the whole target, query included: "/1.0/vps/" does not find "/1.0/vps/?dry=1".
  // Matches keep the order of the server's list, so back() is the latest one.
  std::vector<ReceivedRequest> Requests(const std::string& target) const {
    std::vector<ReceivedRequest> matching;
    for (auto& r : server_.requests()) {
      if (r.target == target) matching.push_back(r);
    }
    return matching;
  }
  // Checks a signed request against what the server received.
  void ExpectValidSignature(const ReceivedRequest& r) {
    const std::string timestamp = r.Header("X-Kiv-Timestamp");
    ASSERT_FALSE(timestamp.empty());
    EXPECT_EQ(r.Header("X-Kiv-Application"), "app-key");
    EXPECT_EQ(r.Header("X-Kiv-Consumer"), "consumer");
    // Rebuilds the signed text from what arrived, so a method, URL or body changed between signing
    // and sending gives another hash. A GET of "/vps/" yields "app-secret+consumer+GET+", the
    // server's URL, "/1.0/vps/", two plus signs and the timestamp.
    const std::string input = "app-secret+consumer+" + r.method + "+" + server_.url() + r.target +
                              "+" + r.body + "+" + timestamp;
    EXPECT_EQ(r.Header("X-Kiv-Signature"), "$1$" + kiv::internal::SHA1Hex(input));
    for (const char* name : {"X-Kiv-Timestamp", "X-Kiv-Consumer", "X-Kiv-Signature"}) {
      EXPECT_EQ(r.HeaderCount(name), 1) << name;
    }
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }

  std::mutex mu_;
  std::optional<Reply> time_reply_;
  TlsServer server_;
};

TEST_F(SignedApiTest, SignsEveryRequestAfterOneTimeRequest) {
  auto client = Client();
  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  const kiv::JSON body = {{"name", "new"}};
  // Carries both a query and a body, because the signature has to cover the two of them.
  ASSERT_TRUE(client->CallAPI("POST", "/vps/?dry=1", body, nullptr, true).ok());
  // A path that starts with "/v2" takes the place of the base URL's "/1.0" instead of being added
  // to it; the target checked below is "/v2/vps".
  ASSERT_TRUE(client->Get("/v2/vps", nullptr).ok());

  const auto time_requests = Requests("/1.0/auth/time");
  ASSERT_EQ(time_requests.size(), 1u);
  EXPECT_EQ(time_requests[0].Header("X-Kiv-Application"), "app-key");
  // The time request cannot be signed: its answer is what the timestamp of a signature is derived
  // from.
  EXPECT_FALSE(time_requests[0].HasHeader("X-Kiv-Signature"));
  EXPECT_FALSE(time_requests[0].HasHeader("X-Kiv-Timestamp"));

  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 4u);
  // Starts at 1 because the time request has to come first; the other three of the four are the
  // calls above, in order.
  for (std::size_t i = 1; i < all.size(); ++i) ExpectValidSignature(all[i]);
  EXPECT_EQ(all[2].body, R"({"name":"new"})");
  EXPECT_EQ(all[3].target, "/v2/vps");
  EXPECT_EQ(server_.connections(), 1);  // the time request and the calls share a connection
}

TEST_F(SignedApiTest, EmptyConsumerKeyIsSentEmpty) {
  auto made = kiv::NewClient(server_.url() + "/1.0", "app-key", "app-secret", "");
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE((*made)->Get("/vps/", nullptr).ok());
  const auto r = Requests("/1.0/vps/").at(0);
  EXPECT_TRUE(r.HasHeader("X-Kiv-Consumer"));
  EXPECT_EQ(r.Header("X-Kiv-Consumer"), "");
  // The empty consumer key keeps its separators, so the signed text starts with
  // "app-secret++GET+".
  EXPECT_EQ(r.Header("X-Kiv-Signature"),
            "$1$" + kiv::internal::SHA1Hex("app-secret++GET+" + server_.url() + "/1.0/vps/++" +
                                           r.Header("X-Kiv-Timestamp")));
}

TEST_F(SignedApiTest, ClockOffsetFollowsTheLocalClock) {
  // Each shift needs a new client, since a client keeps the offset it has once worked out.
  for (const auto shift : {30s, -30s}) {
    LocalClockShift clock(shift);
    auto client = Client();
    const auto delta = client->TimeDelta();
    ASSERT_TRUE(delta.ok()) << delta.error().message();
    // The offset is local time minus server time: a local clock 30 s ahead gives about +30, and
    // taking that from the local time gives the server's time again. The 2 s of tolerance cover
    // whole-second rounding and the time the request takes.
    EXPECT_NEAR(std::chrono::duration<double>(*delta).count(), static_cast<double>(shift.count()),
                2.0);
    ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
    // Timestamps are on the server's clock: the real one, not the shifted local one.
    const auto sent = std::stoll(Requests("/1.0/vps/").back().Header("X-Kiv-Timestamp"));
    EXPECT_NEAR(static_cast<double>(sent), static_cast<double>(NowSeconds()), 2.0);
  }
}

TEST_F(SignedApiTest, OddTimeAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  Reply empty = Reply::Json("");
  Reply error = Reply::Json(R"({"message":"down"})", 503);
  // An empty or null answer decodes to 0 without an error, while a fraction or a quoted number is
  // refused, not rounded or converted.
  for (const Case& c : {Case{.name = "empty", .reply = empty, .ok = true},
                        Case{.name = "null", .reply = Reply::Json("null"), .ok = true},
                        Case{.name = "fraction", .reply = Reply::Json("1700000000.5"), .ok = false},
                        Case{.name = "text", .reply = Reply::Json(R"("1700000000")"), .ok = false},
                        Case{.name = "error answer", .reply = error, .ok = false}}) {
    SetTimeReply(c.reply);
    // A new client for each case, or the offset from the first good answer would be reused and the
    // later replies never asked for.
    auto client = Client();
    const kiv::Error e = client->Get("/vps/", nullptr);
    EXPECT_EQ(e.ok(), c.ok) << c.name << ": " << e.message();
    if (c.ok) {
      // The server time is taken as the epoch: timestamps sent are close to 0.
      const auto sent = std::stoll(Requests("/1.0/vps/").back().Header("X-Kiv-Timestamp"));
      // With a server time of 0 the offset is the whole local time, about 1.7 billion seconds, and
      // local time minus offset leaves only the seconds passed since.
      EXPECT_LT(std::abs(sent), 5) << c.name;
    }
  }
  EXPECT_EQ(Requests("/1.0/vps/").size(), 2u);  // failed time requests send no signed request
}

TEST_F(SignedApiTest, FailedTimeRequestIsAskedAgain) {
  SetTimeReply(Reply::Json(R"({"message":"down"})", 503));
  auto client = Client();
  const kiv::Error e = client->Get("/vps/", nullptr);
  // The failure of the time request reaches the caller of Get as the API error itself, still with
  // its type.
  ASSERT_NE(e.As<kiv::APIError>(), nullptr);
  EXPECT_EQ(e.message(), R"(DOVudidi API error (status code 503): "down")");
  SetTimeReply(Reply::Json(std::to_string(NowSeconds())));
  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  // One failed request and one that worked: the failure is not remembered, the success is, so the
  // third Get asks for nothing.
  EXPECT_EQ(Requests("/1.0/auth/time").size(), 2u);
}

TEST_F(SignedApiTest, RacingFirstRequestsAllSignValidly) {
  auto client = Client();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // An Error converts to true when it holds a failure.
        if (client->Get("/vps/", nullptr)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto time_requests = Requests("/1.0/auth/time").size();
  EXPECT_GE(time_requests, 1u);
  // Threads that start before an offset is known may each ask for the time, but a thread whose
  // first call has succeeded finds it known. That bounds the count by 8 threads, not by their 40
  // calls.
  EXPECT_LE(time_requests, static_cast<std::size_t>(kThreads));
  const auto signed_requests = Requests("/1.0/vps/");
  EXPECT_EQ(signed_requests.size(), static_cast<std::size_t>(kThreads * 5));
  for (const auto& r : signed_requests) ExpectValidSignature(r);
}

TEST_F(SignedApiTest, OneMethodWinsInOrder) {
  auto client = Client();
  // Set on the finished client because NewClient refuses two methods at once; calls look at the
  // fields as they stand at that moment.
  client->AccessToken = "token";
  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  ExpectValidSignature(Requests("/1.0/vps/").back());  // the application key comes first

  client->AppKey.clear();
  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  EXPECT_EQ(Requests("/1.0/vps/").back().Header("Authorization"), "Bearer token");
  EXPECT_FALSE(Requests("/1.0/vps/").back().HasHeader("X-Kiv-Signature"));

  // AccessToken is still set, so the failure also shows the order: application key, then client
  // ID, then access token. A chosen method that fails does not fall back to the next.
  client->ClientID = "id";  // no token source: the client was not made for OAuth 2.0
  const kiv::Error e = client->Get("/vps/", nullptr);
  EXPECT_THAT(e.message(), ::testing::StartsWith("failed to retrieve OAuth2 Access Token: "));
}

// An OAuth 2.0 client of "kiv-eu": its token host and its API host are both reached through a
// CONNECT proxy on one loopback server, as the provider's real names.
class OAuth2ClientTest : public ::testing::Test {
 protected:
  // The proxy needs the port of a running server, so server_ is declared before it. The
  // environment is set here because the tests make their clients later, and NewEndpointClient
  // takes its credentials from there.
  OAuth2ClientTest() : proxy_(server_.port()) {
    env_.Set("HTTPS_PROXY", proxy_.url())
        .Set("KIV_CLIENT_ID", "id")
        .Set("KIV_CLIENT_SECRET", "secret");
  }

  // The token endpoint answers `token_answer`; the API answers every call with an empty list.
  void SetTokenAnswer(const std::string& token_answer) {
    // Captures the answer by value, since the handler goes on running after the caller's string is
    // gone.
    server_.SetHandler([token_answer](const ReceivedRequest& r, ServerExchange& x) {
      x.Send(Reply::Json(r.target == "/auth/oauth2/token" ? token_answer : "[]"));
    });
  }
  std::vector<ReceivedRequest> Requests(const std::string& target) const {
    std::vector<ReceivedRequest> matching;
    for (auto& r : server_.requests()) {
      if (r.target == target) matching.push_back(r);
    }
    return matching;
  }

  // Until SetTokenAnswer installs a handler, a request gets a closed connection and no answer.
  TlsServer server_{[](const ReceivedRequest&, ServerExchange& x) { x.Close(); }};
  kiv::testing::ConnectProxy proxy_;
  kiv::testing::ScopedEnv env_;
};

TEST_F(OAuth2ClientTest, TokenGoesIntoTheBearerHeader) {
  SetTokenAnswer(R"({"access_token":"tok-1","expires_in":3600})");
  auto client = kiv::NewEndpointClient("kiv-eu");
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE((*client)->Get("/vps/", nullptr).ok());
  ASSERT_TRUE((*client)->Get("/vps/", nullptr).ok());

  const auto tokens = Requests("/auth/oauth2/token");
  // The token is good for 3600 seconds, so the second call reuses it.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].Header("Host"), "www.kivcloud.com");
  const auto calls = Requests("/1.0/vps/");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& r : calls) {
    EXPECT_EQ(r.Header("Host"), "eu.api.kivcloud.com");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  }
}

TEST_F(OAuth2ClientTest, TokenThatWouldBreakAHeaderFailsTheFetch) {
  for (const auto& [kind, value] : kiv::testing::BreakingValues()) {
    SCOPED_TRACE(kind);
    // dump() escapes control characters, so the answer is valid JSON and the bad byte only appears
    // once the client has decoded the string.
    SetTokenAnswer(kiv::JSON({{"access_token", value}}).dump());
    // The server's list grows across the loop, so each value is judged by the requests added after
    // this point.
    const std::size_t before = server_.requests().size();
    auto client = kiv::NewEndpointClient("kiv-eu");
    ASSERT_TRUE(client.ok()) << client.error().message();

    const kiv::Error e = (*client)->Get("/vps/", nullptr);
    const std::string cause =
        "oauth2: server response access_token holds a CR, LF or NUL byte, which a header value "
        "cannot carry";
    EXPECT_EQ(e.message(), "failed to retrieve OAuth2 Access Token: " + cause);
    // The message carries a prefix, while the wrapped error keeps the bare cause.
    EXPECT_EQ(e.Unwrap().message(), cause);
    EXPECT_THAT(e.message(), ::testing::Not(HasSubstr("X-Injected")));
    // The unusable answer makes the probe try the form way too; no API call follows.
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size() - before, 2u);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, "/auth/oauth2/token");
    }
  }
  EXPECT_TRUE(Requests("/1.0/vps/").empty());
}

}  // namespace
