// SPDX-License-Identifier: Apache-2.0
// The built-in HTTP client against a real TLS server on loopback.
#include "kiv/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ConnectProxy;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Builds a request for input that NewHttpRequest is expected to accept. A refusal is recorded as a
// test failure with its message, and the value is still taken afterwards, so tests of refused
// input call NewHttpRequest directly and read its error instead.
kiv::HttpRequest Request(const std::string& method, const std::string& url, std::string body = {}) {
  kiv::Result<kiv::HttpRequest> request = kiv::NewHttpRequest(method, url, std::move(body));
  EXPECT_TRUE(request.ok()) << request.error().message();
  return std::move(request).value();
}

// Sends and reads the whole answer.
struct Outcome {
  // Holds the failure of either stage, sending or reading the body. The status beside it tells
  // which one it was.
  kiv::Error error;
  // Stays 0 when Send fails. A non-zero status next to an error therefore means the headers
  // arrived and reading the body failed, which ServerThatBreaksTheAnswer relies on.
  int status = 0;
  // Code and reason together, as in "200 OK", not the reason alone.
  std::string status_text;
  kiv::Headers headers;
  std::string body;
};

// Runs Send and then ReadAll, and folds both results into one Outcome. The request is taken by
// value and moved on, so a test that needs a header, timeout or context sets it before the call.
Outcome Exchange(kiv::HttpClient& client, kiv::HttpRequest request) {
  Outcome outcome;
  kiv::Result<kiv::HttpResponse> response = client.Send(std::move(request));
  if (!response) {
    outcome.error = response.error();
    return outcome;
  }
  // Copied before the body is read, so that status and headers survive a failure of ReadAll.
  outcome.status = response->status_code;
  outcome.status_text = response->status;
  outcome.headers = response->headers;
  kiv::Result<std::string> body = response->body->ReadAll();
  if (!body) {
    outcome.error = body.error();
  } else {
    outcome.body = *body;
  }
  return outcome;
}

// Handler for tests that care about what reached the server, or whether anything did, and not
// about the answer. It ignores the request and replies with the same small JSON list.
void Ok(const ReceivedRequest&, ServerExchange& x) {
  x.Send(Reply::Json(R"(["ok"])"));
}

TEST(HttpClientTest, SendsExactlyTheHeadersAndBodyGiven) {
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  // The path keeps its dot segments and the query its %20, so that any rewriting of the URL on the
  // way shows up in the target the server records.
  kiv::HttpRequest request = Request("POST", server.url() + "/1.0/a/../b?x=1%20y", "{\"k\":1}");
  request.headers.Set("Content-Type", "application/json;charset=utf-8");
  // An empty value must still go out as a header. HasHeader below confirms its presence, which
  // comparing the value with "" would not show by itself.
  request.headers.Set("X-Kiv-Consumer", "");
  request.headers.Set("X-Custom", "v");
  const Outcome outcome = Exchange(*client, std::move(request));
  ASSERT_TRUE(outcome.error.ok()) << outcome.error.message();
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.status_text, "200 OK");
  EXPECT_EQ(outcome.body, R"(["ok"])");

  const ReceivedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/1.0/a/../b?x=1%20y");  // sent as given, not normalised
  EXPECT_EQ(got.body, "{\"k\":1}");
  // Nothing above sets this header. The client derives it from the body, and {"k":1} is 7 bytes
  // long.
  EXPECT_EQ(got.Header("Content-Length"), "7");
  EXPECT_EQ(got.Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_TRUE(got.HasHeader("X-Kiv-Consumer"));
  EXPECT_EQ(got.Header("X-Kiv-Consumer"), "");
  EXPECT_EQ(got.Header("X-Custom"), "v");
  // The client may not add these three on its own, since the caller did not ask for them.
  // Accept-Encoding is the exception checked below, because the client itself undoes the
  // compression it offers.
  EXPECT_FALSE(got.HasHeader("Accept"));
  EXPECT_FALSE(got.HasHeader("Expect"));
  EXPECT_FALSE(got.HasHeader("User-Agent"));
  EXPECT_FALSE(got.Header("Accept-Encoding").empty());
}

// A request without a body must carry neither a type nor a length, so even "Content-Length: 0"
// would fail here.
TEST(HttpClientTest, MethodsWithoutBody) {
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  for (const std::string method : {"GET", "DELETE", "OPTIONS"}) {
    // The exchanges run one after another on this thread, which gives the recorded requests the
    // same order as the list of methods.
    ASSERT_TRUE(Exchange(*client, Request(method, server.url() + "/x")).error.ok()) << method;
  }
  const auto got = server.requests();
  // Has to stop the test on a mismatch, because got[1] is read further down.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_FALSE(r.HasHeader("Content-Type")) << r.method;
    EXPECT_FALSE(r.HasHeader("Content-Length")) << r.method;
    EXPECT_EQ(r.body, "") << r.method;
  }
  EXPECT_EQ(got[1].method, "DELETE");
}

// Refusal happens at two stages. A malformed method or URL fails in NewHttpRequest, while a
// well-formed URL with a scheme the client cannot speak passes there and fails in Send.
TEST(HttpClientTest, RefusesBadMethodsUrlsAndSchemes) {
  EXPECT_EQ(kiv::NewHttpRequest("G ET", "https://h/").error().message(),
            R"(invalid method "G ET")");
  EXPECT_EQ(kiv::NewHttpRequest("", "https://h/").error().message(), R"(invalid method "")");
  // Compares the prefix alone; the reason given after it is left open.
  EXPECT_THAT(kiv::NewHttpRequest("GET", "::nope").error().message(),
              StartsWith(R"(parse "::nope": )"));
  auto client = kiv::NewHttpClient();
  // This URL parses, so the Request helper can build it, and the error then comes from the client
  // in its usual form: method, quoted URL, reason.
  const Outcome ftp = Exchange(*client, Request("GET", "ftp://127.0.0.1/x"));
  EXPECT_EQ(ftp.error.message(), R"(GET "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
}

TEST(HttpClientTest, TransportErrorsNameMethodUrlAndReason) {
  auto client = kiv::NewHttpClient();
  // Port 1 on loopback is expected to have no listener, so the connection attempt fails at once
  // without needing a server.
  const Outcome refused = Exchange(*client, Request("GET", "https://127.0.0.1:1/1.0/vps/"));
  EXPECT_THAT(refused.error.message(), StartsWith(R"(GET "https://127.0.0.1:1/1.0/vps/": )"));
  // Leaving out the first letter matches both "Connect" and "connect", so the wording of the
  // underlying reason may vary.
  EXPECT_THAT(refused.error.message(), HasSubstr("onnect"));
}

// Compresses a text with zlib, serves it labelled as gzip, and expects the client to hand back the
// plain text without being asked to decode.
TEST(HttpClientTest, DecodesCompressedAnswers) {
  const std::string plain(10000, 'z');
  // compressBound covers the worst case for zlib's own wrapper. The 64 extra bytes leave room for
  // the longer gzip header and trailer, so one deflate call can finish.
  std::string gzip(compressBound(plain.size()) + 64, '\0');
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own: 16 + 15 = 31.
  // Without it the bytes would not match the Content-Encoding announced below.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(gzip.data());
  zs.avail_out = static_cast<uInt>(gzip.size());
  // The whole input and enough output space are present, so a single call with Z_FINISH completes
  // the stream.
  deflate(&zs, Z_FINISH);
  // Cuts off the unused zero bytes behind the stream, which would otherwise be sent as part of the
  // body.
  gzip.resize(zs.total_out);
  deflateEnd(&zs);

  // The handler reads gzip by reference. The string is declared before the server and so is
  // destroyed after it.
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
    Reply reply;
    reply.headers = {{"Content-Encoding", "gzip"}};
    reply.body = gzip;
    x.Send(reply);
  });
  auto client = kiv::NewHttpClient();
  const Outcome outcome = Exchange(*client, Request("GET", server.url() + "/"));
  ASSERT_TRUE(outcome.error.ok()) << outcome.error.message();
  EXPECT_EQ(outcome.body, plain);
}

// One handler serves three kinds of redirect and a final page that echoes what it received. The
// echo shows whether the method and body were kept or dropped on the second request.
TEST(HttpClientTest, FollowsRedirectsLikeABrowser) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    Reply reply;
    if (r.target == "/see-other") {
      reply.status = 303;
      reply.headers = {{"Location", "/final"}};
    } else if (r.target == "/temporary") {
      reply.status = 307;
      // A relative Location without a slash: resolved against /temporary it gives /final.
      reply.headers = {{"Location", "final"}};
      // Gives the redirect a body of its own. The client has to read it off before the same
      // connection can carry the next request, and the connection count at the end checks that.
      reply.body = "drained";
    } else if (r.target == "/no-location") {
      // With no Location there is nowhere to go, so the client must return this answer as it is
      // and not fail.
      reply.status = 302;
    } else {
      // A repeated POST yields "POST data". A request turned into a GET without a body yields "GET
      // " with the trailing space.
      reply.body = r.method + " " + r.body;
    }
    x.Send(reply);
  });
  auto client = kiv::NewHttpClient();
  const Outcome see_other = Exchange(*client, Request("POST", server.url() + "/see-other", "data"));
  ASSERT_TRUE(see_other.error.ok()) << see_other.error.message();
  // 303 switches the POST to a GET and drops its body, while the 307 below repeats method and body
  // unchanged.
  EXPECT_EQ(see_other.body, "GET ");
  const Outcome temporary = Exchange(*client, Request("POST", server.url() + "/temporary", "data"));
  ASSERT_TRUE(temporary.error.ok()) << temporary.error.message();
  EXPECT_EQ(temporary.body, "POST data");
  const Outcome no_location = Exchange(*client, Request("GET", server.url() + "/no-location"));
  EXPECT_EQ(no_location.status, 302);
  EXPECT_EQ(server.connections(), 1);  // redirects reuse the connection
}

TEST(HttpClientTest, RedirectLoopStopsAfterTenRedirects) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
    Reply reply;
    reply.status = 302;
    reply.headers = {{"Location", "/loop"}};
    x.Send(reply);
  });
  auto client = kiv::NewHttpClient();
  const Outcome outcome = Exchange(*client, Request("GET", server.url() + "/start"));
  // The error names the address whose redirect was not followed, /loop, and not the /start the
  // caller asked for.
  EXPECT_EQ(outcome.error.message(),
            "GET \"" + server.url() + "/loop\": stopped after 10 redirects");
  // The first request plus ten followed redirects make 11. The redirect in the eleventh answer is
  // the one refused.
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClientTest, CredentialsStayWithTheirHost) {
  // Declared first because the handler below reads its port by reference, so it must outlive the
  // other server.
  TlsServer other(Ok);
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
    Reply reply;
    reply.status = 302;
    // Spells the host as localhost instead of using other.url(), so that the redirect leads to a
    // different host name and not just to a different port.
    reply.headers = {{"Location", "https://localhost:" + std::to_string(other.port()) + "/"}};
    x.Send(reply);
  });
  auto client = kiv::NewHttpClient();
  kiv::HttpRequest request = Request("GET", server.url() + "/");
  request.headers.Set("Authorization", "Bearer secret");
  // An application header counts as a credential too, and must be dropped together with
  // Authorization.
  request.headers.Set("X-Kiv-Application", "app");
  ASSERT_TRUE(Exchange(*client, std::move(request)).error.ok());
  // Shows that the headers were really sent to the first host; otherwise their absence at the
  // second would prove nothing.
  EXPECT_EQ(server.requests().at(0).Header("Authorization"), "Bearer secret");
  EXPECT_FALSE(other.requests().at(0).HasHeader("Authorization"));
  EXPECT_FALSE(other.requests().at(0).HasHeader("X-Kiv-Application"));
}

// Exchange reads every body to its end, which leaves the connection free for the next request.
// Five exchanges in a row must therefore need a single connection.
TEST(HttpClientTest, ReusesOneConnectionForSuccessiveExchanges) {
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(Exchange(*client, Request("GET", server.url() + "/")).error.ok());
  EXPECT_EQ(server.connections(), 1);
}

// One connection, and so one handle, serves requests of every kind in turn: nothing of one
// (method, body, user name and password, headers) leaks into the next, also after one that was
// cut short.
TEST(HttpClientTest, EachRequestOnAReusedHandleSaysOnlyWhatItSays) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/cut") {
      x.SendRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      return x.Close();
    }
    x.Send(Reply::Json(r.method == "HEAD" ? "" : R"(["ok"])"));
  });
  auto client = kiv::NewHttpClient();
  const std::string localhost = "https://localhost:" + std::to_string(server.port());
  struct Sent {
    std::string method, url, body;
  };
  const std::vector<Sent> sent = {
      {"POST", server.url() + "/a", R"({"a":1})"},
      {"GET", server.url() + "/b", ""},
      {"PUT", server.url() + "/c", R"({"c":3})"},
      {"HEAD", server.url() + "/d", ""},
      {"GET", server.url() + "/e", ""},
      {"DELETE", server.url() + "/f", ""},
      {"GET", "https://user:pass@localhost:" + std::to_string(server.port()) + "/g", ""},
      {"GET", localhost + "/h", ""},
      {"GET", server.url() + "/cut", ""},
      {"PATCH", server.url() + "/i", R"({"i":9})"},
      {"GET", server.url() + "/j?q=1", ""},
  };
  for (const Sent& s : sent) {
    kiv::HttpRequest request = Request(s.method, s.url, s.body);
    if (s.method == "POST") request.headers.Set("X-Only-Once", "1");
    const Outcome outcome = Exchange(*client, std::move(request));
    EXPECT_EQ(outcome.error.ok(), s.url.find("/cut") == std::string::npos)
        << s.method << " " << s.url << ": " << outcome.error.message();
  }
  const auto got = server.requests();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].method, sent[i].method) << i;
    EXPECT_EQ(got[i].body, sent[i].body) << i;
    EXPECT_EQ(got[i].HasHeader("Content-Length"), !sent[i].body.empty()) << i;
    EXPECT_EQ(got[i].HasHeader("X-Only-Once"), i == 0) << i;
    EXPECT_EQ(got[i].HasHeader("Authorization"), sent[i].url.find("user:pass") != std::string::npos)
        << i;
  }
  EXPECT_EQ(got[10].target, "/j?q=1");
  EXPECT_EQ(got[7].Header("Host"), "localhost:" + std::to_string(server.port()));
}

// Successive requests on one handle keep what the one before set where it is the same (its
// header list, the URL, a GET's method): each still arrives exactly as it was sent, whether its
// headers and URL repeat the last request's or not.
TEST(HttpClientTest, RepeatedAndChangedHeadersOnAReusedHandleArriveAsSent) {
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  struct Sent {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<std::pair<std::string, std::string>> token = {{"Authorization", "Bearer one"},
                                                                  {"Accept", "application/json"}};
  const std::vector<Sent> sent = {
      {"GET", "/a", "", token},
      {"GET", "/a", "", token},
      {"GET", "/a", "", {{"Authorization", "Bearer two"}, {"Accept", "application/json"}}},
      {"GET", "/a", "", {{"Authorization", "Bearer two"}}},
      {"GET", "/a", "", {{"Authorization", "Bearer two"}, {"X-Empty", ""}}},
      {"POST", "/a", R"({"a":1})", token},
      {"GET", "/a", "", token},
      {"GET", "/b", "", token},
      {"GET", "/b", "", {}},
      {"GET", "/b", "", token},
  };
  for (const Sent& s : sent) {
    kiv::HttpRequest request = Request(s.method, server.url() + s.path, s.body);
    for (const auto& [name, value] : s.headers) request.headers.Add(name, value);
    ASSERT_TRUE(Exchange(*client, std::move(request)).error.ok()) << s.method << " " << s.path;
  }
  const auto got = server.requests();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].method, sent[i].method) << i;
    EXPECT_EQ(got[i].target, sent[i].path) << i;
    EXPECT_EQ(got[i].body, sent[i].body) << i;
    // Accept included: libcurl adds none of its own where the request gave none.
    for (const char* name : {"Authorization", "Accept", "X-Empty"}) {
      const auto given = std::find_if(sent[i].headers.begin(), sent[i].headers.end(),
                                      [name](const auto& h) { return h.first == name; });
      EXPECT_EQ(got[i].HeaderCount(name), given == sent[i].headers.end() ? 0 : 1)
          << i << " " << name;
      if (given != sent[i].headers.end()) {
        EXPECT_EQ(got[i].Header(name), given->second) << i;
      }
    }
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, ConcurrentExchangesEachGetAnAnswer) {
  // Answers with the path of the request, so a thread can tell its own answer from one meant for
  // another thread.
  TlsServer server(
      [](const ReceivedRequest& r, ServerExchange& x) { x.Send(Reply::Json(r.target)); });
  auto client = kiv::NewHttpClient();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // Threads count mismatches here, and the main thread judges the total after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while threads run. The
    // rest is captured by reference, which holds because the threads are joined before those
    // locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const Outcome o = Exchange(*client, Request("GET", server.url() + path));
        if (!o.error.ok() || o.body != path) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 25 exchanges give 200 requests, so none was lost or sent twice.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
  // A thread has at most one exchange open at a time, so more connections than threads would mean
  // that idle ones are not reused.
  EXPECT_LE(server.connections(), kThreads);
}

TEST(HttpClientTest, TimeoutCoversWaitingForHeaders) {
  // The request is received but no byte of an answer is sent, so the client is left waiting for
  // the headers.
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Hang(); });
  auto client = kiv::NewHttpClient();
  kiv::HttpRequest request = Request("GET", server.url() + "/slow");
  request.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = Exchange(*client, std::move(request));
  const auto took = std::chrono::steady_clock::now() - start;
  // The error has to be recognisable by kind although its text is wrapped with method and URL,
  // which the next line compares in full.
  EXPECT_TRUE(outcome.error.Is(kiv::ErrTimeout())) << outcome.error.message();
  EXPECT_EQ(outcome.error.message(), "GET \"" + server.url() + "/slow\": client timeout exceeded");
  // Far above the 300 ms limit to allow for a slow machine, yet low enough to catch a client that
  // goes on waiting.
  EXPECT_LT(took, 5s);
}

TEST(HttpClientTest, TimeoutCoversReadingTheBody) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
    // Promises 100 bytes and delivers 7, so the headers are complete while the body can never be.
    x.SendRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    x.Hang();
  });
  auto client = kiv::NewHttpClient();
  kiv::HttpRequest request = Request("GET", server.url() + "/");
  request.timeout = 300ms;
  // Calls Send directly to show where the limit strikes: Send succeeds once the headers are in,
  // and the same timeout then ends ReadAll.
  kiv::Result<kiv::HttpResponse> response = client->Send(std::move(request));
  ASSERT_TRUE(response.ok()) << response.error().message();
  const kiv::Result<std::string> body = response->body->ReadAll();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().Is(kiv::ErrTimeout())) << body.error().message();
}

TEST(HttpClientTest, ClientDefaultTimeoutAppliesOnlyWithoutARequestTimeout) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
    // The delay of 400 ms lies well beyond the client's default of 100 ms, so the outcome depends
    // on which limit applies.
    std::this_thread::sleep_for(400ms);
    x.Send(Reply::Json("[]"));
  });
  auto client = kiv::NewHttpClient({.timeout = 100ms});
  EXPECT_TRUE(Exchange(*client, Request("GET", server.url() + "/")).error.Is(kiv::ErrTimeout()));
  kiv::HttpRequest unlimited = Request("GET", server.url() + "/");
  // An explicit zero means no limit. It differs from leaving the timeout unset, as the request
  // above does, which falls back to the client's default.
  unlimited.timeout = 0ns;
  EXPECT_TRUE(Exchange(*client, std::move(unlimited)).error.ok());
}

TEST(HttpClientTest, CancellationStopsAnExchangeInFlight) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    // The /body case gets headers and a first part before the stall, the /headers case gets
    // nothing. Cancellation is thus tested while waiting for either.
    if (r.target == "/body") x.SendRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    x.Hang();
  });
  auto client = kiv::NewHttpClient();
  for (const std::string path : {"/headers", "/body"}) {
    // A context stays cancelled once cancelled, so each path needs a fresh one.
    auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
    kiv::HttpRequest request = Request("GET", server.url() + path);
    request.context = ctx;
    // The thread takes its own copy of the cancel function and waits 200 ms, long enough for the
    // exchange to reach its stalled state.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = Exchange(*client, std::move(request));
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, since destroying a thread that is still joinable would end the
    // whole program.
    canceller.join();
    EXPECT_TRUE(outcome.error.Is(kiv::ErrCanceled())) << path << ": " << outcome.error.message();
    EXPECT_THAT(outcome.error.message(), HasSubstr("context canceled"));
    EXPECT_LT(took, 900ms) << path;  // woken by the cancellation, not by a polling interval
  }
}

TEST(HttpClientTest, DeadlineOfTheContextStopsTheExchange) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Hang(); });
  auto client = kiv::NewHttpClient();
  auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), 250ms);
  kiv::HttpRequest request = Request("GET", server.url() + "/");
  request.context = ctx;
  const Outcome outcome = Exchange(*client, std::move(request));
  // The context's deadline has its own error kind, separate from the ErrTimeout that a request or
  // client timeout gives.
  EXPECT_TRUE(outcome.error.Is(kiv::ErrDeadlineExceeded())) << outcome.error.message();
  // Comes after the exchange on purpose: an earlier call would make the failure a cancellation and
  // not an expired deadline.
  cancel();
}

TEST(HttpClientTest, AlreadyCancelledContextSendsNothing) {
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  // Cancelled before Send, so the client must check the context before anything goes out. The
  // empty request list below confirms it.
  cancel();
  kiv::HttpRequest request = Request("GET", server.url() + "/");
  request.context = ctx;
  EXPECT_TRUE(Exchange(*client, std::move(request)).error.Is(kiv::ErrCanceled()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, ServerThatBreaksTheAnswer) {
  struct Case {
    const char* name;
    std::string raw;
    // True where the header block is complete, so that Send succeeds and the failure surfaces in
    // ReadAll.
    bool headers_arrive;
  };
  // Each row breaks the protocol at another point. For instance, "only this" is 9 bytes of a
  // promised 100, the truncated chunked body lacks its closing zero-size chunk, and "zz" is not a
  // hexadecimal chunk size.
  const Case cases[] = {
      {.name = "closes mid headers",
       .raw = "HTTP/1.1 200 OK\r\nContent-Le",
       .headers_arrive = false},
      {.name = "closes mid body",
       .raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
       .headers_arrive = true},
      {.name = "truncated chunked body",
       .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       .headers_arrive = true},
      {.name = "malformed chunk",
       .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       .headers_arrive = true},
      {.name = "not http", .raw = "SSH-2.0-OpenSSH\r\n\r\n", .headers_arrive = false},
  };
  for (const Case& c : cases) {
    // A new server for each row, because the raw bytes are fixed by the captured case. Closing
    // after them turns the missing rest into an end of stream instead of a wait.
    TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
      x.SendRaw(c.raw);
      x.Close();
    });
    auto client = kiv::NewHttpClient();
    const Outcome outcome = Exchange(*client, Request("GET", server.url() + "/"));
    ASSERT_TRUE(outcome.error) << c.name;
    // Errors from reading the body must carry the same method and URL prefix as errors from
    // sending.
    EXPECT_THAT(outcome.error.message(), StartsWith("GET \"" + server.url() + "/\": ")) << c.name;
    // Exchange fills in the status only after Send has succeeded, which makes a non-zero value the
    // sign that the headers came through.
    EXPECT_EQ(outcome.status != 0, c.headers_arrive) << c.name << ": " << outcome.error.message();
  }
}

// The limit is 1 MiB and is tested from four sides: a body of exactly that size, one of twice the
// size, a chunked one whose length is not announced, and one that is announced but not sent.
TEST(HttpClientTest, AnswersLargerThanTheLimitAreRefused) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/announced") {
      // Announces 10 GiB and sends no body byte. The client has to refuse on the strength of the
      // header, or it would wait for data that does not come.
      x.SendRaw("HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n");
      x.Hang();
      return;
    }
    Reply reply;
    reply.body = std::string(r.target == "/big" ? 2 * 1024 * 1024 : 1024 * 1024, 'x');
    if (r.target == "/chunked") {
      std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      // Chunk sizes are hexadecimal, so "10000" announces the 65536 bytes that follow. Forty of
      // them make 2621440 bytes, and the client can notice the excess only by counting.
      for (int i = 0; i < 40; ++i) raw += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
      x.SendRaw(raw + "0\r\n\r\n");
      return;
    }
    x.Send(reply);
  });
  auto client = kiv::NewHttpClient({.max_body_bytes = 1024 * 1024});
  // Exactly 1048576 bytes must pass, so the limit is the largest size allowed and not the first
  // one refused.
  const Outcome fits = Exchange(*client, Request("GET", server.url() + "/fits"));
  ASSERT_TRUE(fits.error.ok()) << fits.error.message();
  EXPECT_EQ(fits.body.size(), 1024u * 1024u);
  for (const std::string path : {"/big", "/chunked", "/announced"}) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = Exchange(*client, Request("GET", server.url() + path));
    EXPECT_EQ(outcome.error.message(),
              "GET \"" + server.url() + path + "\": response body larger than 1048576 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << path;
  }
}

TEST(HttpClientTest, CertificatesThatDoNotVerifyAreRefused) {
  const auto& pki = kiv::testing::TestPKI::Get();
  for (const auto& [name, certificate] :
       {std::pair{"expired", pki.expired}, std::pair{"wrong host", pki.wrong_host},
        std::pair{"unknown authority", pki.unknown_ca}}) {
    TlsServer server(Ok, certificate);
    auto client = kiv::NewHttpClient();
    const Outcome outcome = Exchange(*client, Request("GET", server.url() + "/"));
    ASSERT_TRUE(outcome.error) << name;
    EXPECT_THAT(outcome.error.message(), StartsWith("GET \"" + server.url() + "/\": ")) << name;
    // Verification fails during the TLS handshake, before a request is written, so the server must
    // not have seen one.
    EXPECT_TRUE(server.requests().empty()) << name;
  }
}

TEST(HttpClientTest, TrustComesFromSslCertFile) {
  TlsServer server(Ok);
  kiv::testing::ScopedEnv env;
  // Points the trust at a certificate that did not sign the server's, so the same server that is
  // accepted below is refused here.
  env.Set("SSL_CERT_FILE", kiv::testing::TestPKI::Get().unknown_ca.cert_file);
  auto distrusting = kiv::NewHttpClient();
  EXPECT_TRUE(Exchange(*distrusting, Request("GET", server.url() + "/")).error);
  env.Set("SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file);
  // A new client is made after the change, so trust loaded for the first one cannot decide this
  // exchange.
  auto trusting = kiv::NewHttpClient();
  EXPECT_TRUE(Exchange(*trusting, Request("GET", server.url() + "/")).error.ok());
}

TEST(HttpClientTest, TrustComesFromAHashedFolderByDefault) {
  TlsServer server(Ok);
  kiv::testing::TempDir empty;
  kiv::testing::ScopedEnv env;
  // Clears the file variable so that the folder has to supply the test CA.
  env.Unset("SSL_CERT_FILE").Set("SSL_CERT_DIR", kiv::testing::TestPKI::Get().ca_dir);
  auto folder_only = kiv::NewHttpClient();
  EXPECT_TRUE(Exchange(*folder_only, Request("GET", server.url() + "/")).error.ok());
  // A folder without hashed entries leaves the system's bundle file, which lacks the test CA.
  env.Set("SSL_CERT_DIR", empty.path().string());
  auto bundle = kiv::NewHttpClient();
  EXPECT_TRUE(Exchange(*bundle, Request("GET", server.url() + "/")).error);
  // Several folders may be listed with a colon between them. The empty one comes first, so the
  // search must go on past a folder that has no match.
  env.Set("SSL_CERT_DIR", empty.path().string() + ":" + kiv::testing::TestPKI::Get().ca_dir);
  auto folders = kiv::NewHttpClient();
  EXPECT_TRUE(Exchange(*folders, Request("GET", server.url() + "/")).error.ok());
}

TEST(HttpClientTest, TunnelsThroughTheHttpsProxyOfTheEnvironment) {
  TlsServer server(Ok);
  // The proxy is given the test server's port and leads the tunnel there, which lets the test use
  // a public host name without reaching that host.
  ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  env.Set("HTTPS_PROXY", proxy.url());
  auto client = kiv::NewHttpClient();
  for (int i = 0; i < 2; ++i) {
    const Outcome outcome =
        Exchange(*client, Request("GET", "https://eu.api.kivcloud.com/1.0/vps/"));
    ASSERT_TRUE(outcome.error.ok()) << outcome.error.message();
  }
  // Two exchanges but one CONNECT, so the tunnel was kept open and reused. The authority spells
  // out port 443 although the URL leaves it out; the Host header below does not.
  EXPECT_EQ(proxy.authorities(), std::vector<std::string>{"eu.api.kivcloud.com:443"});
  EXPECT_EQ(server.requests().at(0).Header("Host"), "eu.api.kivcloud.com");
  // Checked before the direct request further down, which may open a connection of its own.
  EXPECT_EQ(server.connections(), 1);

  // Loopback addresses never go through a proxy.
  ASSERT_TRUE(Exchange(*client, Request("GET", server.url() + "/")).error.ok());
  // Still the single earlier CONNECT, so the last request bypassed the proxy although the variable
  // is set.
  EXPECT_EQ(proxy.authorities().size(), 1u);
}

TEST(HttpClientTest, LowerCaseProxyVariableAndRefusedTunnel) {
  TlsServer server(Ok);
  ConnectProxy refusing(server.port(), /*refuse=*/true);
  kiv::testing::ScopedEnv env;
  // The lower-case spelling must work as well. If it were ignored, the proxy's 403 could not
  // appear in the error.
  env.Set("https_proxy", refusing.url());
  auto client = kiv::NewHttpClient();
  const Outcome outcome = Exchange(*client, Request("GET", "https://eu.api.kivcloud.com/1.0/vps/"));
  ASSERT_TRUE(outcome.error);
  EXPECT_THAT(outcome.error.message(), HasSubstr("403"));
  // A refused tunnel ends the exchange, and nothing of the request may get through to the server
  // behind the proxy.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
