// SPDX-License-Identifier: Apache-2.0
// NO_PROXY in the forms users write, for API and OAuth 2.0 token requests alike: which requests
// the loopback proxy sees and which go straight to the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/token_source.hpp"
#include "kiv/kiv.hpp"
#include "scoped_env.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ConnectProxy;
using kiv::testing::PrintTo;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TestPKI;
using kiv::testing::TlsServer;

// `text` with every "{port}" replaced by `port`.
std::string WithPort(std::string text, int port) {
  // Each pass searches from the start again. The loop ends because a decimal port can never
  // contain "{port}", so every pass leaves one marker fewer. With port 8443,
  // "api.localhost:{port}" becomes "api.localhost:8443"; a text without the marker comes back
  // unchanged.
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) {
    // 6 is the length of "{port}" and has to change along with the marker's spelling.
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

// One row of the table below, run once as an API request and once as a token request. The expected
// outcome has to hold for both.
struct NoProxyCase {
  const char* name;
  const char* no_proxy;  // "{port}" stands for the server's port
  // Goes unchanged into the URL and the expected CONNECT line, so an IPv6 address needs its
  // brackets here even where the NO_PROXY entry has none.
  const char* host;      // of the request, reached at the server's port
  // True when the proxy must see no CONNECT at all, false when it must see exactly one.
  bool direct;
};

// Runs a TLS server and a proxy in front of it, with the environment pointing at both. A request
// that succeeds looks the same to the caller on either path, so the tests tell the paths apart by
// what the proxy recorded.
class NoProxyTest : public ::testing::TestWithParam<NoProxyCase> {
 protected:
  NoProxyTest()
      : server_([](const ReceivedRequest& r, ServerExchange& x) {
          // One handler serves both tests: the target "/token" gets the token that TokenRequests
          // looks for, and any other target gets an empty JSON array.
          x.Send(Reply::Json(r.target == "/token" ? R"({"access_token":"tok"})" : "[]"));
        }),
        proxy_(server_.port()) {
    // Set in the constructor so that the variables are in place before a test body creates its
    // client or token source. HTTPS_PROXY is the one that counts because every URL here is https.
    // NO_PROXY can be filled in only now, once the server has a port.
    env_.Set("HTTPS_PROXY", proxy_.url())
        .Set("NO_PROXY", WithPort(GetParam().no_proxy, server_.port()))
        .Set("SSL_CERT_FILE", TestPKI::Get().ca_file);
  }

  std::string Url(const std::string& path) const {
    return "https://" + std::string(GetParam().host) + ":" + std::to_string(server_.port()) + path;
  }

  // What the proxy saw: one CONNECT to the request's host, or nothing.
  void ExpectPath() const {
    // Call this after the request has finished, because it reads what the proxy has recorded up to
    // then.
    if (GetParam().direct) {
      EXPECT_THAT(proxy_.authorities(), ::testing::IsEmpty());
    } else {
      // Comparing the whole list also fails on a second CONNECT or on a different spelling of the
      // host. For [::] and port 8443 the one entry must be "[::]:8443", brackets included.
      EXPECT_EQ(proxy_.authorities(), std::vector<std::string>{std::string(GetParam().host) + ":" +
                                                               std::to_string(server_.port())});
    }
  }

  kiv::testing::ScopedEnv env_;
  // Must stay declared before proxy_, whose initializer asks this member for its port; members are
  // initialized in the order of declaration.
  TlsServer server_;
  ConnectProxy proxy_;
};

// [::] connects to ::1, where the server does not listen: a direct request to it is refused.
bool Refused(const NoProxyCase& c) {
  // Both conditions are needed. With NO_PROXY "[::]:1" the same host goes through the proxy, which
  // tunnels to the server, and the request succeeds.
  return c.direct && std::string(c.host) == "[::]";
}

TEST_P(NoProxyTest, ApiRequests) {
  auto request = kiv::NewHttpRequest("GET", Url("/1.0/vps/"));
  ASSERT_TRUE(request.ok()) << request.error().message();
  // No options are passed, so the proxy and its exceptions can come only from the environment set
  // by the fixture.
  auto response = kiv::NewHttpClient()->Send(std::move(*request));
  // The refusal is itself a sign of the direct path, since the proxy would have reached the
  // server. ExpectPath still runs afterwards to confirm that the proxy saw nothing.
  if (Refused(GetParam())) {
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(response.error().Is(kiv::ErrConnect())) << response.error().message();
  } else {
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status_code, 200);
  }
  ExpectPath();
}

TEST_P(NoProxyTest, TokenRequests) {
  // The token URL has the same host and port as the API URL of the other test, so the same
  // NO_PROXY entry decides about it.
  auto source = kiv::internal::NewTokenSource({.client_id = "id",
                                               .client_secret = "secret",
                                               .token_url = Url("/token"),
                                               .scopes = {"all"}});
  auto token = kiv::internal::obtainToken(*source);
  if (Refused(GetParam())) {
    EXPECT_FALSE(token.ok());
  } else {
    ASSERT_TRUE(token.ok()) << token.error().message();
    // This is the value the fixture's handler sends for "/token", so the answer came from the test
    // server and was parsed.
    EXPECT_EQ(token->access_token, "tok");
  }
  // A refused direct attempt of the Basic way is followed by the form way, also direct.
  ExpectPath();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NoProxyTest,
    ::testing::Values(
        NoProxyCase{"unset: proxied", "", "api.localhost", false},
        NoProxyCase{"the host", "api.localhost", "api.localhost", true},
        NoProxyCase{"the host in capitals", "API.LocalHost", "api.localhost", true},
        NoProxyCase{"the host with a trailing dot", "api.localhost.", "api.localhost", true},
        NoProxyCase{"a domain matches its subdomains", "api.localhost", "www.api.localhost", true},
        NoProxyCase{"a domain with a leading dot, a subdomain", ".api.localhost",
                    "www.api.localhost", true},
        NoProxyCase{"a domain with a leading dot, the domain itself", ".api.localhost",
                    "api.localhost", true},
        NoProxyCase{"a domain as *.", "*.api.localhost", "www.api.localhost", true},
        NoProxyCase{"a suffix that is no whole label", "i.localhost", "api.localhost", false},
        NoProxyCase{"a subdomain does not cover its parent", "www.api.localhost", "api.localhost",
                    false},
        NoProxyCase{"every host", "*", "api.localhost", true},
        NoProxyCase{"every host, within a list", "other.example, *", "api.localhost", true},
        NoProxyCase{"a list with blanks and empty entries", " other.example ,, api.localhost ,",
                    "api.localhost", true},
        NoProxyCase{"entries separated by blanks", "other.example api.localhost", "api.localhost",
                    true},
        NoProxyCase{"the host and its port", "api.localhost:{port}", "api.localhost", true},
        NoProxyCase{"the host and another port", "api.localhost:1", "api.localhost", false},
        NoProxyCase{"a port that is no number is ignored", "api.localhost:https", "api.localhost",
                    false},
        NoProxyCase{"an IPv4 address", "0.0.0.0", "0.0.0.0", true},
        NoProxyCase{"an IPv4 address and its port", "0.0.0.0:{port}", "0.0.0.0", true},
        NoProxyCase{"an IPv4 address and another port", "0.0.0.0:1", "0.0.0.0", false},
        NoProxyCase{"an IPv4 range", "0.0.0.0/8", "0.0.0.0", true},
        NoProxyCase{"another IPv4 range", "10.0.0.0/8", "0.0.0.0", false},
        NoProxyCase{"a prefix longer than the address is ignored", "0.0.0.0/33", "0.0.0.0", false},
        NoProxyCase{"an address does not match a name", "127.0.0.1", "api.localhost", false},
        NoProxyCase{"a name does not match an address", "localhost", "0.0.0.0", false},
        NoProxyCase{"an IPv6 address", "::", "[::]", true},
        NoProxyCase{"an IPv6 address in brackets", "[::]", "[::]", true},
        NoProxyCase{"an IPv6 address spelt otherwise", "0:0::0", "[::]", true},
        NoProxyCase{"an IPv6 address and its port", "[::]:{port}", "[::]", true},
        NoProxyCase{"an IPv6 address and another port", "[::]:1", "[::]", false},
        NoProxyCase{"an IPv6 range", "::/64", "[::]", true},
        NoProxyCase{"an IPv6 range in brackets", "[::]/64", "[::]", true},
        NoProxyCase{"another IPv6 range", "fe80::/10", "[::]", false}),
    kiv::testing::ByCaseName());

// A proxy given in code replaces NO_PROXY, which neither the client nor libcurl then reads;
// HttpClientOptions::no_proxy has the same forms.
TEST(NoProxyOptionTest, ReplacesTheVariable) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("[]")); });
  ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  // Both spellings are set to "*", which would send everything direct. If the client or libcurl
  // still read either of them, the first step would show no CONNECT and fail.
  env.Set("NO_PROXY", "*").Set("no_proxy", "*").Set("SSL_CERT_FILE", TestPKI::Get().ca_file);
  const std::string port = std::to_string(server.port());
  struct Step {
    kiv::HttpClientOptions options;
    // The CONNECT lines this step alone adds to the proxy's record.
    std::vector<std::string> seen;
  };
  // The first step gives just a proxy and expects one CONNECT despite the "*" in the environment.
  // The second adds the host and port as no_proxy and expects none.
  for (Step& step : std::vector<Step>{
           {{.proxy = proxy.url()}, {"api.localhost:" + port}},
           {{.proxy = proxy.url(), .no_proxy = "api.localhost:" + port}, {}},
       }) {
    // The proxy's record grows across both steps, so the length is noted first and only the
    // entries after it are compared.
    const std::size_t before = proxy.authorities().size();
    auto request = kiv::NewHttpRequest("GET", "https://api.localhost:" + port + "/");
    ASSERT_TRUE(request.ok());
    // Each step needs its own client, because the options are given when the client is made.
    auto response = kiv::NewHttpClient(step.options)->Send(std::move(*request));
    ASSERT_TRUE(response.ok()) << response.error().message();
    const std::vector<std::string> seen = proxy.authorities();
    EXPECT_EQ(
        std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
        step.seen);
  }
  EXPECT_EQ(proxy.authorities().size(), 1u);
}

// HttpClientOptions::no_proxy may hold what no variable can: an entry with a NUL in it is in no
// form, not the address written before the NUL.
TEST(NoProxyOptionTest, AnEntryWithANulMatchesNothing) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("[]")); });
  ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  env.Set("SSL_CERT_FILE", TestPKI::Get().ca_file);
  const std::string port = std::to_string(server.port());
  using namespace std::string_literals;
  for (const std::string& entry : {"0.0.0.0\0x"s, "0.0.0.0\0/8"s}) {
    const std::size_t before = proxy.authorities().size();
    // A new client for each entry has no tunnel left over from the previous one, so each request
    // has to send its own CONNECT.
    const auto client = kiv::NewHttpClient({.proxy = proxy.url(), .no_proxy = entry});
    auto request = kiv::NewHttpRequest("GET", "https://0.0.0.0:" + port + "/");
    ASSERT_TRUE(request.ok());
    auto response = client->Send(std::move(*request));
    ASSERT_TRUE(response.ok()) << response.error().message();
    // The entry's size is printed on failure because it tells the two entries apart, 9 or 10,
    // without writing a NUL into the output.
    EXPECT_EQ(proxy.authorities().size(), before + 1) << entry.size();
  }
}

// libcurl takes one to three slashes after the scheme ("https:///host/x" reaches host). Two
// such URLs in a row on one client: each is routed by its own host, never by the one before.
struct OddSlashesCase {
  const char* name;
  // Given through HttpClientOptions, not the environment. When it is empty, plain localhost is
  // still expected to go direct.
  const char* no_proxy;
  const char* first;  // "{port}" stands for the server's port
  const char* second;
  // Without the port, which is known only at run time. A host that goes direct is left out, so a
  // list shorter than two means that one of the URLs bypassed the proxy.
  std::vector<std::string> proxied;  // hosts, in order, whose CONNECT the proxy sees
};

class OddSlashesTest : public ::testing::TestWithParam<OddSlashesCase> {};

TEST_P(OddSlashesTest, EachUrlIsRoutedByItsOwnHost) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("[]")); });
  ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  env.Set("SSL_CERT_FILE", TestPKI::Get().ca_file);
  // Made once, outside the loop, and that is the point of the test: anything the client keeps from
  // the first URL is still there when the second is routed. A client for each URL would hide such
  // a mix-up.
  const auto client = kiv::NewHttpClient({.proxy = proxy.url(), .no_proxy = GetParam().no_proxy});
  for (const char* url : {GetParam().first, GetParam().second}) {
    auto request = kiv::NewHttpRequest("GET", WithPort(url, server.port()));
    ASSERT_TRUE(request.ok()) << url;
    auto response = client->Send(std::move(*request));
    // Success alone does not show the route, since the server gives the same answer on both paths;
    // the comparison after the loop does that.
    ASSERT_TRUE(response.ok()) << url << ": " << response.error().message();
    EXPECT_EQ(response->status_code, 200);
  }
  std::vector<std::string> expected;
  for (const std::string& host : GetParam().proxied) {
    expected.push_back(host + ":" + std::to_string(server.port()));
  }
  // Order and number count. If the second URL were routed by the first one's host, a CONNECT would
  // be missing, be one too many or name the wrong host.
  EXPECT_EQ(proxy.authorities(), expected);
}

// The proxy tunnels to the server whatever host is asked for; names that must go direct are
// names of this machine. eu.api.kivcloud.com is reachable only through the proxy.
INSTANTIATE_TEST_SUITE_P(
    Pairs, OddSlashesTest,
    ::testing::Values(OddSlashesCase{"proxied, then loopback",
                                     "",
                                     "https:///eu.api.kivcloud.com:{port}/first",
                                     "https:///localhost:{port}/second",
                                     {"eu.api.kivcloud.com"}},
                      OddSlashesCase{"proxied, then a host of NO_PROXY",
                                     "api.localhost",
                                     "https:///eu.api.kivcloud.com:{port}/first",
                                     "https:///api.localhost:{port}/second",
                                     {"eu.api.kivcloud.com"}},
                      OddSlashesCase{"a host of NO_PROXY, then proxied",
                                     "api.localhost",
                                     "https:///api.localhost:{port}/first",
                                     "https:///eu.api.kivcloud.com:{port}/second",
                                     {"eu.api.kivcloud.com"}},
                      OddSlashesCase{"two slashes, then three",
                                     "api.localhost",
                                     "https://api.localhost:{port}/first",
                                     "https:///eu.api.kivcloud.com:{port}/second",
                                     {"eu.api.kivcloud.com"}},
                      OddSlashesCase{"one slash, then one",
                                     "api.localhost",
                                     "https:/api.localhost:{port}/first",
                                     "https:/eu.api.kivcloud.com:{port}/second",
                                     {"eu.api.kivcloud.com"}},
                      OddSlashesCase{"proxied twice, each its own CONNECT",
                                     "",
                                     "https:///eu.api.kivcloud.com:{port}/first",
                                     "https:///ca.api.kivcloud.com:{port}/second",
                                     {"eu.api.kivcloud.com", "ca.api.kivcloud.com"}}),
    kiv::testing::ByCaseName());

}  // namespace
