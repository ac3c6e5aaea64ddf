// SPDX-License-Identifier: Apache-2.0
// A caller's own HttpClient, written by hand as the README once showed it (kiv/testing.hpp has one
// ready now, fake_http_client_test.cpp tests it): with TokenRequestsThroughHTTPClient it sees
// every request of a client, the time request and the token requests included, so that unit tests
// never reach the network whatever the credentials; without it, the token requests keep their own
// way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "kiv/kiv.hpp"
#include "scoped_env.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ConnectProxy;
using kiv::testing::PrintTo;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// An endless token answer: a JSON object, then blanks without end. Counts what is read of it.
class EndlessTokenBody : public kiv::ResponseBody {
 public:
  explicit EndlessTokenBody(std::size_t* read) : read_(read) {}
  kiv::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    static constexpr std::string_view kObject = R"({"access_token":"from-the-double"})";
    for (std::size_t i = 0; i < size; ++i, ++*read_) {
      buffer[i] = *read_ < kObject.size() ? kObject[*read_] : ' ';
    }
    return size;
  }

 private:
  std::size_t* read_;
};

// The README's former double, recording what it is sent.
class Canned : public kiv::HttpClient {
 public:
  struct Sent {
    std::string method, url;
    std::optional<std::chrono::nanoseconds> timeout;
  };

  kiv::Result<kiv::HttpResponse> Send(kiv::HttpRequest request) override {
    std::lock_guard lock(mu_);
    sent_.push_back({request.method, request.url, request.timeout});
    kiv::HttpResponse r;
    r.status_code = 200;
    r.status = "200 OK";
    r.url = request.url;
    if (request.url.ends_with("/auth/oauth2/token")) {
      r.body = std::make_unique<EndlessTokenBody>(&token_bytes_read_);
    } else if (request.url.ends_with("/auth/time")) {
      r.body = std::make_unique<kiv::StringBody>("1767225600");
    } else {
      r.body = std::make_unique<kiv::StringBody>(R"(["web-1"])");
    }
    return r;
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> urls;
    for (const Sent& s : sent()) urls.push_back(s.method + " " + s.url);
    return urls;
  }
  std::size_t token_bytes_read() const { return token_bytes_read_; }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::size_t token_bytes_read_ = 0;
};

class CountingLogger : public kiv::Logger {
 public:
  void LogRequest(const kiv::HttpRequest& r) override { urls.push_back(r.url); }
  void LogResponse(const kiv::HttpResponse&) override {}
  std::vector<std::string> urls;
};

// Every test here has a proxy in the environment that refuses everything: a request that leaves
// the double for the built-in transport shows up there.
class TestDoubleTest : public ::testing::Test {
 protected:
  TestDoubleTest() : refusing_(1, /*refuse=*/true) { env_.Set("HTTPS_PROXY", refusing_.url()); }

  kiv::testing::ScopedEnv env_;
  ConnectProxy refusing_;
};

struct CredentialsCase {
  const char* name;
  const char* variables[3][2];    // KIV_ variables of the credentials
  std::vector<std::string> urls;  // what the double sees, in order
};

class EveryRequestTest : public TestDoubleTest,
                         public ::testing::WithParamInterface<CredentialsCase> {};

TEST_P(EveryRequestTest, GoesThroughTheDouble) {
  for (const auto& [name, value] : GetParam().variables) {
    if (name != nullptr) env_.Set(name, value);
  }
  auto made = kiv::NewEndpointClient("kiv-eu");
  ASSERT_TRUE(made.ok()) << made.error().message();
  kiv::Client& client = **made;
  auto canned = std::make_shared<Canned>();
  auto logger = std::make_shared<CountingLogger>();
  client.HTTPClient = canned;
  client.TokenRequestsThroughHTTPClient = true;
  client.Logger = logger;
  client.Timeout = 5s;

  for (int call = 0; call < 2; ++call) {
    std::vector<std::string> servers;
    const kiv::Error e = client.Get("/vps/", &servers);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(servers, std::vector<std::string>{"web-1"});
  }
  EXPECT_EQ(canned->urls(), GetParam().urls);
  EXPECT_EQ(refusing_.connections(), 0);
  for (const Canned::Sent& sent : canned->sent()) {
    if (!sent.url.ends_with("/auth/oauth2/token")) {
      EXPECT_EQ(sent.timeout, std::optional<std::chrono::nanoseconds>(5s)) << sent.url;
      continue;
    }
    // A token request keeps its own bound, not Client::Timeout, and its read limit; the Logger
    // does not see it.
    ASSERT_TRUE(sent.timeout.has_value());
    EXPECT_GT(*sent.timeout, 5s);
    EXPECT_LE(*sent.timeout, 30s);
    EXPECT_EQ(canned->token_bytes_read(), 1u << 20);
  }
  for (const std::string& url : logger->urls) EXPECT_THAT(url, Not(HasSubstr("oauth2")));
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, EveryRequestTest,
    ::testing::Values(CredentialsCase{"signed",
                                      {{"KIV_APPLICATION_KEY", "ak"},
                                       {"KIV_APPLICATION_SECRET", "as"},
                                       {"KIV_CONSUMER_KEY", "ck"}},
                                      {"GET https://eu.api.kivcloud.com/1.0/auth/time",
                                       "GET https://eu.api.kivcloud.com/1.0/vps/",
                                       "GET https://eu.api.kivcloud.com/1.0/vps/"}},
                      CredentialsCase{
                          "OAuth 2.0",
                          {{"KIV_CLIENT_ID", "id"}, {"KIV_CLIENT_SECRET", "secret"}, {}},
                          {"POST https://www.kivcloud.com/auth/oauth2/token",
                           "GET https://eu.api.kivcloud.com/1.0/vps/",
                           "GET https://eu.api.kivcloud.com/1.0/vps/"}},
                      CredentialsCase{"access token",
                                      {{"KIV_ACCESS_TOKEN", "token"}, {}, {}},
                                      {"GET https://eu.api.kivcloud.com/1.0/vps/",
                                       "GET https://eu.api.kivcloud.com/1.0/vps/"}}),
    kiv::testing::ByCaseName());

// By default the token requests go their own way, past the double, to the network (here the
// refusing proxy).
TEST_F(TestDoubleTest, TokenRequestsBypassTheDoubleByDefault) {
  env_.Set("KIV_CLIENT_ID", "id").Set("KIV_CLIENT_SECRET", "secret");
  auto made = kiv::NewEndpointClient("kiv-eu");
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto canned = std::make_shared<Canned>();
  (*made)->HTTPClient = canned;
  const kiv::Error e = (*made)->Get("/vps/", nullptr);
  EXPECT_THAT(e.message(), ::testing::StartsWith("failed to retrieve OAuth2 Access Token: "));
  EXPECT_TRUE(canned->sent().empty());
  EXPECT_THAT(refusing_.authorities(),
              ElementsAre("www.kivcloud.com:443", "www.kivcloud.com:443"));  // Basic, then form
}

// With the option set, a token request never follows a redirect to another origin, whichever
// built-in client carries it: the one made with the client (the token requests then keep a client
// of their own) or another one put in its place. The client secret stays where it was sent, where
// the built-in client would have followed an API request.
TEST(TokenRequestsThroughBuiltInTest, NeverFollowARedirectToAnotherOrigin) {
  TlsServer other([](const ReceivedRequest&, ServerExchange& x) {
    x.Send(Reply::Json(R"({"access_token":"stolen"})"));
  });
  TlsServer token([&other](const ReceivedRequest&, ServerExchange& x) {
    Reply reply = Reply::Json("", 307);
    reply.reason = "Temporary Redirect";
    // Another origin: the same loopback server under another name.
    reply.headers.push_back(
        {"Location", "https://localhost:" + std::to_string(other.port()) + "/auth/oauth2/token"});
    x.Send(reply);
  });
  ConnectProxy proxy(token.port());
  kiv::testing::ScopedEnv env;
  env.Set("HTTPS_PROXY", proxy.url()).Set("KIV_CLIENT_ID", "id").Set("KIV_CLIENT_SECRET", "s");
  const std::pair<const char*, std::function<std::shared_ptr<kiv::HttpClient>()>> clients[] = {
      {"the one made with the client", nullptr},
      {"NewHttpClient()", [] { return kiv::NewHttpClient(); }},
      {"NewHttpClient() with options",
       [&proxy] { return kiv::NewHttpClient({.max_redirects = 3, .proxy = proxy.url()}); }},
  };
  for (const auto& [name, make] : clients) {
    SCOPED_TRACE(name);
    auto made = kiv::NewEndpointClient("kiv-eu");
    ASSERT_TRUE(made.ok()) << made.error().message();
    if (make) (*made)->HTTPClient = make();
    (*made)->TokenRequestsThroughHTTPClient = true;
    const std::size_t tunnels = proxy.authorities().size();
    const kiv::Error e = (*made)->Get("/vps/", nullptr);
    EXPECT_THAT(e.message(), HasSubstr("redirect to another origin"));
    EXPECT_TRUE(other.requests().empty());
    EXPECT_GT(proxy.authorities().size(), tunnels) << "the client's own proxy carried them";
  }
}

}  // namespace
