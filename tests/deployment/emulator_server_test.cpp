// SPDX-License-Identifier: Apache-2.0
// The emulator over real sockets: its TLS listener and CONNECT proxy on loopback, met by a raw
// OpenSSL client for what no well-behaved client sends, and by the kiv library for the rest.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "case_name.hpp"
#include "emulator.hpp"
#include "kiv/kiv.hpp"
#include "kiv_cli_process.hpp"
#include "net/socket.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::emulator::Emulator;
using kiv::testing::PrintTo;
using nlohmann::json;

// Starts an emulator that every test here can rely on: it accepts the bearer token "fixed-token"
// and lists two servers, alpha and beta. The optional callback runs after these defaults are set,
// so a test can add to them or replace them. A failed start is recorded as a test failure and
// gives null, because a function that returns a value cannot use ASSERT macros; callers therefore
// assert on the pointer before using it.
std::unique_ptr<Emulator> StartEmulator(
    std::function<void(kiv::emulator::Options&)> adjust = nullptr) {
  kiv::emulator::Options options;
  options.provider.credentials.access_token = "fixed-token";
  options.provider.servers = {"alpha", "beta"};
  if (adjust) adjust(options);
  auto emulator = Emulator::Start(std::move(options));
  if (!emulator) ADD_FAILURE() << emulator.error().message();
  return emulator ? std::move(*emulator) : nullptr;
}

// A socket connected to `address`:`port` whose reads give up after 5 seconds; -1 when refused.
int ConnectTo(const char* address, int port) {
  // Release hands the bare descriptor to the caller, who must close it or pass it to a TlsClient,
  // which closes it in its destructor.
  auto fd = kiv::net::Connect(address, static_cast<std::uint16_t>(port), std::chrono::seconds(5));
  return fd ? fd->Release() : -1;
}

// Writes `bytes` on a plain socket and reads the answer's head.
std::string PlainExchange(int fd, const std::string& bytes) {
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Reading one byte at a time stops exactly at the blank line, so whatever follows stays in the
  // socket for a TlsClient that takes over the same descriptor. A closed connection or a timeout
  // ends the loop too, and the partial head is returned.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// The proxy's user name and password as HTTP Basic credentials.
std::string ProxyCredentials(const Emulator& emulator) {
  const std::string pair = emulator.proxy_user() + ":" + emulator.proxy_password();
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()),
                                static_cast<int>(pair.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return encoded;
}

// A CONNECT to the provider's API host with the proxy's credentials.
std::string AuthorizedConnect(const Emulator& emulator) {
  return "CONNECT eu.api.kivcloud.com:443 HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " +
         ProxyCredentials(emulator) + "\r\n\r\n";
}

// A TLS client on a connected socket that trusts `ca_file` and checks the name `host`.
class TlsClient {
 public:
  // The whole handshake happens here, and its outcome is kept for ok(). Tests must check ok()
  // before sending or reading, because an early return leaves ssl_ null. The default host is the
  // name the certificate is checked against, whatever address the socket was connected to.
  TlsClient(int fd, const std::string& ca_file, const std::string& host = "eu.api.kivcloud.com")
      : fd_(fd), ctx_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free), ssl_(nullptr, &SSL_free) {
    // A refused connection arrives as -1 and simply leaves ok() false, so ConnectTo can be passed
    // straight into the constructor.
    if (fd_ < 0 || !ctx_ ||
        SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr) != 1) {
      return;
    }
    // Without this a TLS client would finish the handshake even with a certificate that ca_file
    // does not vouch for.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    // The name goes out in the handshake so that the server can see it; the next call is the one
    // that makes verification compare it with the certificate.
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
    SSL_set_fd(ssl_.get(), fd_);
    ok_ = SSL_connect(ssl_.get()) == 1;
    // OpenSSL keeps errors in a queue per thread. A handshake that fails on purpose would
    // otherwise leave entries there that a later TLS call on this thread could take for its own.
    ERR_clear_error();
  }
  ~TlsClient() {
    // SSL_set_fd does not give the descriptor to OpenSSL, so it is closed here and freeing ssl_
    // afterwards does not close it again.
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return ok_; }

  bool Send(const std::string& bytes) {
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
  }

  // One answer: its head and a body of Content-Length bytes; empty at the end of the connection.
  std::string ReadResponse() {
    // Bytes beyond the current answer stay in buffer_, so the search for the head starts with what
    // an earlier read left over before it touches the socket.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // When the connection ends inside a head, the fragment is returned and the buffer emptied,
      // so the test's failure output shows what did arrive.
      if (!Fill()) return std::exchange(buffer_, "");
    }
    // An answer without Content-Length counts as having no body. This is what lets an interim "100
    // Continue" be read as an answer of its own.
    std::size_t length = 0;
    const std::string head = buffer_.substr(0, end + 4);
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      // The header name with its colon and space is 16 characters long, and stoul stops at the
      // carriage return: "Content-Length: 17\r\n" gives 17.
      length = std::stoul(head.substr(at + 16));
    }
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) break;
    }
    // If the connection ended early, substr returns the shorter text, and erasing by the size of
    // that text keeps the buffer in step.
    std::string response = buffer_.substr(0, end + 4 + length);
    buffer_.erase(0, response.size());
    return response;
  }

  // True when the server has closed the connection.
  bool Closed() { return buffer_.empty() && !Fill(); }

 private:
  bool Fill() {
    char chunk[4096];
    const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  std::string buffer_;
  bool ok_ = false;
};

// Expects a response with a complete head, and returns what follows the first blank line.
std::string Body(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// Carries no Authorization header and is still answered with 200, so tests use it to see whether a
// connection is served at all.
const std::string kTime = "GET /1.0/auth/time HTTP/1.1\r\nHost: eu.api.kivcloud.com\r\n\r\n";

// Three requests that keep the connection open are followed by one that asks to close it. The
// numbered query IDs show that the count goes on from request to request, and the final counters
// show that a single TLS connection carried all four.
TEST(EmulatorServer, ServesManyRequestsOnOneConnection) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  TlsClient client(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 3; ++i) {
    client.Send(kTime);
    const std::string response = client.ReadResponse();
    EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(response, ::testing::HasSubstr("X-Kiv-QueryID: kiv-emulator-" +
                                               std::to_string(i + 1) + "\r\n"));
  }
  client.Send(
      "GET /1.0/vps/ HTTP/1.1\r\nHost: eu.api.kivcloud.com\r\nConnection: close\r\n"
      "Authorization: Bearer fixed-token\r\n\r\n");
  const std::string last = client.ReadResponse();
  EXPECT_THAT(last, ::testing::HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(Body(last), R"(["alpha","beta"])");
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(emulator->tls_connections(), 1);
  const auto exchanges = emulator->exchanges();
  ASSERT_EQ(exchanges.size(), 4u);
  for (const auto& x : exchanges) {
    EXPECT_EQ(x.connection, 1);
    EXPECT_EQ(x.authority, "");  // not tunnelled
  }
}

// The client sends the head alone and holds the body back until the interim answer arrives. A
// server that waited for the body first would leave both sides waiting until the read times out.
TEST(EmulatorServer, AnswersAnExpectedContinue) {
  auto emulator = StartEmulator([](kiv::emulator::Options& o) {
    o.provider.credentials.client_id = "id";
    o.provider.credentials.client_secret = "secret";
  });
  ASSERT_NE(emulator, nullptr);
  TlsClient client(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(client.ok());
  // The id and secret must match the credentials set above for the token request to succeed.
  const std::string body = "grant_type=client_credentials&client_id=id&client_secret=secret";
  client.Send(
      "POST /auth/oauth2/token HTTP/1.1\r\nHost: www.kivcloud.com\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send(body);
  EXPECT_THAT(client.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Bytes a peer may send over TLS, and the status of the error answer that ends the connection.
struct BadBytesCase {
  const char* name;
  std::string bytes;
  int status;
};

class EmulatorBadBytesTest : public ::testing::TestWithParam<BadBytesCase> {};

// Each case must get a well-formed error answer, even where the input was not HTTP, and it takes
// query ID 1 like an ordinary request. The inner scope closes the first client before a second one
// checks that the emulator still answers.
TEST_P(EmulatorBadBytesTest, AnswersInTheApiFormAndCloses) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  {
    TlsClient client(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
    ASSERT_TRUE(client.ok());
    client.Send(GetParam().bytes);
    const std::string response = client.ReadResponse();
    EXPECT_THAT(response,
                ::testing::StartsWith("HTTP/1.1 " + std::to_string(GetParam().status) + " "));
    EXPECT_THAT(response, ::testing::HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(response, ::testing::HasSubstr("X-Kiv-QueryID: kiv-emulator-1\r\n"));
    const json error = json::parse(Body(response), nullptr, false);
    EXPECT_EQ(error.value("class", ""), "Client::BadRequest") << response;
    EXPECT_FALSE(error.value("message", "").empty());
    EXPECT_TRUE(client.Closed());
  }
  // The emulator goes on serving.
  TlsClient next(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(next.ok());
  next.Send(kTime);
  EXPECT_THAT(next.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Two cases show that the answer must not wait for more input: "endless head" sends 20000 bytes
// with no blank line, and "body too large" declares 99999999 bytes but sends none of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorBadBytesTest,
    ::testing::Values(
        BadBytesCase{.name = "not HTTP", .bytes = "\x01\x02 nonsense\r\n\r\n", .status = 400},
        BadBytesCase{
            .name = "no Host", .bytes = "GET /1.0/auth/time HTTP/1.1\r\n\r\n", .status = 400},
        BadBytesCase{.name = "endless head", .bytes = std::string(20000, 'a'), .status = 431},
        BadBytesCase{.name = "chunked body",
                     .bytes = "POST /auth/oauth2/token HTTP/1.1\r\nHost: www.kivcloud.com\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                     .status = 501},
        BadBytesCase{.name = "body too large",
                     .bytes = "POST /auth/oauth2/token HTTP/1.1\r\nHost: www.kivcloud.com\r\n"
                              "Content-Length: 99999999\r\n\r\n",
                     .status = 413},
        BadBytesCase{
            .name = "HTTP/2 preface", .bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", .status = 505}),
    kiv::testing::ByCaseName());

// A request sent in plain text to the proxy port, and the exact first line of the refusal.
struct ProxyCase {
  const char* name;
  std::string request;
  std::string status_line;
};

class EmulatorProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(EmulatorProxyTest, RefusesWhatIsNoTunnel) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  const int fd = ConnectTo("127.0.0.1", emulator->proxy_port());
  ASSERT_GE(fd, 0);
  std::string request = GetParam().request;
  for (std::size_t at; (at = request.find("@good")) != std::string::npos;) {
    request.replace(at, 5, ProxyCredentials(*emulator));
  }
  const std::string head = PlainExchange(fd, request);
  close(fd);
  EXPECT_THAT(head, ::testing::StartsWith(GetParam().status_line + "\r\n"));
  if (head.starts_with("HTTP/1.1 407 ")) {
    EXPECT_THAT(head,
                ::testing::HasSubstr("\r\nProxy-Authenticate: Basic realm=\"kiv-emulator\"\r\n"));
  }
  EXPECT_TRUE(emulator->tunnels().empty());
  EXPECT_EQ(emulator->tls_connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorProxyTest,
    ::testing::Values(
        ProxyCase{
            .name = "plain proxy request",
            .request =
                "GET http://eu.api.kivcloud.com/ HTTP/1.1\r\nHost: eu.api.kivcloud.com\r\n\r\n",
            .status_line = "HTTP/1.1 405 Method Not Allowed"},
        ProxyCase{.name = "authority without port",
                  .request = "CONNECT host HTTP/1.1\r\nHost: host\r\n\r\n",
                  .status_line = "HTTP/1.1 400 Bad Request"},
        ProxyCase{.name = "port zero",
                  .request = "CONNECT host:0 HTTP/1.1\r\nHost: host:0\r\n\r\n",
                  .status_line = "HTTP/1.1 400 Bad Request"},
        ProxyCase{.name = "port too large",
                  .request = "CONNECT host:65536 HTTP/1.1\r\nHost: host:65536\r\n\r\n",
                  .status_line = "HTTP/1.1 400 Bad Request"},
        ProxyCase{.name = "garbage",
                  .request = "\x16\x03\x01 hello\r\n\r\n",
                  .status_line = "HTTP/1.1 400 Bad Request"},
        ProxyCase{.name = "endless head",
                  .request = std::string(20000, 'x'),
                  .status_line = "HTTP/1.1 431 Request Header Fields Too Large"},
        // The proxy's credentials, "@good" in Basic, are needed for any host.
        ProxyCase{.name = "no credentials",
                  .request = "CONNECT eu.api.kivcloud.com:443 HTTP/1.1\r\nHost: x\r\n\r\n",
                  .status_line = "HTTP/1.1 407 Proxy Authentication Required"},
        ProxyCase{.name = "wrong password",
                  .request = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: x\r\n"
                             "Proxy-Authorization: Basic a2l2Ondyb25n\r\n\r\n",  // kiv:wrong
                  .status_line = "HTTP/1.1 407 Proxy Authentication Required"},
        ProxyCase{.name = "another scheme",
                  .request = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: x\r\n"
                             "Proxy-Authorization: Bearer @good\r\n\r\n",
                  .status_line = "HTTP/1.1 407 Proxy Authentication Required"},
        ProxyCase{.name = "credentials twice",
                  .request = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: x\r\n"
                             "Proxy-Authorization: Basic @good\r\n"
                             "Proxy-Authorization: Basic @good\r\n\r\n",
                  .status_line = "HTTP/1.1 407 Proxy Authentication Required"},
        ProxyCase{.name = "credentials for the host, not the proxy",
                  .request = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: x\r\n"
                             "Authorization: Basic @good\r\n\r\n",
                  .status_line = "HTTP/1.1 407 Proxy Authentication Required"},
        ProxyCase{.name = "not base64",
                  .request = "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: x\r\n"
                             "Proxy-Authorization: Basic @good!\r\n\r\n",
                  .status_line = "HTTP/1.1 407 Proxy Authentication Required"}),
    kiv::testing::ByCaseName());

// The provider's host names, in any case and on any port, lead into the emulator itself.
TEST(EmulatorProxy, TunnelsTheProvidersHostsToItself) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  const int fd = ConnectTo("127.0.0.1", emulator->proxy_port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PlainExchange(fd,
                          "CONNECT EU.api.KivCloud.com:8443 HTTP/1.1\r\nHost: x\r\n"
                          "Proxy-Authorization: basic " +
                              ProxyCredentials(*emulator) + "\r\n\r\n"),
            "HTTP/1.1 200 Connection established\r\n\r\n");
  TlsClient client(fd, emulator->ca_file());  // the certificate names the provider's hosts
  ASSERT_TRUE(client.ok());
  client.Send(
      "GET /1.0/vps/ HTTP/1.1\r\nHost: eu.api.kivcloud.com:8443\r\n"
      "Authorization: Bearer fixed-token\r\n\r\n");
  EXPECT_EQ(Body(client.ReadResponse()), R"(["alpha","beta"])");
  EXPECT_EQ(emulator->tunnels(), std::vector<std::string>{"EU.api.KivCloud.com:8443"});
  ASSERT_EQ(emulator->exchanges().size(), 1u);
  EXPECT_EQ(emulator->exchanges()[0].authority, "EU.api.KivCloud.com:8443");
}

// A long-running emulator keeps no record that grows with its use: without the journal, neither
// the exchanges nor the tunnels of the calls it served.
TEST(EmulatorProxy, KeepsNoTunnelsWithoutTheJournal) {
  auto emulator = StartEmulator([](kiv::emulator::Options& o) { o.keep_journal = false; });
  ASSERT_NE(emulator, nullptr);
  const int fd = ConnectTo("127.0.0.1", emulator->proxy_port());
  ASSERT_THAT(PlainExchange(fd, AuthorizedConnect(*emulator)),
              ::testing::StartsWith("HTTP/1.1 200 "));
  TlsClient client(fd, emulator->ca_file());
  ASSERT_TRUE(client.ok());
  client.Send(kTime);
  EXPECT_THAT(client.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(emulator->tunnels().empty());
  EXPECT_TRUE(emulator->exchanges().empty());
}

// The curl program fetching `url` through `proxy`, trusting the tests' authority.
kiv::testing::KivRun Curl(const std::string& proxy, const std::string& url) {
  kiv::testing::TempDir dir;
  return kiv::testing::RunKiv(
      "/usr/bin/curl",
      {"--silent", "--show-error", "--max-time", "20", "--cacert",
       kiv::testing::TestPKI::Get().ca_file, url},
      {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"https_proxy", proxy}},
      dir.path().string());
}

// Other hosts are reached through the proxy as they are, so that curl, git and every other
// program of a shell that points HTTPS_PROXY at the emulator still work; only with the proxy's
// credentials.
TEST(EmulatorProxy, RelaysTunnelsToOtherHostsForCurl) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  kiv::testing::TlsServer other(
      [](const kiv::testing::ReceivedRequest& request, kiv::testing::ServerExchange& exchange) {
        exchange.Send(
            {.status = 200, .reason = "OK", .headers = {}, .body = "other " + request.target});
      });
  const std::string port = std::to_string(other.port());
  // localhost is also ::1, where nothing listens: the relay tries every address.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const kiv::testing::KivRun run =
        Curl(emulator->proxy_url(), "https://" + host + ":" + port + "/x");
    EXPECT_EQ(run.status, 0) << host << ": " << run.err;
    EXPECT_EQ(run.out, "other /x") << host;
  }
  EXPECT_EQ(other.requests().size(), 2u);
  EXPECT_EQ(emulator->tunnels(),
            (std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port}));
  EXPECT_EQ(emulator->tls_connections(), 0) << "served by the emulator itself";

  const kiv::testing::KivRun refused =
      Curl(emulator->proxy_address(), "https://127.0.0.1:" + port + "/x");
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("407"));
  EXPECT_EQ(other.requests().size(), 2u);
  EXPECT_EQ(emulator->tunnels().size(), 2u);
}

TEST(EmulatorProxy, AnswersBadGatewayForAHostThatCannotBeReached) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  const std::string authority = "127.0.0.1:" + std::to_string(kiv::net::UnusedLoopbackPort());
  kiv::net::UniqueFd fd(ConnectTo("127.0.0.1", emulator->proxy_port()));
  EXPECT_THAT(PlainExchange(fd.get(), "CONNECT " + authority +
                                          " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " +
                                          ProxyCredentials(*emulator) + "\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_EQ(emulator->tunnels(), std::vector<std::string>{authority});
}

// A relayed tunnel is held to its idle time, not to the bound of a request: it lasts while
// bytes pass, and ends once both sides have been silent that long.
TEST(EmulatorProxy, RelayedTunnelsEndWhenSilentForTheIdleTime) {
  auto emulator = StartEmulator([](kiv::emulator::Options& o) {
    o.request_timeout = std::chrono::milliseconds(100);
    o.idle_timeout = std::chrono::milliseconds(400);
  });
  ASSERT_NE(emulator, nullptr);
  std::uint16_t far_port = 0;
  auto far_listener = kiv::net::ListenLoopback(0, far_port);
  ASSERT_TRUE(far_listener.ok());
  kiv::net::UniqueFd client(ConnectTo("127.0.0.1", emulator->proxy_port()));
  ASSERT_THAT(
      PlainExchange(client.get(), "CONNECT 127.0.0.1:" + std::to_string(far_port) +
                                      " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " +
                                      ProxyCredentials(*emulator) + "\r\n\r\n"),
      ::testing::StartsWith("HTTP/1.1 200 "));
  kiv::net::UniqueFd far(accept(far_listener->get(), nullptr, nullptr));
  ASSERT_TRUE(far);
  timeval bound{5, 0};
  setsockopt(far.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // A byte each way every 100 ms for a second: ten times the request bound.
  char c;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(send(client.get(), "a", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(recv(far.get(), &c, 1, 0), 1) << "after " << i * 100 << " ms";
    ASSERT_EQ(send(far.get(), "b", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(recv(client.get(), &c, 1, 0), 1);
  }
  const auto silent_since = std::chrono::steady_clock::now();
  EXPECT_EQ(recv(client.get(), &c, 1, 0), 0);
  EXPECT_EQ(recv(far.get(), &c, 1, 0), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - silent_since, std::chrono::milliseconds(350));
}

TEST(EmulatorServer, ListensOnOneLoopbackAddressOnly) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  for (int port : {emulator->tls_port(), emulator->proxy_port()}) {
    const int ok = ConnectTo("127.0.0.1", port);
    EXPECT_GE(ok, 0);
    if (ok >= 0) close(ok);
    EXPECT_EQ(ConnectTo("127.0.0.2", port), -1) << "bound beyond 127.0.0.1";
  }
}

// With every slot taken, a new connection ends the one that has waited longest for a request;
// one that serves a request (a relayed tunnel) is never ended for another.
TEST(EmulatorServer, ANewConnectionTakesTheSlotOfAWaitingOneNotOfAServingOne) {
  auto emulator = StartEmulator([](kiv::emulator::Options& o) { o.max_connections = 1; });
  ASSERT_NE(emulator, nullptr);
  std::uint16_t far_port = 0;
  auto far_listener = kiv::net::ListenLoopback(0, far_port);
  ASSERT_TRUE(far_listener.ok());
  TlsClient waiting(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(waiting.ok());
  kiv::net::UniqueFd serving(ConnectTo("127.0.0.1", emulator->proxy_port()));
  EXPECT_TRUE(waiting.Closed());
  ASSERT_THAT(
      PlainExchange(serving.get(), "CONNECT 127.0.0.1:" + std::to_string(far_port) +
                                       " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " +
                                       ProxyCredentials(*emulator) + "\r\n\r\n"),
      ::testing::StartsWith("HTTP/1.1 200 "));
  TlsClient refused(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  EXPECT_FALSE(refused.ok());
}

// What anyone may draw without the proxy's credentials holds no slot against a client that has
// them: neither refusals, drawn again and again by peers that reconnect at once and keep
// sending (so that closing them lingers), nor answers that never come (/stall on the API port).
TEST(EmulatorServer, RefusedAndStalledPeersCannotTakeEverySlot) {
  constexpr int kSlots = 4;
  auto emulator = StartEmulator([](kiv::emulator::Options& o) { o.max_connections = kSlots; });
  ASSERT_NE(emulator, nullptr);
  auto served = [&] {
    kiv::net::UniqueFd fd(ConnectTo("127.0.0.1", emulator->proxy_port()));
    return PlainExchange(fd.get(), AuthorizedConnect(*emulator));
  };

  std::vector<std::unique_ptr<TlsClient>> stalled;
  for (int i = 0; i < kSlots; ++i) {
    stalled.push_back(std::make_unique<TlsClient>(ConnectTo("127.0.0.1", emulator->tls_port()),
                                                  emulator->ca_file()));
    ASSERT_TRUE(stalled.back()->ok());
    stalled.back()->Send("GET /1.0/stall HTTP/1.1\r\nHost: eu.api.kivcloud.com\r\n\r\n");
  }
  for (int i = 0; i < 500 && emulator->exchanges("/1.0/stall").size() < kSlots; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(emulator->exchanges("/1.0/stall").size(), std::size_t{kSlots});
  EXPECT_THAT(served(), ::testing::StartsWith("HTTP/1.1 200 ")) << "behind stalled answers";
  stalled.clear();

  std::atomic<bool> stop{false};
  std::vector<std::thread> refused;
  for (int i = 0; i < 2 * kSlots; ++i) {
    refused.emplace_back([&] {
      while (!stop.load()) {
        kiv::net::UniqueFd fd(ConnectTo("127.0.0.1", emulator->proxy_port()));
        const std::string connect = "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n";
        if (send(fd.get(), connect.data(), connect.size(), MSG_NOSIGNAL) < 0) continue;
        while (!stop.load() && send(fd.get(), "xxxxxxxx", 8, MSG_NOSIGNAL) == 8) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(served(), ::testing::StartsWith("HTTP/1.1 200 ")) << "behind refusals, call " << i;
  }
  stop.store(true);
  for (std::thread& t : refused) t.join();
}

// Silent peers, and peers that send a byte now and then, hold no slot for long: a client gets
// through at once while all the slots are theirs, and each is cut once its head is overdue.
TEST(EmulatorServer, IdleAndTricklingPeersCannotTakeEverySlot) {
  constexpr int kSlots = 8;
  auto emulator = StartEmulator([](kiv::emulator::Options& o) {
    o.max_connections = kSlots;
    o.request_timeout = std::chrono::milliseconds(500);
  });
  ASSERT_NE(emulator, nullptr);
  std::vector<kiv::net::UniqueFd> peers;
  for (int i = 0; i < kSlots; ++i) {
    const int port = i % 2 == 0 ? emulator->tls_port() : emulator->proxy_port();
    peers.emplace_back(ConnectTo("127.0.0.1", port));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TlsClient client(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(client.ok());
  client.Send(kTime);
  EXPECT_THAT(client.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));

  // A head that trickles in, a byte every 100 ms, is cut after the head timeout.
  const int trickle = ConnectTo("127.0.0.1", emulator->proxy_port());
  ASSERT_GE(trickle, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string head = "CONNECT eu.api.kivcloud.com:443 HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t sent = 0;
  while (sent < head.size() && send(trickle, head.data() + sent, 1, MSG_NOSIGNAL) == 1) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) break;
  }
  char c;
  EXPECT_LE(recv(trickle, &c, 1, 0), 0);
  EXPECT_LT(sent, head.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  close(trickle);
  // The silent ones were cut too.
  for (const kiv::net::UniqueFd& peer : peers) EXPECT_LE(recv(peer.get(), &c, 1, 0), 0);
}

// One call of a new client through the emulator's proxy, on a connection of its own, as a run
// of kiv.get makes it: empty on success, else the error's text.
std::string ListThroughProxy(const Emulator& emulator) {
  kiv::testing::ScopedEnv env;
  env.Set("HTTPS_PROXY", emulator.proxy_url())
      .Set("NO_PROXY", "")
      .Set("SSL_CERT_FILE", emulator.ca_file())
      .Set("KIV_ACCESS_TOKEN", "fixed-token");
  auto client = kiv::NewEndpointClient("kiv-eu");
  if (!client) return client.error().message();
  (*client)->Timeout = std::chrono::seconds(20);
  std::vector<std::string> servers;
  const kiv::Error e = (*client)->Get("/vps/", &servers);
  return e ? e.message() : "";
}

// Peers that each announce a large body and then send a byte of it now and then, connecting
// again whenever they are cut, until destroyed.
class SlowBodyPeers {
 public:
  SlowBodyPeers(const Emulator& emulator, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &emulator] {
        while (!stop_.load()) {
          TlsClient peer(ConnectTo("127.0.0.1", emulator.tls_port()), emulator.ca_file());
          if (!peer.ok()) continue;
          connections_.fetch_add(1);
          peer.Send(
              "POST /1.0/echo HTTP/1.1\r\nHost: eu.api.kivcloud.com\r\n"
              "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n[");
          while (!stop_.load() && peer.Send(" ")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
      });
    }
  }
  ~SlowBodyPeers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  int connections() const { return connections_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

// A peer that announces a body is held to the pace of its request like any other: peers that
// trickle their bodies into every slot cannot lock clients out, and are cut in the end.
TEST(EmulatorServer, SlowBodiesCannotTakeEverySlot) {
  constexpr int kSlots = 8;
  auto emulator = StartEmulator([](kiv::emulator::Options& o) {
    o.max_connections = kSlots;
    o.request_timeout = std::chrono::milliseconds(500);
  });
  ASSERT_NE(emulator, nullptr);
  SlowBodyPeers peers(*emulator, kSlots);
  for (int i = 0; i < 100 && peers.connections() < kSlots; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ListThroughProxy(*emulator), "") << "call " << i;
  // Cut by the request's bound, the peers have connected again, without any call to make room.
  const int before = peers.connections();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GT(peers.connections(), before);
}

// A request that arrives at 1 KiB a second or faster is never cut, however long it takes; a
// slower one is cut once it falls the request timeout behind that pace.
struct PaceCase {
  const char* name;
  std::chrono::milliseconds pause;  // between pieces of 128 bytes
  bool answered;
};

class EmulatorPaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(EmulatorPaceTest, HoldsARequestToItsPace) {
  auto emulator = StartEmulator(
      [](kiv::emulator::Options& o) { o.request_timeout = std::chrono::milliseconds(200); });
  ASSERT_NE(emulator, nullptr);
  TlsClient client(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(client.ok());
  const std::string body = "\"" + std::string(1200, 'x') + "\"";
  const std::string request =
      "POST /1.0/echo HTTP/1.1\r\nHost: eu.api.kivcloud.com\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer fixed-token\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  bool sent = true;
  for (std::size_t at = 0; at < request.size() && sent; at += 128) {
    if (at > 0) std::this_thread::sleep_for(GetParam().pause);
    sent = client.Send(request.substr(at, 128));
  }
  const std::string response = client.ReadResponse();
  if (GetParam().answered) {
    EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(Body(response), body);
  } else {
    EXPECT_EQ(response, "");
    EXPECT_TRUE(emulator->exchanges().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatorPaceTest,
                         ::testing::Values(PaceCase{.name = "1.6 KiB a second",
                                                    .pause = std::chrono::milliseconds(80),
                                                    .answered = true},
                                           PaceCase{.name = "0.5 KiB a second",
                                                    .pause = std::chrono::milliseconds(250),
                                                    .answered = false}),
                         kiv::testing::ByCaseName());

// With every slot taken, a new connection ends one that has sent nothing before one that keeps
// the pace of its request, even an older one.
TEST(EmulatorServer, ANewConnectionEndsOneThatSentNothingBeforeOneThatKeepsItsPace) {
  auto emulator = StartEmulator([](kiv::emulator::Options& o) { o.max_connections = 2; });
  ASSERT_NE(emulator, nullptr);
  kiv::net::UniqueFd sending(ConnectTo("127.0.0.1", emulator->proxy_port()));
  // 2 KiB of a head earn it 2 seconds.
  const std::string start =
      "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Pad: " + std::string(2048, 'a');
  ASSERT_EQ(send(sending.get(), start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kiv::net::UniqueFd silent(ConnectTo("127.0.0.1", emulator->proxy_port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kiv::net::UniqueFd fresh(ConnectTo("127.0.0.1", emulator->proxy_port()));
  char c;
  EXPECT_EQ(recv(silent.get(), &c, 1, 0), 0);
  // The one that kept its pace is still served: its request ends, and it is answered.
  EXPECT_THAT(PlainExchange(sending.get(), "\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 407 Proxy Authentication Required\r\n"));
}

// A flood of connections that send nothing ends none of a client's, even one that has waited
// longer than all of them halfway through its tunnel's handshake: they end each other.
TEST(EmulatorServer, AConnectFloodEndsNoConnectionOfAClient) {
  constexpr int kSlots = 8;
  auto emulator = StartEmulator([](kiv::emulator::Options& o) { o.max_connections = kSlots; });
  ASSERT_NE(emulator, nullptr);
  const int fd = ConnectTo("127.0.0.1", emulator->proxy_port());
  ASSERT_THAT(PlainExchange(fd, AuthorizedConnect(*emulator)),
              ::testing::StartsWith("HTTP/1.1 200 "));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // no longer ahead of its pace
  std::deque<kiv::net::UniqueFd> flood;
  for (int i = 0; i < 4 * kSlots; ++i) {
    flood.emplace_back(ConnectTo("127.0.0.1", emulator->proxy_port()));
    if (flood.size() > kSlots) flood.pop_front();
  }
  TlsClient client(fd, emulator->ca_file());
  ASSERT_TRUE(client.ok());
  client.Send(kTime);
  EXPECT_THAT(client.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));

  // Whole calls while the flood goes on, each on a new connection that must take a slot from
  // the flood's. Until its CONNECT has arrived, a call's connection is as silent as the flood's
  // and may go like them, oldest first: a flood that makes a few connections while the client
  // is not scheduled would end it. So the flood pauses from the start of each call until the
  // emulator has its CONNECT, and goes on through the tunnel's handshake, request and answer.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> flood_from{0};  // the number of tunnels once the call's has come
  std::thread flooding([&] {
    while (!stop.load()) {
      if (emulator->tunnels().size() < flood_from.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      flood.emplace_back(ConnectTo("127.0.0.1", emulator->proxy_port()));
      if (flood.size() > 4 * kSlots) flood.pop_front();
    }
  });
  for (int i = 0; i < 5; ++i) {
    flood_from.store(emulator->tunnels().size() + 1);
    EXPECT_EQ(ListThroughProxy(*emulator), "") << "call " << i;
  }
  stop.store(true);
  flooding.join();
}

// A direct client that waits halfway through its handshake, its hello read and answered, has
// spoken: a flood of silent connections ends the flood's own, not it.
TEST(EmulatorServer, AConnectFloodEndsNoClientHalfwayThroughItsHandshake) {
  constexpr int kSlots = 4;
  auto emulator = StartEmulator([](kiv::emulator::Options& o) { o.max_connections = kSlots; });
  ASSERT_NE(emulator, nullptr);
  const kiv::net::UniqueFd fd(ConnectTo("127.0.0.1", emulator->tls_port()));
  ASSERT_TRUE(fd);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), emulator->ca_file().c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  ASSERT_EQ(SSL_set_fd(ssl.get(), fd.get()), 1);
  SSL_set_tlsext_host_name(ssl.get(), "eu.api.kivcloud.com");
  const int flags = fcntl(fd.get(), F_GETFL);
  ASSERT_EQ(fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK), 0);
  // The emulator may answer the hello before the client's first read, on a loaded machine, and
  // the client's side of the handshake then ends at once; either way its hello has been read.
  if (const int first = SSL_connect(ssl.get()); first != 1) {
    ASSERT_EQ(SSL_get_error(ssl.get(), first), SSL_ERROR_WANT_READ);
    pollfd answered{fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, 5000), 1);  // the emulator has read the hello
  }

  std::vector<kiv::net::UniqueFd> flood;
  for (int i = 0; i < 2 * kSlots; ++i) {
    flood.emplace_back(ConnectTo("127.0.0.1", emulator->tls_port()));
  }
  // Five connections were ended, the oldest silent one first: whether the client's was among
  // them or not, the flood's fourth was, by its last.
  char c;
  EXPECT_EQ(recv(flood[kSlots - 1].get(), &c, 1, 0), 0);
  ASSERT_EQ(fcntl(fd.get(), F_SETFL, flags), 0);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  ASSERT_EQ(SSL_write(ssl.get(), kTime.data(), static_cast<int>(kTime.size())),
            static_cast<int>(kTime.size()));
  char head[16];
  ASSERT_EQ(SSL_read(ssl.get(), head, sizeof head), static_cast<int>(sizeof head));
  EXPECT_THAT(std::string(head, sizeof head), ::testing::StartsWith("HTTP/1.1 200 "));
}

TEST(EmulatorServer, StopEndsIdleConnectionsAtOnceAndRemovesItsFiles) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  // Copied before Stop, because the path is needed afterwards to check that the file is gone.
  const std::filesystem::path ca = emulator->ca_file();
  ASSERT_TRUE(std::filesystem::exists(ca));
  TlsClient idle(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(idle.ok());
  const auto start = std::chrono::steady_clock::now();
  emulator->Stop();
  // The bound is well under the 5 second read timeout of the sockets, so waiting for the idle
  // client to say something would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(idle.Closed());
  EXPECT_FALSE(std::filesystem::exists(ca));
  EXPECT_FALSE(std::filesystem::exists(ca.parent_path()));  // its own temporary folder
  EXPECT_EQ(ConnectTo("127.0.0.1", emulator->tls_port()), -1);
}

// Covers both ways a file can already be there: written by a running emulator, and put there by
// someone else. Either way the start is refused and the file stays; only the emulator that wrote a
// certificate removes it.
TEST(EmulatorServer, WritesTheCertificateWhereAskedButOverwritesNothing) {
  kiv::testing::TempDir dir;
  const std::string path = (dir.path() / "ca.pem").string();
  {
    auto emulator = StartEmulator([&](kiv::emulator::Options& o) { o.ca_file = path; });
    ASSERT_NE(emulator, nullptr);
    EXPECT_EQ(emulator->ca_file(), path);
    EXPECT_TRUE(std::filesystem::exists(path));
    // Calls Start directly, because StartEmulator would report the expected refusal as a test
    // failure.
    auto second = Emulator::Start([&] {
      kiv::emulator::Options o;
      o.ca_file = path;
      return o;
    }());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "refusing to overwrite " + path + ": remove it first");
    EXPECT_TRUE(std::filesystem::exists(path));  // the first one's file stays
  }
  // Leaving the scope destroyed the first emulator, which took its certificate with it.
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::string existing = dir.Write("bundle.pem", "not ours");
  auto refused = Emulator::Start([&] {
    kiv::emulator::Options o;
    o.ca_file = existing;
    return o;
  }());
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(std::filesystem::exists(existing));
}

// The kiv library through the emulator's proxy, as a program that uses it would run.
class EmulatorWithLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator_ = StartEmulator();
    ASSERT_NE(emulator_, nullptr);
    // These variables send the library's HTTPS traffic through the proxy and make it trust the
    // emulator's certificate, so a test can use the provider's real endpoint names without leaving
    // the machine.
    env_.Set("HTTPS_PROXY", emulator_->proxy_url()).Set("SSL_CERT_FILE", emulator_->ca_file());
  }
  std::unique_ptr<Emulator> emulator_;
  // Declared after emulator_ and so destroyed first: the settings that point at the emulator go
  // before the emulator does.
  kiv::testing::ScopedEnv env_;
};

// Makes a new client for each endpoint name, with the token taken from the environment. The tunnel
// count at the end shows that each endpoint went through the proxy, one tunnel apiece.
TEST_F(EmulatorWithLibrary, ServesEveryEndpointOfTheTable) {
  for (const auto& [name, url] : kiv::Endpoints) {
    kiv::testing::ScopedEnv token;
    token.Set("KIV_ACCESS_TOKEN", "fixed-token");
    auto client = kiv::NewEndpointClient(name);
    ASSERT_TRUE(client.ok()) << client.error().message();
    std::vector<std::string> servers;
    kiv::Error e = (*client)->Get("/vps/", &servers);
    EXPECT_FALSE(e) << name << ": " << e.message();
    EXPECT_EQ(servers, (std::vector<std::string>{"alpha", "beta"})) << name;
  }
  EXPECT_EQ(emulator_->tunnels().size(), kiv::Endpoints.size());
}

// A wrong token must come back as a typed API error with its status, class and message intact. The
// query ID is compared with the emulator's own record, and the single exchange shows that the
// request was not repeated.
TEST_F(EmulatorWithLibrary, ErrorAnswersBecomeApiErrors) {
  kiv::testing::ScopedEnv token;
  token.Set("KIV_ACCESS_TOKEN", "not-the-token");
  auto client = kiv::NewEndpointClient("kiv-ca");
  ASSERT_TRUE(client.ok());
  std::vector<std::string> servers;
  const kiv::Error e = (*client)->Get("/vps/", &servers);
  const kiv::APIError* api = e.As<kiv::APIError>();
  ASSERT_NE(api, nullptr) << e.message();
  EXPECT_EQ(api->Code, 401);
  EXPECT_EQ(api->Class, "Client::Unauthorized");
  EXPECT_EQ(api->Message, "Invalid credentials");
  ASSERT_EQ(emulator_->exchanges().size(), 1u);
  EXPECT_EQ(api->QueryID, emulator_->exchanges()[0].query_id);
}

// Uses the three application keys instead of a token and addresses the emulator by its loopback
// URL. HTTPS_PROXY is still set by the fixture, so the empty tunnel list shows that the library
// goes around the proxy for this address.
TEST_F(EmulatorWithLibrary, SignsForItsLoopbackAddressWithoutTheProxy) {
  const auto& c = emulator_->credentials();
  auto client = kiv::NewClient(emulator_->base_url(), c.application_key, c.application_secret,
                               c.consumer_key);
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::vector<std::string> servers;
  kiv::Error e = (*client)->Get("/vps/?page=1", &servers);
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(servers.size(), 2u);
  EXPECT_TRUE(emulator_->tunnels().empty());
  // Selecting by the full target, query string included, leaves out other requests the client may
  // make, and shows that "?page=1" arrived unchanged.
  const auto listing = emulator_->exchanges("/1.0/vps/?page=1");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].request.Header("Host"),
            "127.0.0.1:" + std::to_string(emulator_->tls_port()));
}

}  // namespace
