// SPDX-License-Identifier: Apache-2.0
// The emulator over real sockets: its TLS listener and CONNECT proxy on loopback, met by a raw
// OpenSSL client for what no well-behaved client sends, and by the kiv library for the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "case_name.hpp"
#include "emulator.hpp"
#include "kiv/kiv.hpp"
#include "net/socket.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

using kiv::emulator::Emulator;
using kiv::testing::PrintTo;
using nlohmann::json;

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
  auto fd = kiv::net::Connect(address, static_cast<std::uint16_t>(port), std::chrono::seconds(5));
  return fd ? fd->Release() : -1;
}

// Writes `bytes` on a plain socket and reads the answer's head.
std::string PlainExchange(int fd, const std::string& bytes) {
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// A TLS client on a connected socket that trusts `ca_file` and checks the name `host`.
class TlsClient {
 public:
  TlsClient(int fd, const std::string& ca_file, const std::string& host = "eu.api.kivcloud.com")
      : fd_(fd), ctx_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free), ssl_(nullptr, &SSL_free) {
    if (fd_ < 0 || !ctx_ ||
        SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr) != 1) {
      return;
    }
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
    SSL_set_fd(ssl_.get(), fd_);
    ok_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }
  ~TlsClient() {
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return ok_; }

  void Send(const std::string& bytes) {
    SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
  }

  // One answer: its head and a body of Content-Length bytes; empty at the end of the connection.
  std::string ReadResponse() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::exchange(buffer_, "");
    }
    std::size_t length = 0;
    const std::string head = buffer_.substr(0, end + 4);
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) break;
    }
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

std::string Body(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

const std::string kTime = "GET /1.0/auth/time HTTP/1.1\r\nHost: eu.api.kivcloud.com\r\n\r\n";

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

TEST(EmulatorServer, AnswersAnExpectedContinue) {
  auto emulator = StartEmulator([](kiv::emulator::Options& o) {
    o.provider.credentials.client_id = "id";
    o.provider.credentials.client_secret = "secret";
  });
  ASSERT_NE(emulator, nullptr);
  TlsClient client(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(client.ok());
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
  const std::string head = PlainExchange(fd, GetParam().request);
  close(fd);
  EXPECT_THAT(head, ::testing::StartsWith(GetParam().status_line + "\r\n"));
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
                  .status_line = "HTTP/1.1 431 Request Header Fields Too Large"}),
    kiv::testing::ByCaseName());

TEST(EmulatorProxy, TunnelsAnyAuthorityToItself) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  const int fd = ConnectTo("127.0.0.1", emulator->proxy_port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PlainExchange(fd,
                          "CONNECT somewhere.example:8443 HTTP/1.1\r\n"
                          "Host: somewhere.example:8443\r\n\r\n"),
            "HTTP/1.1 200 Connection established\r\n\r\n");
  TlsClient client(fd, emulator->ca_file());  // the certificate names the provider's hosts
  ASSERT_TRUE(client.ok());
  client.Send("GET /1.0/vps/ HTTP/1.1\r\nHost: somewhere.example:8443\r\n\r\n");
  const std::string response = client.ReadResponse();
  EXPECT_THAT(response, ::testing::StartsWith("HTTP/1.1 404 "));
  EXPECT_EQ(json::parse(Body(response)).value("message", ""),
            "This emulator does not serve the host somewhere.example");
  EXPECT_EQ(emulator->tunnels(), std::vector<std::string>{"somewhere.example:8443"});
  ASSERT_EQ(emulator->exchanges().size(), 1u);
  EXPECT_EQ(emulator->exchanges()[0].authority, "somewhere.example:8443");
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
// one that serves a request is never ended for another.
TEST(EmulatorServer, ANewConnectionTakesTheSlotOfAWaitingOneNotOfAServingOne) {
  auto emulator = StartEmulator([](kiv::emulator::Options& o) { o.max_connections = 1; });
  ASSERT_NE(emulator, nullptr);
  TlsClient waiting(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(waiting.ok());
  TlsClient serving(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(serving.ok());
  EXPECT_TRUE(waiting.Closed());
  serving.Send("GET /1.0/stall HTTP/1.1\r\nHost: eu.api.kivcloud.com\r\n\r\n");
  for (int i = 0; i < 500 && emulator->exchanges("/1.0/stall").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(emulator->exchanges("/1.0/stall").size(), 1u);
  TlsClient refused(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  EXPECT_FALSE(refused.ok());
}

// Silent peers, and peers that send a byte now and then, hold no slot for long: a client gets
// through at once while all the slots are theirs, and each is cut once its head is overdue.
TEST(EmulatorServer, IdleAndTricklingPeersCannotTakeEverySlot) {
  constexpr int kSlots = 8;
  auto emulator = StartEmulator([](kiv::emulator::Options& o) {
    o.max_connections = kSlots;
    o.head_timeout = std::chrono::milliseconds(500);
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

TEST(EmulatorServer, StopEndsIdleConnectionsAtOnceAndRemovesItsFiles) {
  auto emulator = StartEmulator();
  ASSERT_NE(emulator, nullptr);
  const std::filesystem::path ca = emulator->ca_file();
  ASSERT_TRUE(std::filesystem::exists(ca));
  TlsClient idle(ConnectTo("127.0.0.1", emulator->tls_port()), emulator->ca_file());
  ASSERT_TRUE(idle.ok());
  const auto start = std::chrono::steady_clock::now();
  emulator->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(idle.Closed());
  EXPECT_FALSE(std::filesystem::exists(ca));
  EXPECT_FALSE(std::filesystem::exists(ca.parent_path()));  // its own temporary folder
  EXPECT_EQ(ConnectTo("127.0.0.1", emulator->tls_port()), -1);
}

TEST(EmulatorServer, WritesTheCertificateWhereAskedButOverwritesNothing) {
  kiv::testing::TempDir dir;
  const std::string path = (dir.path() / "ca.pem").string();
  {
    auto emulator = StartEmulator([&](kiv::emulator::Options& o) { o.ca_file = path; });
    ASSERT_NE(emulator, nullptr);
    EXPECT_EQ(emulator->ca_file(), path);
    EXPECT_TRUE(std::filesystem::exists(path));
    auto second = Emulator::Start([&] {
      kiv::emulator::Options o;
      o.ca_file = path;
      return o;
    }());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "refusing to overwrite " + path + ": remove it first");
    EXPECT_TRUE(std::filesystem::exists(path));  // the first one's file stays
  }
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
    env_.Set("HTTPS_PROXY", emulator_->proxy_url()).Set("SSL_CERT_FILE", emulator_->ca_file());
  }
  std::unique_ptr<Emulator> emulator_;
  kiv::testing::ScopedEnv env_;
};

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
  const auto listing = emulator_->exchanges("/1.0/vps/?page=1");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].request.Header("Host"),
            "127.0.0.1:" + std::to_string(emulator_->tls_port()));
}

}  // namespace
