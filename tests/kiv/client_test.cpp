// SPDX-License-Identifier: Apache-2.0
// The API client's call path: endpoints, request construction, sending with the Logger's hooks
// and answer decoding, against a real TLS server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "case_name.hpp"
#include "client_access.hpp"
#include "header_breaking_values.hpp"
#include "kiv/internal/endpoints.hpp"
#include "kiv/kiv.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::PrintTo;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A client of the test server with a consumer key only: valid, but sends no credentials.
std::unique_ptr<kiv::Client> ClientFor(const TlsServer& server) {
  auto client = kiv::NewClient(server.url() + "/1.0", "", "", "consumer");
  EXPECT_TRUE(client.ok()) << client.error().message();
  return std::move(client).value();
}

struct TargetCase {
  const char* name;
  std::string endpoint, path, target;
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, JoinsBaseUrlAndPath) {
  EXPECT_EQ(kiv::internal::getTarget(GetParam().endpoint, GetParam().path), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Cases, TargetTest,
                         ::testing::Values(TargetCase{.name = "plain path",
                                                      .endpoint = "https://h/1.0",
                                                      .path = "/vps/",
                                                      .target = "https://h/1.0/vps/"},
                                           TargetCase{.name = "v2 replaces version",
                                                      .endpoint = "https://h/1.0",
                                                      .path = "/v2/x",
                                                      .target = "https://h/v2/x"},
                                           TargetCase{.name = "v1 replaces version",
                                                      .endpoint = "https://h/1.0",
                                                      .path = "/v1/x?q=1",
                                                      .target = "https://h/v1/x?q=1"},
                                           TargetCase{.name = "v1 without slash stays",
                                                      .endpoint = "https://h/1.0",
                                                      .path = "/v1",
                                                      .target = "https://h/1.0/v1"},
                                           TargetCase{.name = "no leading slash",
                                                      .endpoint = "https://h/1.0",
                                                      .path = "vps",
                                                      .target = "https://h/1.0vps"},
                                           TargetCase{.name = "trailing slash kept",
                                                      .endpoint = "https://h/1.0/",
                                                      .path = "/v2/x",
                                                      .target = "https://h/1.0//v2/x"},
                                           TargetCase{.name = "other base",
                                                      .endpoint = "https://h/api",
                                                      .path = "/v2/x",
                                                      .target = "https://h/api/v2/x"},
                                           TargetCase{.name = "short base",
                                                      .endpoint = "1.0",
                                                      .path = "/v2/",
                                                      .target = "1.0/v2/"}),
                         kiv::testing::ByCaseName());

struct CreationCase {
  const char* name = "";
  std::string endpoint{}, app_key{}, app_secret{}, consumer_key{};
  std::string error{};  // empty: success
  std::string base_url{};
};

class CreationTest : public ::testing::TestWithParam<CreationCase> {};

TEST_P(CreationTest, ResolvesOrRefuses) {
  const CreationCase& c = GetParam();
  auto client = kiv::NewClient(c.endpoint, c.app_key, c.app_secret, c.consumer_key);
  if (c.error.empty()) {
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(kiv::ClientAccess::endpoint(**client), c.base_url);
  } else {
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), c.error);
  }
}

const std::string kMissing =
    "missing authentication information, you need to provide one of the following: "
    "application_key/application_secret, client_id/client_secret, or access_token";

INSTANTIATE_TEST_SUITE_P(
    Cases, CreationTest,
    ::testing::Values(
        CreationCase{.name = "named endpoint",
                     .endpoint = "kiv-eu",
                     .app_key = "ak",
                     .app_secret = "as",
                     .consumer_key = "ck",
                     .base_url = "https://eu.api.kivcloud.com/1.0"},
        CreationCase{.name = "us endpoint",
                     .endpoint = "kiv-us",
                     .app_key = "ak",
                     .app_secret = "as",
                     .base_url = "https://api.kivcloud.us/1.0"},
        CreationCase{.name = "empty name is kiv-eu",
                     .app_key = "ak",
                     .app_secret = "as",
                     .base_url = "https://eu.api.kivcloud.com/1.0"},
        CreationCase{.name = "url taken as is",
                     .endpoint = "https://example.test/x",
                     .app_key = "ak",
                     .app_secret = "as",
                     .base_url = "https://example.test/x"},
        CreationCase{.name = "consumer key alone",
                     .endpoint = "pelkon-ca",
                     .consumer_key = "ck",
                     .base_url = "https://ca.api.pelkon.com/1.0"},
        CreationCase{.name = "tailing slash",
                     .endpoint = "kiv-eu/",
                     .app_key = "ak",
                     .app_secret = "as",
                     .error = "endpoint name cannot have a tailing slash"},
        CreationCase{.name = "tailing slash before credentials",
                     .endpoint = "kiv-eu/",
                     .error = "endpoint name cannot have a tailing slash"},
        CreationCase{
            .name = "capital letters",
            .endpoint = "KIV-EU",
            .app_key = "ak",
            .app_secret = "as",
            .error =
                "unknown endpoint 'KIV-EU', consider checking 'Endpoints' list or using an URL"},
        CreationCase{
            .name = "trailing space",
            .endpoint = "kiv-eu ",
            .app_key = "ak",
            .app_secret = "as",
            .error = "unknown endpoint 'kiv-eu ', consider checking 'Endpoints' list or using an "
                     "URL"},
        CreationCase{.name = "no credentials", .endpoint = "kiv-eu", .error = kMissing},
        CreationCase{.name = "no credentials beats unknown endpoint",
                     .endpoint = "nowhere",
                     .error = kMissing},
        CreationCase{
            .name = "key without secret",
            .endpoint = "kiv-eu",
            .app_key = "ak",
            .consumer_key = "ck",
            .error = "invalid authentication config, both application_key and application_secret "
                     "must be given"},
        CreationCase{
            .name = "secret without key",
            .endpoint = "kiv-eu",
            .app_secret = "as",
            .error = "invalid authentication config, both application_key and application_secret "
                     "must be given"},
        CreationCase{.name = "application key with CR LF",
                     .endpoint = "kiv-eu",
                     .app_key = "ak\r\nX-Injected: 1",
                     .app_secret = "as",
                     .consumer_key = "ck",
                     .error = kiv::testing::BreakingValueError("application_key")},
        CreationCase{.name = "consumer key with LF",
                     .endpoint = "kiv-eu",
                     .app_key = "ak",
                     .app_secret = "as",
                     .consumer_key = "ck\nX-Injected: 1",
                     .error = kiv::testing::BreakingValueError("consumer_key")},
        CreationCase{.name = "consumer key alone with NUL",
                     .endpoint = "kiv-eu",
                     .consumer_key = std::string("ck\0x", 4),
                     .error = kiv::testing::BreakingValueError("consumer_key")},
        CreationCase{
            .name = "line break leaves a missing secret its message",
            .endpoint = "kiv-eu",
            .app_key = "ak\r\n",
            .error = "invalid authentication config, both application_key and application_secret "
                     "must be given"},
        CreationCase{
            .name = "line break leaves an unknown endpoint its message",
            .endpoint = "nowhere",
            .app_key = "ak",
            .app_secret = "as",
            .consumer_key = "ck\r\n",
            .error =
                "unknown endpoint 'nowhere', consider checking 'Endpoints' list or using an URL"}),
    kiv::testing::ByCaseName());

TEST(ClientTest, DefaultsAfterCreation) {
  auto client = kiv::NewClient("kiv-ca", "ak", "as", "ck");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->Timeout, 180s);
  EXPECT_NE((*client)->HTTPClient, nullptr);
  EXPECT_EQ((*client)->Logger, nullptr);
  EXPECT_EQ((*client)->UserAgent, "");
  EXPECT_EQ((*client)->AppKey, "ak");
  EXPECT_EQ(kiv::Endpoints.size(), 7u);
}

TEST(ClientTest, RequestHeaders) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("{}")); });
  auto client = ClientFor(server);

  ASSERT_TRUE(client->CallAPI("GET", "/vps/", nullptr, nullptr, false).ok());
  client->AppKey = "my-app";
  client->UserAgent = "tool/2";
  const kiv::JSON body = {{"name", "x"}};
  ASSERT_TRUE(client->CallAPI("POST", "/vps/", body, nullptr, false).ok());

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/1.0/vps/");
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("X-Kiv-Application"));
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("User-Agent"), kiv::kUserAgentProduct);

  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, R"({"name":"x"})");
  EXPECT_EQ(got[1].Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_EQ(got[1].Header("X-Kiv-Application"), "my-app");
  EXPECT_EQ(got[1].Header("User-Agent"), std::string(kiv::kUserAgentProduct) + " (tool/2)");
  for (const auto& r : got) {
    for (const char* name : {"Accept", "User-Agent", "Content-Type", "X-Kiv-Application"}) {
      EXPECT_LE(r.HeaderCount(name), 1) << name;
    }
    for (const char* name :
         {"X-Kiv-Timestamp", "X-Kiv-Consumer", "X-Kiv-Signature", "Authorization"}) {
      EXPECT_FALSE(r.HasHeader(name)) << name;  // needAuth was false
    }
  }
}

struct HeaderFieldCase {
  const char* name;  // the value's name in the error
  std::string kiv::Client::*field;
  bool signs;  // the client signs, so that its first authenticated call asks /auth/time first
};

TEST(ClientTest, FieldsThatWouldBreakAHeaderAreRefusedBeforeAnythingIsSent) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    x.Send(Reply::Json(r.target == "/1.0/auth/time" ? "1700000000" : "{}"));
  });
  const HeaderFieldCase fields[] = {
      {.name = "application_key", .field = &kiv::Client::AppKey, .signs = true},
      {.name = "consumer_key", .field = &kiv::Client::ConsumerKey, .signs = true},
      {.name = "access_token", .field = &kiv::Client::AccessToken, .signs = false},
      {.name = "User-Agent", .field = &kiv::Client::UserAgent, .signs = true},
      {.name = "User-Agent", .field = &kiv::Client::UserAgent, .signs = false},
  };
  for (const HeaderFieldCase& f : fields) {
    for (const auto& [kind, value] : kiv::testing::BreakingValues()) {
      for (const bool needAuth : {true, false}) {
        SCOPED_TRACE(std::string(f.name) + (f.signs ? ", signed, " : ", bearer, ") + kind +
                     (needAuth ? ", authenticated" : ", unauthenticated"));
        auto made = f.signs ? kiv::NewClient(server.url() + "/1.0", "ak", "as", "ck")
                            : kiv::NewClient(server.url() + "/1.0", "", "", "ck");
        ASSERT_TRUE(made.ok()) << made.error().message();
        kiv::Client& client = **made;
        if (!f.signs) client.AccessToken = "token";
        client.*f.field = value;
        const kiv::Error e = client.CallAPI("GET", "/vps/", nullptr, nullptr, needAuth);
        EXPECT_EQ(e.message(), kiv::testing::BreakingValueError(f.name));
        EXPECT_THAT(e.message(), ::testing::Not(HasSubstr("X-Injected")));
      }
    }
  }
  // Neither the time request nor the call itself left.
  EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " requests";
}

TEST(ClientTest, BadBodyMethodOrUrlStopsBeforeSending) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("{}")); });
  auto client = ClientFor(server);
  const kiv::JSON nan = std::nan("");
  EXPECT_EQ(client->CallAPI("POST", "/x", nan, nullptr, false).message(),
            "json: unsupported value: NaN");
  EXPECT_EQ(client->CallAPI("BAD METHOD", "/x", nullptr, nullptr, false).message(),
            R"(invalid method "BAD METHOD")");
  EXPECT_TRUE(server.requests().empty());
}

// A request's URL is the HTTP layer's to accept or refuse: the client, which spares itself a
// second parse of targets that only extend its base URL, accepts and refuses exactly what
// NewHttpRequest does, with its error.
struct UrlCase {
  const char* name;
  std::string endpoint;
  std::string path;
};

class RequestUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RequestUrlTest, IsAcceptedOrRefusedAsTheHttpLayerDoes) {
  const UrlCase& c = GetParam();
  auto made = kiv::NewClient(c.endpoint, "", "", "consumer");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string target = kiv::internal::getTarget(c.endpoint, c.path);
  const kiv::Result<kiv::HttpRequest> expected = kiv::NewHttpRequest("GET", target);
  const kiv::Result<kiv::HttpRequest> got = (*made)->NewRequest("GET", c.path, nullptr, false);
  ASSERT_EQ(got.ok(), expected.ok()) << (got.ok() ? expected.error() : got.error()).message();
  if (got.ok()) {
    EXPECT_EQ(got->url, target);
  } else {
    EXPECT_EQ(got.error().message(), expected.error().message());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RequestUrlTest,
    ::testing::Values(UrlCase{"plain path", "https://eu.api.kivcloud.com/1.0", "/vps/?a=1#f"},
                      UrlCase{"every printable byte", "https://eu.api.kivcloud.com/1.0",
                              "/!\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
                      UrlCase{"a space", "https://eu.api.kivcloud.com/1.0", "/a b"},
                      UrlCase{"a tab", "https://eu.api.kivcloud.com/1.0", "/a\tb"},
                      UrlCase{"DEL", "https://eu.api.kivcloud.com/1.0", "/a\x7f"},
                      UrlCase{"UTF-8", "https://eu.api.kivcloud.com/1.0", "/caf\xc3\xa9"},
                      UrlCase{"a NUL", "https://eu.api.kivcloud.com/1.0", std::string("/a\0b", 4)},
                      UrlCase{"a port after a bare host", "https://h.example", ":99/x"},
                      UrlCase{"a bad port after a bare host", "https://h.example", ":x/x"},
                      UrlCase{"user information after a bare host", "https://h.example",
                              "@other.example/x"},
                      UrlCase{"a version path", "https://eu.api.kivcloud.com/1.0", "/v2/vps"},
                      UrlCase{"a bracketed host", "https://[::1]:8443/1.0", "/vps/"}),
    kiv::testing::ByCaseName());

TEST(ClientTest, MissingHttpClientErrorShowsNoCredentialsOfTheEndpoint) {
  auto client = kiv::NewClient("https://user:pa55word@127.0.0.1:1/1.0", "", "", "ck");
  ASSERT_TRUE(client.ok()) << client.error().message();
  (*client)->HTTPClient = nullptr;
  EXPECT_EQ((*client)->CallAPI("GET", "/vps/", nullptr, nullptr, false).message(),
            R"(GET "https://127.0.0.1:1/1.0/vps/": the client has no HTTP client)");
}

TEST(ClientTest, BearerTokenWhenAuthenticationIsNeeded) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("{}")); });
  auto client = ClientFor(server);
  ASSERT_TRUE(client->Get("/me", nullptr).ok());
  client->AccessToken = "tok-123";
  ASSERT_TRUE(client->Get("/me", nullptr).ok());
  ASSERT_TRUE(client->GetUnAuth("/me", nullptr).ok());
  const auto got = server.requests();
  EXPECT_FALSE(got[0].HasHeader("Authorization"));  // a consumer key alone authenticates nothing
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer tok-123");
  EXPECT_FALSE(got[2].HasHeader("Authorization"));
}

TEST(ClientTest, TypedAndGenericDestinations) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    x.Send(Reply::Json(r.target == "/1.0/vps/" ? R"(["alpha","beta"] trailing)"
                                               : R"({"id":12345678901234567890123})"));
  });
  auto client = ClientFor(server);
  std::vector<std::string> names;
  ASSERT_TRUE(client->Get("/vps/", &names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  kiv::JSON generic;
  ASSERT_TRUE(client->Get("/me", &generic).ok());
  EXPECT_EQ(generic["id"], "12345678901234567890123");
}

TEST(ClientTest, ErrorAnswersBecomeAPIErrors) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
    Reply reply = Reply::Json(
        R"({"class":"Client::Forbidden","message":"This call has not been granted"})", 403);
    reply.headers.emplace_back("X-Kiv-QueryID", "EU.ext-1.abc");
    x.Send(reply);
  });
  auto client = ClientFor(server);
  std::vector<std::string> names;
  const kiv::Error e = client->Get("/vps/", &names);
  ASSERT_NE(e.As<kiv::APIError>(), nullptr);
  const kiv::APIError& api = *e.As<kiv::APIError>();
  EXPECT_EQ(api.Code, 403);
  EXPECT_EQ(api.Class, "Client::Forbidden");
  EXPECT_EQ(api.QueryID, "EU.ext-1.abc");
  EXPECT_EQ(
      e.message(),
      R"(DOVudidi API error (status code 403): Client::Forbidden: "This call has not been granted" (X-KIV-Query-Id: EU.ext-1.abc))");
}

class RecordingLogger : public kiv::Logger {
 public:
  void LogRequest(const kiv::HttpRequest& request) override {
    events.push_back("request " + request.method + " " + request.url);
  }
  void LogResponse(const kiv::HttpResponse& response) override {
    events.push_back("response " + response.status);
  }
  std::vector<std::string> events;
};

TEST(ClientTest, LoggerSeesRequestsAndResponses) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
    Reply reply = Reply::Json(R"({"message":"no"})", 404);
    reply.reason = "Not Found";
    x.Send(reply);
  });
  auto client = ClientFor(server);
  auto logger = std::make_shared<RecordingLogger>();
  client->Logger = logger;
  const kiv::Error not_found = client->Get("/vps/x", nullptr);
  ASSERT_NE(not_found.As<kiv::APIError>(), nullptr);
  EXPECT_THAT(logger->events, ::testing::ElementsAre("request GET " + server.url() + "/1.0/vps/x",
                                                     "response 404 Not Found"));

  logger->events.clear();
  auto unreachable = kiv::NewClient("https://127.0.0.1:1/1.0", "", "", "ck");
  ASSERT_TRUE(unreachable.ok());
  (*unreachable)->Logger = logger;
  EXPECT_TRUE((*unreachable)->Get("/vps/", nullptr));
  EXPECT_THAT(logger->events, ::testing::ElementsAre("request GET https://127.0.0.1:1/1.0/vps/"));
}

TEST(ClientTest, TimeoutOfTheClientGovernsEachRequest) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
    std::this_thread::sleep_for(400ms);
    x.Send(Reply::Json("{}"));
  });
  auto client = ClientFor(server);
  client->Timeout = 100ms;
  EXPECT_TRUE(client->Get("/x", nullptr).Is(kiv::ErrTimeout()));
  // The HTTP client's own limit is replaced by the client's: zero means none.
  client->HTTPClient = kiv::NewHttpClient({.timeout = 50ms});
  client->Timeout = 0ns;
  EXPECT_TRUE(client->Get("/x", nullptr).ok());
}

TEST(ClientTest, ContextCancelsACall) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Hang(); });
  auto client = ClientFor(server);
  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  const kiv::Error e = client->CallAPIWithContext(ctx, "GET", "/vps/", nullptr, nullptr, true);
  canceller.join();
  EXPECT_TRUE(e.Is(kiv::ErrCanceled())) << e.message();
}

TEST(ClientTest, OneClientServesManyThreads) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    x.Send(Reply::Json("[\"" + r.target + "\"]"));
  });
  auto client = ClientFor(server);
  client->AccessToken = "shared";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
        std::vector<std::string> names;
        if (client->Get(path, &names) || names != std::vector<std::string>{"/1.0" + path}) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(server.connections(), 8);
}

}  // namespace
