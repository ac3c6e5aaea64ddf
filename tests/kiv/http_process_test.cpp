// SPDX-License-Identifier: Apache-2.0
// The built-in HTTP client in a process of its own (the helper kiv_http_probe): under a system
// OpenSSL configuration that lowers the protocol floor and the security level, which OpenSSL
// reads once per process, and with its peak memory measured while a decompression bomb arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <map>
#include <string>

#include "compression_bombs.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_TEST_SANITIZED 1
#endif
#endif

namespace {

using kiv::testing::ConnectProxy;
using kiv::testing::ProxyOptions;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TestPKI;
using kiv::testing::TlsOptions;
using kiv::testing::TlsServer;
using ::testing::StartsWith;

struct Probe {
  std::string outcome;  // "ok ..." or "error ..."
  long peak_rss_kib = 0;
};

Probe RunProbe(std::map<std::string, std::string> env) {
  const kiv::testing::TempDir dir;
  env["PATH"] = "/usr/bin:/bin";
  env["SSL_CERT_FILE"] = TestPKI::Get().ca_file;
  const kiv::testing::ProcessResult run = kiv::testing::RunProcess(KIV_HTTP_PROBE, env, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  Probe probe;
  const auto newline = run.out.find('\n');
  probe.outcome = run.out.substr(0, newline);
  const std::string rss = "peak_rss_kib ";
  if (const auto at = run.out.find(rss); at != std::string::npos) {
    probe.peak_rss_kib = std::stol(run.out.substr(at + rss.size()));
  }
  return probe;
}

void Ok(const ReceivedRequest&, ServerExchange& x) {
  x.Send(Reply::Json(R"(["ok"])"));
}

// A system configuration that allows TLS 1.0 and every key and cipher (security level 0).
class LoweredOpenSslConfTest : public ::testing::Test {
 protected:
  LoweredOpenSslConfTest()
      : conf_(dir_.Write("openssl.cnf",
                         "openssl_conf = lowered\n"
                         "[lowered]\n"
                         "ssl_conf = ssl\n"
                         "[ssl]\n"
                         "system_default = floor\n"
                         "[floor]\n"
                         "MinProtocol = TLSv1\n"
                         "CipherString = DEFAULT@SECLEVEL=0\n")) {}

  Probe Get(const std::string& url, std::map<std::string, std::string> env = {}) {
    env["OPENSSL_CONF"] = conf_;
    env["PROBE_MODE"] = "get";
    env["PROBE_URL"] = url;
    return RunProbe(env);
  }

  Probe Handshake(int port) {
    return RunProbe({{"OPENSSL_CONF", conf_},
                     {"PROBE_MODE", "handshake"},
                     {"PROBE_PORT", std::to_string(port)}});
  }

  static TlsOptions Legacy() {
    return {.certificate = TestPKI::Get().server,
            .min_version = TLS1_VERSION,
            .max_version = TLS1_1_VERSION,
            .security_level = 0};
  }
  static TlsOptions WeakKey() {
    return {.certificate = TestPKI::Get().weak_key,
            .min_version = 0,
            .max_version = 0,
            .security_level = 0};
  }

  kiv::testing::TempDir dir_;
  std::string conf_;
};

TEST_F(LoweredOpenSslConfTest, ApiServersBelowTheFloorAreStillRefused) {
  for (const auto& [name, tls] :
       {std::pair{"TLS 1.0 and 1.1 only", Legacy()}, std::pair{"1024-bit RSA key", WeakKey()}}) {
    TlsServer server(Ok, tls);
    // The configuration does lower what OpenSSL alone accepts.
    EXPECT_THAT(Handshake(server.port()).outcome, StartsWith("ok TLSv1")) << name;
    const Probe probe = Get(server.url() + "/");
    EXPECT_THAT(probe.outcome, StartsWith("error GET \"" + server.url() + "/\": ")) << name;
    EXPECT_TRUE(server.requests().empty()) << name;
  }
}

TEST_F(LoweredOpenSslConfTest, HttpsProxiesBelowTheFloorAreStillRefused) {
  TlsServer server(Ok);
  for (const auto& [name, tls] :
       {std::pair{"TLS 1.0 and 1.1 only", Legacy()}, std::pair{"1024-bit RSA key", WeakKey()}}) {
    ConnectProxy proxy(server.port(), ProxyOptions{.refuse = false, .tls = tls});
    const Probe probe = Get("https://eu.api.kivcloud.com/1.0/vps/", {{"HTTPS_PROXY", proxy.url()}});
    EXPECT_THAT(probe.outcome, StartsWith("error GET \"https://eu.api.kivcloud.com/1.0/vps/\": "))
        << name;
    EXPECT_EQ(proxy.connections(), 1) << name;
    EXPECT_TRUE(proxy.requests().empty()) << name;  // no CONNECT was sent
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LoweredOpenSslConfTest, ServersAboveTheFloorStillWork) {
  TlsServer server(Ok);
  ConnectProxy proxy(server.port(), ProxyOptions{.refuse = false, .tls = TlsOptions{}});
  EXPECT_EQ(Get(server.url() + "/").outcome, "ok 200 6");
  EXPECT_EQ(Get("https://eu.api.kivcloud.com/1.0/vps/", {{"HTTPS_PROXY", proxy.url()}}).outcome,
            "ok 200 6");
}

// About 10 KiB that decode to 4 GiB end in the limit's error, with the process's memory near the
// 64 MiB limit.
TEST(DecompressionBombProcessTest, PeakMemoryStaysNearTheLimit) {
  const std::string bomb = kiv::testing::Gzip(kiv::testing::GzipZeros(std::uint64_t{4} << 30));
  ASSERT_LT(bomb.size(), 16u * 1024);
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
    Reply reply;
    reply.headers = {{"Content-Encoding", "gzip, gzip"}};
    reply.body = bomb;
    x.Send(reply);
  });
  const Probe probe = RunProbe({{"PROBE_MODE", "get"}, {"PROBE_URL", server.url() + "/"}});
  EXPECT_EQ(probe.outcome,
            "error GET \"" + server.url() + "/\": response body larger than 67108864 bytes");
  RecordProperty("peak_rss_kib", std::to_string(probe.peak_rss_kib));
#ifndef KIV_TEST_SANITIZED
  // The body at its limit, the string's last growth and the decoders: well under 4 GiB.
  EXPECT_LT(probe.peak_rss_kib, 256 * 1024);
#endif
}

}  // namespace
