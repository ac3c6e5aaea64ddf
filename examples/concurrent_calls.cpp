// SPDX-License-Identifier: Apache-2.0
// One client shared by several threads, each making calls of its own: the calls run at the same
// time, a signed client measures its clock offset once (first calls that race may each ask), and
// an OAuth 2.0 client fetches its token once while the other threads wait for it. To make many
// calls at once without a thread for each, see async_calls.cpp.
//
//   concurrent_calls [THREADS [CALLS]]   (default: 4 threads of 5 calls each)
//
// Exit status: 0 when every call listed the servers, 1 otherwise.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <kiv/kiv.hpp>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 5;
  auto made = kiv::NewEndpointClient("");
  if (!made) {
    std::fprintf(stderr, "cannot make the client: %s\n", made.error().message().c_str());
    return 1;
  }
  // Fields are set before the threads start: they may be changed between calls, not during them.
  kiv::Client& client = **made;
  client.UserAgent = "concurrent_calls/1.0";

  std::atomic<int> listed{0};
  std::atomic<std::size_t> servers_seen{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        std::vector<std::string> servers;  // each call its own destination
        if (kiv::Error e = client.Get("/vps/", &servers)) {
          std::fprintf(stderr, "a call failed: %s\n", e.message().c_str());
          continue;
        }
        ++listed;
        servers_seen = servers.size();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::printf("%d of %d calls from %d threads listed %zu servers\n", listed.load(), threads * calls,
              threads, servers_seen.load());
  return listed == threads * calls ? 0 : 1;
}
