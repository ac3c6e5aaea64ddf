// SPDX-License-Identifier: Apache-2.0
// Transport settings given in code (HttpClientOptions) in place of the environment's, for API and
// OAuth 2.0 token requests alike; the connect time-out; and the causes that tell failed
// connections and missing answers apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "case_name.hpp"
#include "client_access.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/form.hpp"
#include "kiv/internal/transport/transport_settings.hpp"
#include "kiv/kiv.hpp"
#include "loopback_sockets.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ConnectProxy;
using kiv::testing::LoopbackSocket;
using kiv::testing::PrintTo;
using kiv::testing::ProxyOptions;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TestPKI;
using kiv::testing::TlsOptions;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// What the built-in client takes from the options and what from the environment.

struct SettingsCase {
  const char* name;
  kiv::HttpClientOptions options;
  std::string https_proxy, http_proxy, no_proxy, ca_file, ca_dir;
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, OptionsReplaceTheirVariables) {
  const SettingsCase& c = GetParam();
  kiv::testing::ScopedEnv env;
  env.Set("HTTPS_PROXY", "http://env-https:1")
      .Set("HTTP_PROXY", "http://env-http:2")
      .Set("NO_PROXY", "env.example")
      .Set("SSL_CERT_FILE", "/env/bundle.pem")
      .Set("SSL_CERT_DIR", TestPKI::Get().ca_dir);
  const kiv::internal::TransportSettings s = kiv::internal::ReadTransportSettings(c.options);
  EXPECT_EQ(s.https_proxy.url, c.https_proxy);
  EXPECT_EQ(s.http_proxy.url, c.http_proxy);
  EXPECT_EQ(s.no_proxy, c.no_proxy);
  EXPECT_EQ(s.ca_file, c.ca_file);
  EXPECT_EQ(s.ca_dir, c.ca_dir);
}

const std::string kEnvDir = TestPKI::Get().ca_dir;

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTest,
    ::testing::Values(
        SettingsCase{"nothing set: the environment",
                     {},
                     "http://env-https:1",
                     "http://env-http:2",
                     "env.example",
                     "/env/bundle.pem",
                     kEnvDir},
        SettingsCase{"a proxy replaces every proxy variable, NO_PROXY too",
                     {.proxy = "http://code:3"},
                     "http://code:3",
                     "http://code:3",
                     "",
                     "/env/bundle.pem",
                     kEnvDir},
        SettingsCase{
            "an empty proxy means none", {.proxy = ""}, "", "", "", "/env/bundle.pem", kEnvDir},
        SettingsCase{"no_proxy alone keeps the proxies of the environment",
                     {.no_proxy = "code.example"},
                     "http://env-https:1",
                     "http://env-http:2",
                     "code.example",
                     "/env/bundle.pem",
                     kEnvDir},
        SettingsCase{"a proxy with its own no_proxy",
                     {.proxy = "code:3", .no_proxy = "*"},
                     "http://code:3",
                     "http://code:3",
                     "*",
                     "/env/bundle.pem",
                     kEnvDir},
        SettingsCase{"trust in code",
                     {.ca_file = "/code/bundle.pem", .ca_dir = "/code/certs"},
                     "http://env-https:1",
                     "http://env-http:2",
                     "env.example",
                     "/code/bundle.pem",
                     "/code/certs"},
        SettingsCase{"an empty ca_file hides SSL_CERT_FILE",
                     {.ca_file = ""},
                     "http://env-https:1",
                     "http://env-http:2",
                     "env.example",
                     "",
                     kEnvDir}),
    kiv::testing::ByCaseName());

TEST(SettingsTest, ProxyOptionKeepsItsCredentialsApartAndSaysWhereItCameFrom) {
  kiv::HttpClientOptions options;
  options.proxy = "http://u%40x:p%3A@proxy:3128";
  options.connect_timeout = 1500ms;
  const auto s = kiv::internal::ReadTransportSettings(options);
  EXPECT_EQ(s.https_proxy.url, "http://proxy:3128/");
  EXPECT_EQ(s.https_proxy.user, "u@x");
  EXPECT_EQ(s.https_proxy.password, "p:");
  EXPECT_EQ(s.https_proxy.variable, "HttpClientOptions::proxy");
  EXPECT_EQ(s.connect_timeout, 1500ms);

  options.proxy = "http://u:p@[::1";
  EXPECT_FALSE(kiv::internal::ReadTransportSettings(options).https_proxy.valid);
}

// ---------------------------------------------------------------------------------------------
// API and token requests with the options, whatever the environment says.

// A loopback "provider": the token endpoint and the API on one server, reached through a
// CONNECT proxy under the provider's names.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest()
      : server_([](const ReceivedRequest& r, ServerExchange& x) {
          x.Send(Reply::Json(r.target == "/auth/oauth2/token" ? R"({"access_token":"tok"})"
                                                              : R"(["web-1"])"));
        }) {
    env_.Set("KIV_CLIENT_ID", "id").Set("KIV_CLIENT_SECRET", "secret");
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const auto& r : server_.requests()) targets.push_back(r.Header("Host") + r.target);
    return targets;
  }

  TlsServer server_;
  kiv::testing::ScopedEnv env_;
};

struct EnvironmentCase {
  const char* name;
  bool contradicting;  // the environment names a refusing proxy and an unknown authority
};

class OptionsOverEnvironmentTest : public ProviderTest,
                                   public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(OptionsOverEnvironmentTest, TokenAndApiRequestsUseTheOptions) {
  ConnectProxy proxy(server_.port());
  ConnectProxy refusing(server_.port(), /*refuse=*/true);
  if (GetParam().contradicting) {
    env_.Set("HTTPS_PROXY", refusing.url())
        .Set("SSL_CERT_FILE", TestPKI::Get().unknown_ca.cert_file);
    // The environment alone would fail: that is what the options have to win against.
    auto plain = kiv::NewEndpointClient("kiv-eu");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_THAT((*plain)->Get("/vps/", nullptr).message(),
                StartsWith("failed to retrieve OAuth2 Access Token: "));
    ASSERT_TRUE(server_.requests().empty());
  } else {
    env_.Unset("SSL_CERT_FILE");
  }

  auto client = kiv::NewEndpointClient(
      "kiv-eu", kiv::HttpClientOptions{.proxy = proxy.url(), .ca_file = TestPKI::Get().ca_file});
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::vector<std::string> servers;
  const kiv::Error e = (*client)->Get("/vps/", &servers);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(servers, std::vector<std::string>{"web-1"});
  EXPECT_EQ(proxy.authorities(),
            (std::vector<std::string>{"www.kivcloud.com:443", "eu.api.kivcloud.com:443"}));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"www.kivcloud.com/auth/oauth2/token",
                                                 "eu.api.kivcloud.com/1.0/vps/"}));
  // The environment's proxy saw only the attempts of the client made without options.
  EXPECT_EQ(refusing.authorities().size(), GetParam().contradicting ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionsOverEnvironmentTest,
                         ::testing::Values(EnvironmentCase{"environment unset", false},
                                           EnvironmentCase{"environment contradicting", true}),
                         kiv::testing::ByCaseName());

TEST_F(ProviderTest, SignedRequestsUseTheOptionsToo) {
  ConnectProxy proxy(server_.port());
  env_.Unset("KIV_CLIENT_ID").Unset("KIV_CLIENT_SECRET").Set("HTTPS_PROXY", "http://[::1");
  auto client = kiv::NewClient("kiv-eu", "app-key", "app-secret", "consumer",
                               kiv::HttpClientOptions{.proxy = proxy.url()});
  ASSERT_TRUE(client.ok()) << client.error().message();
  kiv::ClientAccess::setTimeDelta(**client, 0);
  const kiv::Error e = (*client)->Get("/vps/", nullptr);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(proxy.authorities(), std::vector<std::string>{"eu.api.kivcloud.com:443"});
}

struct TrustCase {
  const char* name;
  kiv::HttpClientOptions trust;  // proxy filled in by the test
  bool trusted;
};

class HttpsProxyTrustTest : public ::testing::TestWithParam<TrustCase> {};

// An HTTPS proxy is trusted exactly like the API, by the options' authorities.
TEST_P(HttpsProxyTrustTest, TheOptionsDecide) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("[]")); });
  ConnectProxy proxy(server.port(), ProxyOptions{.refuse = false, .tls = TlsOptions{}});
  kiv::testing::TempDir empty;
  kiv::testing::ScopedEnv env;
  // The environment trusts the right authority; the options say otherwise where they are set.
  env.Set("SSL_CERT_FILE", TestPKI::Get().ca_file).Set("SSL_CERT_DIR", empty.path().string());
  kiv::HttpClientOptions options = GetParam().trust;
  options.proxy = proxy.url();
  auto http = kiv::NewHttpClient(options);
  auto request = kiv::NewHttpRequest("GET", "https://eu.api.kivcloud.com/1.0/vps/");
  ASSERT_TRUE(request.ok());
  auto response = http->Send(std::move(*request));
  EXPECT_EQ(response.ok(), GetParam().trusted) << (response.ok() ? "" : response.error().message());
  EXPECT_EQ(proxy.connections(), 1);
  // Refused at the proxy's own handshake: nothing reached the proxy's tunnel or the server.
  if (!GetParam().trusted) {
    EXPECT_TRUE(proxy.authorities().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsProxyTrustTest,
    ::testing::Values(
        TrustCase{"environment", {}, true},
        TrustCase{"ca_file of an unknown authority",
                  {.ca_file = TestPKI::Get().unknown_ca.cert_file},
                  false},
        TrustCase{"empty ca_file and the test folder",
                  {.ca_file = "", .ca_dir = TestPKI::Get().ca_dir},
                  true},
        TrustCase{"empty ca_file and an empty folder", {.ca_file = "", .ca_dir = ""}, false}),
    kiv::testing::ByCaseName());

TEST(ProxyOptionTest, CredentialsGoToTheProxyAndNeverIntoErrors) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("[]")); });
  ConnectProxy refusing(server.port(), /*refuse=*/true);
  auto http = kiv::NewHttpClient(
      {.proxy = "http://pxy-user:pxy-secret@127.0.0.1:" + std::to_string(refusing.port())});
  auto response =
      http->Send(std::move(*kiv::NewHttpRequest("GET", "https://eu.api.kivcloud.com/1.0/vps/")));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(),
            "GET \"https://eu.api.kivcloud.com/1.0/vps/\": proxy http://127.0.0.1:" +
                std::to_string(refusing.port()) +
                " (from HttpClientOptions::proxy): CONNECT tunnel failed, response 403");
  EXPECT_TRUE(response.error().Is(kiv::ErrConnect()));
  ASSERT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(refusing.requests()[0].Header("Proxy-Authorization"),
            "Basic " + kiv::internal::Base64Encode("pxy-user:pxy-secret"));

  auto broken = kiv::NewHttpClient({.proxy = "http://pxy-user:pxy-secret@[::1:3128"});
  response =
      broken->Send(std::move(*kiv::NewHttpRequest("GET", "https://eu.api.kivcloud.com/1.0/vps/")));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(),
            "GET \"https://eu.api.kivcloud.com/1.0/vps/\": the proxy URL in "
            "HttpClientOptions::proxy does not parse");
}

// ---------------------------------------------------------------------------------------------
// The connect time-out, apart from the exchange's whole limit.

struct StallCase {
  const char* name;
  LoopbackSocket::Kind socket;
  bool as_proxy;
};

class ConnectTimeoutTest : public ::testing::TestWithParam<StallCase> {
 protected:
  kiv::Error Send(const LoopbackSocket& socket, std::chrono::nanoseconds connect_timeout,
                  std::chrono::nanoseconds timeout) {
    kiv::HttpClientOptions options;
    options.connect_timeout = connect_timeout;
    std::string url = "https://" + socket.authority() + "/";
    if (GetParam().as_proxy) {
      options.proxy = "http://" + socket.authority();
      url = "https://eu.api.kivcloud.com/1.0/vps/";
    }
    auto request = kiv::NewHttpRequest("GET", url);
    EXPECT_TRUE(request.ok());
    request->timeout = timeout;
    auto response = kiv::NewHttpClient(options)->Send(std::move(*request));
    return response.ok() ? kiv::Error() : response.error();
  }
};

TEST_P(ConnectTimeoutTest, BoundsConnectingOnly) {
  const LoopbackSocket socket(GetParam().socket);
  ASSERT_NE(socket.port(), 0);

  auto start = std::chrono::steady_clock::now();
  kiv::Error e = Send(socket, 200ms, 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the 120 s of the exchange
  EXPECT_TRUE(e.Is(kiv::ErrConnect())) << e.message();
  EXPECT_FALSE(e.Is(kiv::ErrTimeout())) << e.message();

  // The exchange's limit still ends a connection attempt that the connect time-out allows.
  start = std::chrono::steady_clock::now();
  e = Send(socket, 120s, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(e.Is(kiv::ErrTimeout())) << e.message();
  EXPECT_FALSE(e.Is(kiv::ErrConnect())) << e.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTimeoutTest,
    ::testing::Values(
        StallCase{"TCP connection never made", LoopbackSocket::Kind::kFull, false},
        StallCase{"TLS handshake never answered", LoopbackSocket::Kind::kSilent, false},
        StallCase{"proxy never made", LoopbackSocket::Kind::kFull, true},
        StallCase{"proxy never answers CONNECT", LoopbackSocket::Kind::kSilent, true}),
    kiv::testing::ByCaseName());

TEST_F(ProviderTest, TokenRequestsHaveTheConnectTimeoutToo) {
  const LoopbackSocket silent(LoopbackSocket::Kind::kSilent);
  ASSERT_NE(silent.port(), 0);
  auto client = kiv::NewEndpointClient(
      "kiv-eu",
      kiv::HttpClientOptions{.proxy = "http://" + silent.authority(), .connect_timeout = 200ms});
  ASSERT_TRUE(client.ok()) << client.error().message();
  const auto start = std::chrono::steady_clock::now();
  const kiv::Error e = (*client)->Get("/vps/", nullptr);
  // Both attempts of the first fetch (Basic, then the form) fail to connect, well within the
  // fetch's own bound of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(e.message(),
            "failed to retrieve OAuth2 Access Token: POST "
            "\"https://www.kivcloud.com/auth/oauth2/token\": proxy http://" +
                silent.authority() +
                " (from HttpClientOptions::proxy): Proxy CONNECT aborted due to timeout");
  EXPECT_TRUE(e.Is(kiv::ErrConnect()));
}

// ---------------------------------------------------------------------------------------------
// The causes of failed exchanges, with the texts they always had.

struct FailureCase {
  const char* name;
  std::function<void(ServerExchange&)> answer;
  std::string reason;  // the text after "GET \"URL\": "
  bool connect, no_response, timeout;
};

class FailureCauseTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureCauseTest, TellsWhatFailed) {
  const FailureCase& c = GetParam();
  TlsServer server([&c](const ReceivedRequest&, ServerExchange& x) { c.answer(x); });
  auto request = kiv::NewHttpRequest("GET", server.url() + "/");
  ASSERT_TRUE(request.ok());
  request->timeout = 300ms;
  auto response = kiv::NewHttpClient()->Send(std::move(*request));
  kiv::Error e = response.ok() ? response->body->ReadAll().error() : response.error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "GET \"" + server.url() + "/\": " + c.reason);
  EXPECT_EQ(e.Is(kiv::ErrConnect()), c.connect);
  EXPECT_EQ(e.Is(kiv::ErrNoResponse()), c.no_response);
  EXPECT_EQ(e.Is(kiv::ErrTimeout()), c.timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureCauseTest,
    ::testing::Values(FailureCase{"closed before any answer", [](ServerExchange& x) { x.Close(); },
                                  "Empty reply from server", false, true, false},
                      FailureCase{"closed within the headers",
                                  [](ServerExchange& x) {
                                    x.SendRaw("HTTP/1.1 200 OK\r\nContent-Le");
                                    x.Close();
                                  },
                                  "connection closed before the response was complete", false,
                                  false, false},
                      FailureCase{"closed within the body",
                                  [](ServerExchange& x) {
                                    x.SendRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
                                    x.Close();
                                  },
                                  "transfer closed with 7 bytes remaining to read", false, false,
                                  false},
                      FailureCase{"no answer in time", [](ServerExchange& x) { x.Hang(); },
                                  "client timeout exceeded", false, false, true},
                      FailureCase{"not HTTP",
                                  [](ServerExchange& x) {
                                    x.SendRaw("hello\r\n");
                                    x.Close();
                                  },
                                  "Received HTTP/0.9 when not allowed", false, false, false}),
    kiv::testing::ByCaseName());

TEST(FailureCauseTest, RefusedAndUntrustedConnections) {
  const LoopbackSocket refusing(LoopbackSocket::Kind::kRefusing);
  auto response = kiv::NewHttpClient()->Send(
      std::move(*kiv::NewHttpRequest("GET", "https://" + refusing.authority() + "/")));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error().message(), StartsWith("GET \"https://" + refusing.authority() +
                                                     "/\": Failed to connect to 127.0.0.1 port " +
                                                     std::to_string(refusing.port()) + " after "));
  EXPECT_THAT(response.error().message(), HasSubstr(" ms: Couldn't connect to server"));
  EXPECT_TRUE(response.error().Is(kiv::ErrConnect()));

  // A certificate that is not trusted is no failure to connect that a retry could mend.
  TlsServer untrusted([](const ReceivedRequest&, ServerExchange& x) { x.Close(); },
                      TestPKI::Get().unknown_ca);
  response = kiv::NewHttpClient()->Send(std::move(*kiv::NewHttpRequest("GET", untrusted.url())));
  ASSERT_FALSE(response.ok());
  EXPECT_FALSE(response.error().Is(kiv::ErrConnect())) << response.error().message();
  EXPECT_FALSE(response.error().Is(kiv::ErrNoResponse())) << response.error().message();
}

}  // namespace
