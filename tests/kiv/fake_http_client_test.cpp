// SPDX-License-Identifier: Apache-2.0
// The test support that programs get with the library (kiv/testing.hpp and the gMock mock): the
// fake's script, what it keeps of each request, its built-in time and token answers and its
// report; and, through it, the named call helpers and a client made of settings alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "kiv/kiv.hpp"
#include "kiv/testing.hpp"
#include "kiv/testing/mock_http_client.hpp"

namespace {

using kiv::testing::FakeAnswer;
using kiv::testing::FakeHttpClient;
using kiv::testing::PrintTo;
using kiv::testing::SentRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Builds a client from the given settings with no other configuration source. It uses EXPECT
// rather than ASSERT because GoogleTest's ASSERT macros work only in functions that return void.
// On an error the message is recorded and the caller gets a null pointer.
std::unique_ptr<kiv::Client> MakeClient(kiv::ClientSettings settings) {
  auto made = kiv::NewClientWithSettings(settings, kiv::ConfigSources::None());
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? std::move(*made) : nullptr;
}

// Calls of this client carry "Bearer t0ken" and are sent without a time or token request before
// them, so tests that count requests see their own calls and nothing else.
std::unique_ptr<kiv::Client> TokenClient() {
  return MakeClient({.AccessToken = "t0ken"});
}

// The path is the one sent, with its "/1.0" and any query, so a call to "/vps/" is listed as "GET
// /1.0/vps/".
std::vector<std::string> Routes(const std::vector<SentRequest>& requests) {
  std::vector<std::string> routes;
  for (const SentRequest& r : requests) routes.push_back(r.method + " " + r.path);
  return routes;
}

// The three scripts fit every request made here, since none of them names a query. Page 0 takes
// "first", page 1 takes "second", and page 2, with both fixed answers used up, falls to the
// function.
TEST(FakeHttpClientTest, AnswersEachRouteInOrderThenByFunction) {
  auto client = TokenClient();
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  fake->Answer("GET", "/vps/", FakeAnswer::Json(R"(["first"])"))
      .Answer("GET", "/1.0/vps/", FakeAnswer::Json(R"(["second"])"))
      .AnswerWith("GET", "/vps/", [](const SentRequest& r) {
        // Echoing the path shows what a function receives: the path as sent, with "/1.0" in front
        // and the query still on it.
        return FakeAnswer::Json(kiv::JSON::array({r.path}).dump());
      });
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> servers;
    // A different page in each call lets the filter below pick out a single request.
    ASSERT_TRUE(client->Get("/vps/?page=" + std::to_string(i), &servers).ok());
    answers.insert(answers.end(), servers.begin(), servers.end());
  }
  EXPECT_THAT(answers, ElementsAre("first", "second", "/1.0/vps/?page=2"));
  EXPECT_TRUE(fake->Verify().ok()) << fake->Verify().message();
  // The filter follows the same matching as the script: naming the query leaves one of the three
  // requests, while empty strings leave all of them.
  EXPECT_EQ(fake->Requests("GET", "/vps/?page=1").size(), 1u);
  EXPECT_EQ(fake->Requests("", "").size(), 3u);
}

TEST(FakeHttpClientTest, KeepsEachRequestAsSent) {
  auto client = TokenClient();
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  fake->Answer("POST", "/vps/", FakeAnswer::Json(R"({"name":"web-2"})", 201));
  // Both fields are set after the client was made and the fake installed, and still apply to the
  // next call.
  client->Timeout = 7s;
  client->UserAgent = "tests/1";
  // The deadline lies far from the 7 s time-out, so the checks below can tell which of the two
  // ended up in which field of the kept request.
  auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 1h);
  kiv::JSON answer;
  const kiv::Error e = client->PostWithContext(ctx, "/vps/", kiv::JSON{{"name", "web-2"}}, &answer);
  // Cancelling before the first ASSERT means that an early return from the test cannot skip it.
  // The kept request still has its deadline afterwards.
  cancel();
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(answer["name"], "web-2");
  const std::vector<SentRequest> sent = fake->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The settings name no endpoint, so this is the default one, with "/1.0" put before the path of
  // the call.
  EXPECT_EQ(sent[0].url, "https://eu.api.kivcloud.com/1.0/vps/");
  EXPECT_EQ(sent[0].body, R"({"name":"web-2"})");
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer t0ken");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/json;charset=utf-8");
  // The client's own UserAgent does not replace the library's product name but follows it in
  // parentheses.
  EXPECT_EQ(sent[0].headers.Get("User-Agent"), std::string(kiv::kUserAgentProduct) + " (tests/1)");
  EXPECT_EQ(sent[0].timeout, std::optional<std::chrono::nanoseconds>(7s));
  ASSERT_TRUE(sent[0].deadline.has_value());
  // Of the hour, 50 minutes must be left: ten minutes of slack for a slow run, yet a deadline
  // derived from the 7 s time-out would fail.
  EXPECT_GT(*sent[0].deadline, kiv::Context::Clock::now() + 50min);
}

// Follows the report through its states: first both answers are unused, then the GET answer is
// consumed, then a second GET finds nothing and is itself reported.
TEST(FakeHttpClientTest, ReportsUnusedAnswersAndRequestsWithoutOne) {
  auto client = TokenClient();
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  // The DELETE answer is there to stay unused, so a default one is enough.
  fake->Answer("GET", "/vps/", FakeAnswer::Json("[]")).Answer("DELETE", "/vps/web-1", {});
  ASSERT_TRUE(fake->Verify().message().find("unused answer for GET /vps/") != std::string::npos);

  EXPECT_TRUE(client->Get("/vps/", nullptr).ok());
  const kiv::Error e = client->Get("/vps/", nullptr);  // the one answer is used
  // The fake's error reaches the caller with its text unchanged, naming the method and the full
  // URL.
  EXPECT_EQ(e.message(),
            "kiv::testing::FakeHttpClient: no answer for GET https://eu.api.kivcloud.com/1.0/vps/");
  // Comparing the whole text fixes the layout: unused answers come first, named as they were
  // scripted, then the unanswered requests with their full URLs. The GET answer, now used, is gone
  // from the list.
  EXPECT_EQ(fake->Verify().message(),
            "kiv::testing::FakeHttpClient:\n"
            "  unused answer for DELETE /vps/web-1\n"
            "  no answer for GET https://eu.api.kivcloud.com/1.0/vps/");
}

// A path is the request's own or the call's (without "/1.0"); the query counts only when the
// script gives one; an empty method or path matches any.
struct MatchCase {
  const char* name;
  const char* method;
  const char* path;
  bool matches;
};

class FakeMatchTest : public ::testing::TestWithParam<MatchCase> {};

// The request is the same for every case and the script varies. A script that does not match
// leaves the call without an answer, so whether the call succeeds tells whether it matched.
TEST_P(FakeMatchTest, MatchesTheRequestOfGetVpsWithAQuery) {
  auto client = TokenClient();
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  fake->Answer(GetParam().method, GetParam().path, FakeAnswer::Json(R"(["x"])"));
  std::vector<std::string> servers;
  EXPECT_EQ(client->Get("/vps/?state=up", &servers).ok(), GetParam().matches);
}

// The refused cases show that method and path are compared whole and with their case: "/vps" does
// not stand for "/vps/", nor "get" for "GET".
INSTANTIATE_TEST_SUITE_P(
    Paths, FakeMatchTest,
    ::testing::Values(MatchCase{"call path", "GET", "/vps/", true},
                      MatchCase{"request path", "GET", "/1.0/vps/", true},
                      MatchCase{"with its query", "GET", "/vps/?state=up", true},
                      MatchCase{"another query", "GET", "/vps/?state=down", false},
                      MatchCase{"any method", "", "/vps/", true},
                      MatchCase{"any path", "GET", "", true},
                      MatchCase{"another method", "POST", "/vps/", false},
                      MatchCase{"method case", "get", "/vps/", false},
                      MatchCase{"a prefix", "GET", "/vps", false},
                      MatchCase{"only the end", "GET", "/0/vps/", false}),
    kiv::testing::ByCaseName());

// The time request of a signed client is answered with the server's clock, and the signature's
// timestamp follows that clock rather than the local one.
TEST(FakeHttpClientTest, AnswersTheTimeRequestOfASignedClient) {
  auto client = MakeClient({.AppKey = "ak", .AppSecret = "as", .ConsumerKey = "ck"});
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  // The time request needs no script: setting the server's time is enough to have it answered.
  fake->SetServerTime(1767225600).Answer("GET", "/vps/", FakeAnswer::Json("[]"));
  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  // The time request goes out before the signed call, and requests with a built-in answer are kept
  // like the others.
  EXPECT_THAT(Routes(fake->Requests()), ElementsAre("GET /1.0/auth/time", "GET /1.0/vps/"));
  const SentRequest call = fake->Requests("GET", "/vps/").at(0);
  // The timestamp may run on from the server's time while the test runs, hence a tolerance of 5
  // seconds rather than equality.
  EXPECT_NEAR(std::stoll(call.headers.Get("X-Kiv-Timestamp")), 1767225600, 5);
  EXPECT_EQ(call.headers.Get("X-Kiv-Consumer"), "ck");
  EXPECT_TRUE(call.headers.Has("X-Kiv-Signature"));
  // The time request was never scripted, yet it does not count as one without an answer.
  EXPECT_TRUE(fake->Verify().ok()) << fake->Verify().message();
}

TEST(FakeHttpClientTest, AnswersTheTokenRequestsOfAnOAuthClient) {
  auto client = MakeClient({.ClientID = "id", .ClientSecret = "secret"});
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  // A function is used because two GETs follow: it goes on answering, where a fixed answer would
  // serve the first one alone.
  fake->SetToken("token-1").AnswerWith("GET", "/vps/",
                                       [](const SentRequest&) { return FakeAnswer::Json("[]"); });
  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  ASSERT_TRUE(client->Get("/vps/", nullptr).ok());
  // Two calls but one token request: the second call reuses the token that the first one fetched.
  EXPECT_THAT(Routes(fake->Requests()),
              ElementsAre("POST /auth/oauth2/token", "GET /1.0/vps/", "GET /1.0/vps/"));
  // The token request goes to another host than the calls and without "/1.0".
  EXPECT_EQ(fake->Requests()[0].url, "https://www.kivcloud.com/auth/oauth2/token");
  EXPECT_EQ(fake->Requests()[2].headers.Get("Authorization"), "Bearer token-1");

  // A scripted answer takes the place of the built-in one.
  auto refused = MakeClient({.ClientID = "id", .ClientSecret = "wrong"});
  auto other = kiv::testing::UseFakeHttpClient(*refused);
  other->AnswerWith("POST", "/auth/oauth2/token", [](const SentRequest&) {
    return FakeAnswer::Json(R"({"error":"invalid_client"})", 401);
  });
  // The call fails with the token request's error, taken from the "error" member of the 401
  // answer. Had the GET gone out, the message would be the fake's "no answer for", as nothing is
  // scripted for it.
  EXPECT_EQ(refused->Get("/vps/", nullptr).message(),
            "failed to retrieve OAuth2 Access Token: oauth2: \"invalid_client\"");
}

// The named helpers send their method, with a body only where they take one, and decode the
// answer into the destination when one is given.
struct HelperCase {
  const char* name;
  // Receives the client and a destination. Cases for the forms without a destination ignore the
  // pointer, which leaves the test's JSON null.
  std::function<kiv::Error(kiv::Client&, kiv::JSON*)> call;
  const char* method;
  const char* body;  // nullptr: none
};

class CallHelpersTest : public ::testing::TestWithParam<HelperCase> {};

TEST_P(CallHelpersTest, SendTheirMethodAndBody) {
  auto client = TokenClient();
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  // The empty method matches any, so a helper that sent the wrong one would still be answered and
  // then fail the comparison of methods below, which says more than an unanswered call.
  fake->AnswerWith("", "/vps/web-1", [](const SentRequest& r) {
    return FakeAnswer::Json(kiv::JSON{{"method", r.method}}.dump());
  });
  kiv::JSON answer;
  const kiv::Error e = GetParam().call(*client, &answer);
  ASSERT_TRUE(e.ok()) << e.message();
  const SentRequest sent = fake->Requests().at(0);
  EXPECT_EQ(sent.method, GetParam().method);
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer t0ken");
  // No body means an empty one and also no Content-Type; a case with a body must have both.
  if (GetParam().body == nullptr) {
    EXPECT_EQ(sent.body, "");
    EXPECT_FALSE(sent.headers.Has("Content-Type"));
  } else {
    EXPECT_EQ(sent.body, GetParam().body);
    EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json;charset=utf-8");
  }
  // The forms without a destination leave `answer` as it was.
  if (!answer.is_null()) {
    EXPECT_EQ(answer["method"], GetParam().method);
  }
}

// At namespace scope, so that the lambdas below can use it without a capture. It is sent as
// {"cores":2}, without spaces.
const kiv::JSON kBody{{"cores", 2}};
const kiv::Context kBackground = kiv::Context::Background();

INSTANTIATE_TEST_SUITE_P(
    Helpers, CallHelpersTest,
    ::testing::Values(
        HelperCase{"GetWithContext",
                   [](kiv::Client& c, kiv::JSON* a) {
                     return c.GetWithContext(kBackground, "/vps/web-1", a);
                   },
                   "GET", nullptr},
        HelperCase{"Post",
                   [](kiv::Client& c, kiv::JSON* a) { return c.Post("/vps/web-1", kBody, a); },
                   "POST", R"({"cores":2})"},
        HelperCase{"Post without answer",
                   [](kiv::Client& c, kiv::JSON*) { return c.Post("/vps/web-1", kBody); }, "POST",
                   R"({"cores":2})"},
        HelperCase{"Post without body",
                   [](kiv::Client& c, kiv::JSON* a) { return c.Post("/vps/web-1", nullptr, a); },
                   "POST", nullptr},
        HelperCase{"PostWithContext",
                   [](kiv::Client& c, kiv::JSON* a) {
                     // The body is passed by pointer here and by reference in the other cases;
                     // both must send the JSON itself.
                     return c.PostWithContext(kBackground, "/vps/web-1", &kBody, a);
                   },
                   "POST", R"({"cores":2})"},
        HelperCase{"Put",
                   [](kiv::Client& c, kiv::JSON* a) { return c.Put("/vps/web-1", kBody, a); },
                   "PUT", R"({"cores":2})"},
        HelperCase{"PutWithContext without answer",
                   [](kiv::Client& c, kiv::JSON*) {
                     // RawJSON is sent as its text stands, here an array instead of an object.
                     return c.PutWithContext(kBackground, "/vps/web-1", kiv::RawJSON{"[1]"});
                   },
                   "PUT", "[1]"},
        HelperCase{"Delete", [](kiv::Client& c, kiv::JSON* a) { return c.Delete("/vps/web-1", a); },
                   "DELETE", nullptr},
        HelperCase{"Delete without answer",
                   [](kiv::Client& c, kiv::JSON*) { return c.Delete("/vps/web-1"); }, "DELETE",
                   nullptr},
        HelperCase{"DeleteWithContext",
                   [](kiv::Client& c, kiv::JSON* a) {
                     return c.DeleteWithContext(kBackground, "/vps/web-1", a);
                   },
                   "DELETE", nullptr}),
    kiv::testing::ByCaseName());

// The failures it scripts are those Client::Retry reads: not sent is retried for any method, sent
// without an answer only for a method that may be repeated.
TEST(FakeHttpClientTest, ScriptedFailuresMeetTheRetryPolicy) {
  auto client = TokenClient();
  // Two attempts allow a single retry, and a backoff of zero keeps the test from waiting.
  client->Retry = kiv::RetryPolicy{.MaxAttempts = 2, .InitialBackoff = 0ns};
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  fake->Answer("POST", "/vps/", FakeAnswer::NotSent())
      .Answer("POST", "/vps/", FakeAnswer::Json("{}", 201))
      .Answer("POST", "/vps/", FakeAnswer::NoResponse())
      .Answer("PUT", "/vps/a", FakeAnswer::NoResponse())
      .Answer("PUT", "/vps/a", FakeAnswer::Status(204));
  EXPECT_TRUE(client->Post("/vps/", kBody).ok());
  const kiv::Error lost = client->Post("/vps/", kBody);
  // An attempt was still left here. Had the Post been repeated, it would have taken no POST
  // answer, as all three are used, and both the count and the report below would fail.
  EXPECT_TRUE(lost.Is(kiv::ErrNoResponse())) << lost.message();
  EXPECT_TRUE(client->Put("/vps/a", kBody).ok());
  EXPECT_EQ(fake->Requests().size(), 5u);
  EXPECT_TRUE(fake->Verify().ok()) << fake->Verify().message();
}

TEST(FakeHttpClientTest, RefusedAnswersBecomeAPIErrors) {
  auto client = TokenClient();
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  fake->Answer("GET", "/vps/", FakeAnswer::Refused(403, "Client::Forbidden", "Not yours", "q-7"));
  const kiv::Error e = client->Get("/vps/", nullptr);
  const kiv::APIError* api = e.As<kiv::APIError>();
  // As gives null when the error is not an APIError, so this must stop the test before the fields
  // are read.
  ASSERT_NE(api, nullptr) << e.message();
  EXPECT_EQ(api->Code, 403);
  EXPECT_EQ(api->Class, "Client::Forbidden");
  EXPECT_EQ(api->Message, "Not yours");
  EXPECT_EQ(api->QueryID, "q-7");
}

// One client and one fake under several threads: every request is kept, none answered twice.
TEST(FakeHttpClientTest, ServesConcurrentCalls) {
  auto client = TokenClient();
  auto fake = kiv::testing::UseFakeHttpClient(*client);
  constexpr int kThreads = 4, kCalls = 25;
  for (int i = 0; i < kThreads * kCalls; ++i) {
    // Each answer holds its own number, "0" to "99", so that one handed out twice can be
    // recognised. All are scripted before the first thread starts.
    fake->Answer("GET", "/vps/", FakeAnswer::Json("[\"" + std::to_string(i) + "\"]"));
  }
  // Sized before the threads start and not resized afterwards: each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value because the loop goes on changing it; what is
    // captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::vector<std::string> servers;
        // A failed call adds nothing, so it shows up as a missing number in the count below.
        if (client->Get("/vps/", &servers).ok()) seen[t].push_back(servers.at(0));
      }
    });
  }
  // Joining first makes it sound to read what the threads wrote.
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& answers : seen) distinct.insert(answers.begin(), answers.end());
  // A set drops duplicates, so an answer given twice or a failed call would leave fewer than 4 *
  // 25 = 100.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_EQ(fake->Requests().size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_TRUE(fake->Verify().ok()) << fake->Verify().message();
}

TEST(MockHttpClientTest, ExpectsAndAnswersCalls) {
  auto client = TokenClient();
  auto mock = std::make_shared<kiv::testing::MockHttpClient>();
  // The client shares ownership of the mock, which the test keeps in order to set expectations on
  // it.
  client->HTTPClient = mock;
  using ::testing::AllOf;
  using ::testing::Field;
  // gMock wants expectations set before the call they cover. WillOnce expects exactly one call,
  // which is checked when the mock is destroyed. The URL is matched in part, leaving the host
  // open.
  EXPECT_CALL(*mock, Send(AllOf(Field(&kiv::HttpRequest::method, "DELETE"),
                                Field(&kiv::HttpRequest::url, HasSubstr("/1.0/vps/web-1")))))
      .WillOnce(kiv::testing::Respond(FakeAnswer::Status(204)));
  EXPECT_TRUE(client->Delete("/vps/web-1").ok());
}

}  // namespace
