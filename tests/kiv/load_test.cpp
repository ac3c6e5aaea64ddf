// SPDX-License-Identifier: Apache-2.0
// One client, sixteen threads and tens of thousands of signed calls against a loopback server
// that checks every signature; every answer is checked too. Bounded in count and in time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "case_name.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/kiv.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ConnectProxy;
using kiv::testing::PrintTo;
using kiv::testing::ProxyOptions;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;

// Drives one client from sixteen threads against an in-process server that recomputes each
// request's signature, and counts the mistakes in atomics that the test thread reads after joining
// the workers. Each call asks for its own path and expects that path back as the only element of a
// list, so an answer delivered to the wrong thread shows up as a mismatch. The number of calls
// comes from the environment or the fallback; text that atoi reads as 0 makes no calls at all.
int CallsFromEnvironment(int fallback) {
  const char* value = std::getenv("KIV_TEST_LOAD_CALLS");
  return value ? std::atoi(value) : fallback;
}

TEST(LoadTest, SixteenThreadsShareOneSignedClient) {
  constexpr int kThreads = 16;
  const int calls = CallsFromEnvironment(20000);
  const auto time_limit = std::chrono::seconds(240);

  std::atomic<int> bad_signatures{0};
  TlsServer server([&](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/1.0/auth/time") {
      x.Send(Reply::Json(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count())));
      return;
    }
    const std::string expected =
        kiv::internal::Signature("secret", "consumer", r.method,
                                 "https://127.0.0.1:" + r.Header("Host").substr(10) + r.target,
                                 r.body, std::stoll(r.Header("X-Kiv-Timestamp")));
    if (r.Header("X-Kiv-Signature") != expected) {
      ++bad_signatures;
      x.Send(Reply::Json(R"({"message":"bad signature"})", 403));
      return;
    }
    // Dropping the 4 characters of "/1.0" turns "/1.0/vps/7" into the answer ["/vps/7"].
    x.Send(Reply::Json("[\"" + r.target.substr(4) + "\"]"));
  });
  auto made = kiv::NewClient(server.url() + "/1.0", "key", "secret", "consumer");
  ASSERT_TRUE(made.ok()) << made.error().message();
  kiv::Client& client = **made;

  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads stride through the indexes: thread 3 takes 3, 19, 35 and so on, so each index is
      // called once without a shared counter.
      for (int i = t; i < calls; i += kThreads) {
        // Leaving here skips the increment of done, which is how a timeout becomes a failed count
        // below.
        if (std::chrono::steady_clock::now() - start > time_limit) return;
        const std::string path = "/vps/" + std::to_string(i);
        std::vector<std::string> names;
        if (kiv::Error e = client.Get(path, &names); e || names != std::vector<std::string>{path}) {
          ++wrong;
        }
        ++done;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), calls) << "stopped by the time limit";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(bad_signatures.load(), 0);
  EXPECT_LE(server.connections(), kThreads);
}

// Sixteen threads share one client whose tunnel through a proxy is cut at one piece of data in
// twenty, before or after the proxy passed it on. Every POST carries a body of its own, so the
// server can tell a request sent twice. A call either succeeds, and then its body arrived exactly
// once, or fails: with ErrConnect() only when nothing of it arrived, else with ErrNoResponse().
struct FaultyNetworkCase {
  const char* name;
  bool retry;
};

class FaultyNetworkTest : public ::testing::TestWithParam<FaultyNetworkCase> {};

TEST_P(FaultyNetworkTest, NoPostArrivesTwice) {
  constexpr int kThreads = 16;
  const int calls = CallsFromEnvironment(20000) / 5;
  std::mutex mu;
  std::map<std::string, int> arrived;  // bodies the server read, and how often
  TlsServer server([&](const ReceivedRequest& r, ServerExchange& x) {
    {
      std::lock_guard lock(mu);
      ++arrived[r.body];
    }
    x.Send(Reply::Json("{}"));
  });
  ConnectProxy proxy(server.port(),
                     ProxyOptions{.refuse = false, .tls = std::nullopt, .cut_one_in = 20});
  // A name, not a loopback address, so that the proxy is used; the proxy goes to the server.
  auto made =
      kiv::NewClient("https://eu.api.kivcloud.com:" + std::to_string(server.port()) + "/1.0", "",
                     "", "consumer", kiv::HttpClientOptions{.proxy = proxy.url()});
  ASSERT_TRUE(made.ok()) << made.error().message();
  kiv::Client& client = **made;
  if (GetParam().retry) {
    client.Retry = kiv::RetryPolicy{.MaxAttempts = 3, .InitialBackoff = {}, .MaxBackoff = {}};
  }

  enum Kind { kOk, kConnect, kNoResponse, kOther };
  std::vector<Kind> outcomes(static_cast<std::size_t>(calls), kOther);
  std::vector<std::string> texts(static_cast<std::size_t>(calls));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < calls; i += kThreads) {
        const kiv::Error e = client.CallAPI("POST", "/vps/", kiv::JSON{{"call", i}}, nullptr, true);
        const auto at = static_cast<std::size_t>(i);
        outcomes[at] = !e                           ? kOk
                       : e.Is(kiv::ErrConnect())    ? kConnect
                       : e.Is(kiv::ErrNoResponse()) ? kNoResponse
                                                    : kOther;
        if (e) texts[at] = e.message();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<Kind, int> counts;
  std::lock_guard lock(mu);
  for (int i = 0; i < calls; ++i) {
    const auto at = static_cast<std::size_t>(i);
    ++counts[outcomes[at]];
    const auto found = arrived.find(kiv::JSON{{"call", i}}.dump());
    const int times = found == arrived.end() ? 0 : found->second;
    EXPECT_LE(times, 1) << "call " << i << " arrived " << times << " times";
    if (outcomes[at] == kOk) {
      EXPECT_EQ(times, 1) << "call " << i << " succeeded unseen";
    } else if (outcomes[at] == kConnect) {
      EXPECT_EQ(times, 0) << "call " << i << ": " << texts[at];
    }
    EXPECT_NE(outcomes[at], kOther) << "call " << i << ": " << texts[at];
  }
  EXPECT_GT(proxy.cuts(), 0);
  std::cout << calls << " POSTs, " << proxy.cuts() << " tunnels cut, " << arrived.size()
            << " bodies arrived; succeeded " << counts[kOk] << ", ErrConnect " << counts[kConnect]
            << ", ErrNoResponse " << counts[kNoResponse] << ", other " << counts[kOther] << "\n";
}

INSTANTIATE_TEST_SUITE_P(Policies, FaultyNetworkTest,
                         ::testing::Values(FaultyNetworkCase{"no retry", false},
                                           FaultyNetworkCase{"retry", true}),
                         kiv::testing::ByCaseName());

}  // namespace
