// SPDX-License-Identifier: Apache-2.0
// Asynchronous calls on one client: the names of the servers with a future, then each server's
// details at once with callbacks under one deadline, without a thread per call.
//
//   async_calls [ENDPOINT]
//
// Exit status: 0 when every call succeeded, 1 otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <kiv/kiv.hpp>
#include <mutex>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  auto made = kiv::NewEndpointClient(argc > 1 ? argv[1] : "");
  if (!made) {
    std::fprintf(stderr, "cannot make the client: %s\n", made.error().message().c_str());
    return 1;
  }
  kiv::Client& client = **made;
  client.Retry = kiv::RetryPolicy{};  // 503s and lost answers of these GETs are tried again

  // The future form: get() waits for the answer, decoded into the type asked for.
  kiv::Result<std::vector<std::string>> names =
      client.GetAsync<std::vector<std::string>>("/vps/").get();
  if (!names) {
    std::fprintf(stderr, "cannot list the servers: %s\n", names.error().message().c_str());
    return 1;
  }

  // The callback form: every call starts at once; the callbacks run on the client's threads, so
  // what they share is guarded.
  auto [ctx, cancel] =
      kiv::Context::WithTimeout(kiv::Context::Background(), std::chrono::seconds(30));
  std::mutex mu;
  std::condition_variable all_done;
  std::size_t left = names->size();
  int failed = 0;
  for (const std::string& name : *names) {
    client.CallAPIAsync<kiv::JSON>(
        ctx, "GET", "/vps/" + name, nullptr, true, [&, name](kiv::Result<kiv::JSON> details) {
          std::lock_guard lock(mu);
          if (details) {
            std::printf("%s: %s\n", name.c_str(), details->value("state", "?").c_str());
          } else {
            std::printf("%s: %s\n", name.c_str(), details.error().message().c_str());
            ++failed;
          }
          if (--left == 0) all_done.notify_one();
        });
  }
  std::unique_lock lock(mu);
  all_done.wait(lock, [&] { return left == 0; });
  cancel();
  return failed == 0 ? 0 : 1;
}
