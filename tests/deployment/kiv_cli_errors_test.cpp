// SPDX-License-Identifier: Apache-2.0
// The built kiv's error lines point to the fix: a connection that failed at a proxy names the
// proxy and the setting it came from; a configuration file that does not load is named with its
// line; an unknown endpoint, missing credentials and credentials the API refused get one line of
// help after the library's own text, which stays as it is.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "kiv/http.hpp"
#include "kiv_cli_process.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::KivRun;
using kiv::testing::PrintTo;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port where nothing listens: bound, then closed again.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- a connection that failed at a proxy ----

struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> env;  // PROXY stands for the proxy's URL
  std::string endpoint;
  std::string proxy_shown;  // PROXY as the error shows it
  std::string variable;
};

class KivProxyFailureTest : public ::testing::TestWithParam<ProxyCase> {};

// Whichever variable names the proxy, the error says it is the proxy that failed, and where it
// was set; the proxy's password is never shown. The endpoint's host is no loopback one, which
// bypasses every proxy.
TEST_P(KivProxyFailureTest, NamesTheProxyAndWhereItWasSet) {
  const ProxyCase& c = GetParam();
  kiv::testing::ConnectProxy refusing(1, /*refuse=*/true);
  const std::string port = std::to_string(ClosedPort());
  kiv::testing::TempDir home;
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", home.path().string()},
                                            {"SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file},
                                            {"KIV_ACCESS_TOKEN", "at-proxy-failure-test-0001"}};
  for (const auto& [name, value] : c.env) {
    env[name] = Replaced(Replaced(value, "REFUSING", refusing.url()), "PORT", port);
  }
  const KivRun run = kiv::testing::RunKiv(KIV_PATH, {"api", "--endpoint", c.endpoint, "/vps/"}, env,
                                          home.path().string());
  EXPECT_EQ(run.status, 4) << run.err;
  const std::string shown =
      Replaced(Replaced(c.proxy_shown, "REFUSING", refusing.url()), "PORT", port);
  EXPECT_THAT(run.err, HasSubstr("\": proxy " + shown + " (from " + c.variable + "): "));
  EXPECT_THAT(run.err, Not(HasSubstr("hunter2")));
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Variables, KivProxyFailureTest,
    ::testing::Values(ProxyCase{"HTTPS_PROXY with a password, nothing listening",
                                {{"HTTPS_PROXY", "http://kiv:hunter2@127.0.0.1:PORT"}},
                                "kiv-eu",
                                "http://127.0.0.1:PORT",
                                "HTTPS_PROXY"},
                      ProxyCase{"https_proxy as host:port",
                                {{"https_proxy", "127.0.0.1:PORT"}},
                                "kiv-eu",
                                "http://127.0.0.1:PORT",
                                "https_proxy"},
                      ProxyCase{"HTTP_PROXY for a plain HTTP endpoint",
                                {{"HTTP_PROXY", "http://127.0.0.1:PORT"},
                                 {"HTTPS_PROXY", "http://unused:1"}},
                                "http://api.example.com/1.0",
                                "http://127.0.0.1:PORT",
                                "HTTP_PROXY"},
                      ProxyCase{"a proxy that refuses the tunnel",
                                {{"HTTPS_PROXY", "REFUSING"}},
                                "kiv-eu",
                                "REFUSING",
                                "HTTPS_PROXY"}),
    kiv::testing::ByCaseName());

// The proxy of the options is named as such; the failure stays one of connecting, which any
// method may retry.
TEST(KivProxyFailure, TheOptionsProxyIsNamedAndTheFailureStaysErrConnect) {
  const std::string port = std::to_string(ClosedPort());
  const auto http = kiv::NewHttpClient({.proxy = "http://kiv:hunter2@127.0.0.1:" + port});
  kiv::Result<kiv::HttpRequest> request =
      kiv::NewHttpRequest("POST", "https://eu.api.kivcloud.com/1.0/vps/", "{}");
  ASSERT_TRUE(request.ok()) << request.error().message();
  const kiv::Result<kiv::HttpResponse> response = http->Send(std::move(*request));
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(kiv::ErrConnect())) << response.error().message();
  EXPECT_THAT(response.error().message(),
              HasSubstr(": proxy http://127.0.0.1:" + port +
                        " (from HttpClientOptions::proxy): Failed to connect"));
  EXPECT_THAT(response.error().message(), Not(HasSubstr("hunter2")));
}

// Past the proxy, a failure is the server's: a handshake that the server broke off, through the
// tunnel that the proxy opened, names no proxy.
TEST(KivProxyFailure, AFailureBeyondTheTunnelNamesNoProxy) {
  kiv::testing::TlsServer server(
      [](const kiv::testing::ReceivedRequest&, kiv::testing::ServerExchange& x) {
        x.Send(kiv::testing::Reply::Json("[]", 200));
      });
  server.DropConnections(1);
  kiv::testing::ConnectProxy proxy(server.port());
  kiv::testing::TempDir home;
  const KivRun run = kiv::testing::RunKiv(KIV_PATH, {"api", "/vps/"},
                                          {{"PATH", "/usr/bin:/bin"},
                                           {"HOME", home.path().string()},
                                           {"HTTPS_PROXY", proxy.url()},
                                           {"SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file},
                                           {"KIV_ACCESS_TOKEN", "at-proxy-failure-test-0001"}},
                                          home.path().string());
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("proxy"))) << run.err;
  EXPECT_EQ(proxy.authorities().size(), 1u);
}

}  // namespace
