// SPDX-License-Identifier: Apache-2.0
// The trusted authorities of a built-in client: read once, at its first request, and shared by
// every connection after it (its token requests' too), whatever happens to the files meanwhile; a
// new client reads them again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/transport/trust_store.hpp"
#include "kiv/kiv.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ConnectProxy;
using kiv::testing::PrintTo;
using kiv::testing::ReadFile;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TempDir;
using kiv::testing::TestPKI;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Every answer ends its connection, so that each call connects and verifies anew.
void OkThenClose(const ReceivedRequest&, ServerExchange& x) {
  Reply reply = Reply::Json("[]");
  reply.headers.emplace_back("Connection", "close");
  x.Send(reply);
  x.Close();
}

kiv::Error Call(kiv::HttpClient& client, const std::string& url) {
  kiv::Result<kiv::HttpRequest> request = kiv::NewHttpRequest("GET", url);
  if (!request) return request.error();
  kiv::Result<kiv::HttpResponse> response = client.Send(std::move(*request));
  if (!response) return response.error();
  kiv::Result<std::string> body = response->body->ReadAll();
  return body ? kiv::Error() : body.error();
}

// The name under which the test CA sits in its hashed folder.
std::string HashedName() {
  for (const auto& entry : std::filesystem::directory_iterator(TestPKI::Get().ca_dir)) {
    return entry.path().filename().string();
  }
  return "";
}

// A place for the trusted authority that a test may replace, and how a client is told of it.
struct Source {
  const char* name;
  bool folder;      // a hashed folder, else a bundle
  bool in_options;  // HttpClientOptions, else SSL_CERT_FILE / SSL_CERT_DIR
};

class TrustSourceTest : public ::testing::TestWithParam<Source> {
 protected:
  TrustSourceTest() {
    const Source& s = GetParam();
    relative_ = s.folder ? "certs/" + HashedName() : "bundle.pem";
    Replace(ReadFile(TestPKI::Get().ca_file));
    const std::string where = dir_.File(s.folder ? "certs" : relative_);
    if (s.in_options) {
      // The environment names no authority the server's chain could use.
      env_.Set("SSL_CERT_FILE", TestPKI::Get().unknown_ca.cert_file).Unset("SSL_CERT_DIR");
      options_.ca_file = s.folder ? "" : where;
      if (s.folder) options_.ca_dir = where;
    } else if (s.folder) {
      env_.Unset("SSL_CERT_FILE").Set("SSL_CERT_DIR", where);
    } else {
      env_.Set("SSL_CERT_FILE", where).Set("SSL_CERT_DIR", empty_.path().string());
    }
  }

  // As a package manager replaces a file: the new one renamed over the old.
  void Replace(const std::string& contents) {
    std::filesystem::rename(dir_.Write(relative_ + ".next", contents), dir_.File(relative_));
  }

  TempDir dir_;
  TempDir empty_;
  std::string relative_;  // the file's name in dir_
  kiv::testing::ScopedEnv env_;
  kiv::HttpClientOptions options_;
};

TEST_P(TrustSourceTest, IsReadOnceByEachClient) {
  TlsServer server(OkThenClose);
  auto client = kiv::NewHttpClient(options_);
  ASSERT_TRUE(Call(*client, server.url() + "/").ok());

  // Neither a file that no longer parses nor a distrusted authority in its place reaches the
  // client's later connections: nothing reads the files again for them.
  Replace("not a certificate\n");
  kiv::Error e = Call(*client, server.url() + "/");
  EXPECT_TRUE(e.ok()) << e.message();
  Replace(ReadFile(TestPKI::Get().unknown_ca.cert_file));
  e = Call(*client, server.url() + "/");
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(server.connections(), 3);

  // A new client reads what the files say now.
  auto renewed = kiv::NewHttpClient(options_);
  EXPECT_FALSE(Call(*renewed, server.url() + "/").ok());
  EXPECT_EQ(server.requests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Sources, TrustSourceTest,
                         ::testing::Values(Source{"SSL_CERT_FILE", false, false},
                                           Source{"SSL_CERT_DIR", true, false},
                                           Source{"ca_file", false, true},
                                           Source{"ca_dir", true, true}),
                         kiv::testing::ByCaseName());

TEST(TrustTest, BundleThatCannotBeReadFailsEachCallUntilItCan) {
  TlsServer server(OkThenClose);
  TempDir dir;
  const std::string bundle = dir.File("late.pem");
  auto client = kiv::NewHttpClient({.ca_file = bundle, .ca_dir = ""});
  for (const char* contents : {"", "not a certificate\n"}) {
    if (*contents != '\0') dir.Write("late.pem", contents);
    const kiv::Error e = Call(*client, server.url() + "/");
    EXPECT_THAT(e.message(), HasSubstr("error setting certificate file: " + bundle));
  }
  EXPECT_TRUE(server.requests().empty());
  dir.Write("late.pem", ReadFile(TestPKI::Get().ca_file));
  const kiv::Error e = Call(*client, server.url() + "/");
  EXPECT_TRUE(e.ok()) << e.message();
}

// The token requests' own client verifies against the store that the API client read.
TEST(TrustTest, TokenRequestsShareTheClientsTrust) {
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    x.Send(Reply::Json(r.target == "/auth/oauth2/token" ? R"({"access_token":"tok"})" : "[]"));
  });
  ConnectProxy proxy(server.port());
  TempDir dir;
  const std::string bundle = dir.Write("bundle.pem", ReadFile(TestPKI::Get().ca_file));
  kiv::testing::ScopedEnv env;
  env.Set("KIV_CLIENT_ID", "id")
      .Set("KIV_CLIENT_SECRET", "secret")
      .Set("HTTPS_PROXY", proxy.url())
      .Set("SSL_CERT_FILE", bundle)
      .Unset("SSL_CERT_DIR");
  auto client = kiv::NewEndpointClient("kiv-eu");
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE((*client)->GetUnAuth("/vps/", nullptr).ok());

  dir.Write("bundle.pem", ReadFile(TestPKI::Get().unknown_ca.cert_file));
  const kiv::Error e = (*client)->Get("/vps/", nullptr);
  EXPECT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[1].target, "/auth/oauth2/token");
}

// First calls that start together share the store while its folder is still being searched.
TEST(TrustTest, ConcurrentFirstCallsShareOneStore) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
    std::this_thread::sleep_for(20ms);  // keeps the calls' connections open together
    x.Send(Reply::Json("[]"));
  });
  kiv::testing::ScopedEnv env;
  env.Unset("SSL_CERT_FILE").Set("SSL_CERT_DIR", TestPKI::Get().ca_dir);
  auto client = kiv::NewHttpClient();
  constexpr int kCalls = 16;
  std::latch start(kCalls);
  std::vector<kiv::Error> errors(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      errors[i] = Call(*client, server.url() + "/");
    });
  }
  for (auto& t : threads) t.join();
  for (const kiv::Error& e : errors) EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kCalls));
}

// Handshakes that start together on a store nobody has verified against yet only read its
// authorities, whether from the bundle or found in a folder by the first of them: verification's
// first use of a certificate must not write to the shared one (under ThreadSanitizer, a write
// shows as a race). Each round is a fresh store, each thread its own leaf.
class FirstVerificationsTest : public ::testing::TestWithParam<bool /*folder*/> {};

TEST_P(FirstVerificationsTest, OfAFreshStoreOnlyReadItsAuthorities) {
  constexpr int kRounds = 50;
  constexpr int kThreads = 8;
  const bool folder = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    const kiv::internal::TrustStore trust(folder ? "" : TestPKI::Get().ca_file,
                                          folder ? TestPKI::Get().ca_dir : "");
    X509_STORE* store = trust.Get();
    ASSERT_NE(store, nullptr);
    std::latch start(kThreads);
    std::vector<int> verified(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        std::FILE* file = std::fopen(TestPKI::Get().server.cert_file.c_str(), "r");
        X509* leaf = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
        if (file) std::fclose(file);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        start.arrive_and_wait();
        if (leaf && ctx && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1) {
          verified[i] = X509_verify_cert(ctx);
        }
        X509_STORE_CTX_free(ctx);
        X509_free(leaf);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_THAT(verified, ::testing::Each(1)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, FirstVerificationsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Folder" : "Bundle"; });

}  // namespace
