// SPDX-License-Identifier: Apache-2.0
// What a client keeps after a burst: BURST calls at once, then one thread calling once a second
// for WAIT_S seconds. Prints the process's descriptors and resident memory before the client,
// just after the burst, and at the end (compare_reuse.sh runs it against nginx).
//
//   burst_calls URL BURST WAIT_S
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kiv/kiv.hpp"

namespace {

int Descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

std::string ResidentMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "?";
}

void Report(const char* when) {
  // The heap in use as malloc counts it over all its arenas: what the client holds, apart from
  // what malloc keeps of what was freed.
  const std::size_t heap = mallinfo2().uordblks;
  std::printf("%-28s descriptors %4d, heap in use %6zu kB, resident %s\n", when, Descriptors(),
              heap / 1024, ResidentMemory().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: burst_calls URL BURST WAIT_S\n");
    return 2;
  }
  const std::string url = argv[1];
  const int burst = std::atoi(argv[2]);
  const int wait_s = std::atoi(argv[3]);
  Report("before the client");
  auto made = kiv::NewClient(url, "", "", "consumer");
  if (!made) return 1;
  kiv::Client& client = **made;
  client.AccessToken = "token";
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  std::latch start(burst);  // every call of the burst starts at once
  for (int i = 0; i < burst; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      failed += client.Get("/burst", nullptr) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  Report("just after the burst");
  for (int s = 0; s < wait_s; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    failed += client.Get("/steady", nullptr) ? 1 : 0;
  }
  Report(("after " + std::to_string(wait_s) + " s, one thread").c_str());
  std::printf("failed calls %d\n", failed.load());
  return 0;
}
