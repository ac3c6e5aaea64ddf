// SPDX-License-Identifier: Apache-2.0
// Calls spaced in time on one client against a server of one's own (compare_reuse.sh starts
// nginx with a short keepalive_timeout): how many fail, and how. Each call has a path of its own
// ("/r/TAG/N"), so that the server's access log tells which calls it received.
//
//   reuse_calls URL METHOD THREADS CALLS_PER_THREAD SPACING_MS RETRY TAG
//
// Prints one line: "calls N failed F connect C no_response R other O", then the path of every
// failed call, one per line, after "failed:". SSL_CERT_FILE names the server's CA.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/kiv.hpp"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: reuse_calls URL METHOD THREADS CALLS SPACING_MS RETRY TAG\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string method = argv[2];
  const int threads = std::atoi(argv[3]);
  const int calls = std::atoi(argv[4]);
  const auto spacing = std::chrono::milliseconds(std::atoi(argv[5]));
  const bool retry = std::atoi(argv[6]) != 0;
  const std::string tag = argv[7];

  auto made = kiv::NewClient(url, "", "", "consumer");
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  kiv::Client& client = **made;
  client.AccessToken = "token";
  if (retry) {
    client.Retry = kiv::RetryPolicy{.MaxAttempts = 3,
                                    .InitialBackoff = std::chrono::milliseconds(10),
                                    .MaxBackoff = std::chrono::milliseconds(50)};
  }
  std::atomic<int> failed{0}, connect{0}, no_response{0}, other{0};
  std::mutex mu;
  std::vector<std::string> failed_paths;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const std::string path = "/r/" + tag + "/" + std::to_string(t * calls + i);
        const std::optional<std::string> body =
            method == "GET" ? std::nullopt : std::optional<std::string>("{\"n\":1}");
        kiv::Result<kiv::CallResponse> answer =
            client.Exchange(kiv::Context::Background(), method, path, body, true);
        kiv::Error e = answer ? client.UnmarshalResponse(*answer, nullptr) : answer.error();
        if (e) {
          ++failed;
          if (e.Is(kiv::ErrConnect())) {
            ++connect;
          } else if (e.Is(kiv::ErrNoResponse())) {
            ++no_response;
          } else {
            ++other;
          }
          if (failed.load() <= 3) std::fprintf(stderr, "%s\n", e.message().c_str());
          std::lock_guard lock(mu);
          failed_paths.push_back(path);
        }
        std::this_thread::sleep_for(spacing);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::printf("calls %d failed %d connect %d no_response %d other %d\nfailed:\n", threads * calls,
              failed.load(), connect.load(), no_response.load(), other.load());
  for (const auto& path : failed_paths) std::printf("%s\n", path.c_str());
  return 0;
}
