// SPDX-License-Identifier: Apache-2.0
// One client, sixteen threads and tens of thousands of signed calls against a loopback server
// that checks every signature; every answer is checked too. Bounded in count and in time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "kiv/internal/auth.hpp"
#include "kiv/kiv.hpp"
#include "tls_server.hpp"

namespace {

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

}  // namespace
