// SPDX-License-Identifier: Apache-2.0
// Asynchronous calls on one client, without a thread per call: one with a future, then many at
// once with callbacks under one deadline.
//
//   async_calls [CALLS]   (default: 24 calls at once)
//
// Exit status: 0 when every call listed the servers, 1 otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <kiv/kiv.hpp>
#include <mutex>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 24;
  auto made = kiv::NewEndpointClient("");
  if (!made) {
    std::fprintf(stderr, "cannot make the client: %s\n", made.error().message().c_str());
    return 1;
  }
  kiv::Client& client = **made;
  client.Retry = kiv::RetryPolicy{};  // a 503 or a lost answer of these GETs is tried again

  // The future form: get() waits for the answer, decoded into the type asked for.
  kiv::Result<std::vector<std::string>> first =
      client.GetAsync<std::vector<std::string>>("/vps/").get();
  if (!first) {
    std::fprintf(stderr, "cannot list the servers: %s\n", first.error().message().c_str());
    return 1;
  }

  // The callback form: every call starts at once, and each callback runs on a thread of the
  // client's when its call ends, so what they share is guarded.
  auto [ctx, cancel] =
      kiv::Context::WithTimeout(kiv::Context::Background(), std::chrono::seconds(30));
  std::mutex mu;
  std::condition_variable all_done;
  int left = calls;
  int listed = 0;
  for (int i = 0; i < calls; ++i) {
    client.CallAPIAsync<std::vector<std::string>>(
        ctx, "GET", "/vps/", nullptr, true, [&](kiv::Result<std::vector<std::string>> names) {
          std::lock_guard lock(mu);
          if (names && *names == *first) {
            ++listed;
          } else if (!names) {
            std::fprintf(stderr, "a call failed: %s\n", names.error().message().c_str());
          }
          if (--left == 0) all_done.notify_one();
        });
  }
  {
    std::unique_lock lock(mu);
    all_done.wait(lock, [&] { return left == 0; });
  }
  cancel();
  std::printf("%d of %d asynchronous calls listed %zu servers\n", listed, calls, first->size());
  return listed == calls ? 0 : 1;
}
