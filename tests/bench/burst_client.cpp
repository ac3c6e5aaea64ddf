// SPDX-License-Identifier: Apache-2.0
// A cold burst of first calls, for whole-process measurements: CALLS threads start together and
// each makes one GET of URL on a fresh client, then keeps its connection idle. Trust comes from
// SSL_CERT_FILE and SSL_CERT_DIR. Two ways of making the calls:
//   kiv         one built-in kiv::HttpClient shared by the threads
//   one-store   bare libcurl, an easy handle per thread, and one certificate store read once and
//               handed to every connection through CURLOPT_SSL_CTX_FUNCTION (no CAINFO, no CAPATH)
// Prints "wall_us cpu_us peak_rss_kib idle_bytes failures": the burst's wall time and the
// process's CPU during it, the process's peak resident memory, and the heap that the burst
// left in use (its idle connections, the one store included) divided by CALLS.
//
//   burst_client MODE CALLS URL
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/http.hpp"
#include "one_store.hpp"

namespace {

long CpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Runs `call(i)` on `calls` threads that start together; returns the wall time in microseconds.
template <class Call>
long Burst(int calls, Call call) {
  std::latch start(calls + 1);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&start, &call, i] {
      start.arrive_and_wait();
      call(i);
    });
  }
  const auto began = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               began)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: %s kiv|one-store CALLS URL\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const int calls = std::atoi(argv[2]);
  const std::string url = argv[3];
  std::atomic<int> failures{0};
  long wall = 0;
  long cpu = 0;
  std::size_t idle = 0;

  if (mode == "kiv") {
    std::shared_ptr<kiv::HttpClient> client = kiv::NewHttpClient();
    const std::size_t heap_before = HeapInUse();
    const long cpu_before = CpuMicros();
    wall = Burst(calls, [&](int) {
      kiv::Result<kiv::HttpRequest> request = kiv::NewHttpRequest("GET", url);
      if (!request) {
        ++failures;
        return;
      }
      kiv::Result<kiv::HttpResponse> response = client->Send(std::move(*request));
      if (!response) {
        std::fprintf(stderr, "%s\n", response.error().message().c_str());
        ++failures;
      } else if (!response->body->ReadAll() || response->status_code != 200) {
        ++failures;
      }
    });
    cpu = CpuMicros() - cpu_before;
    idle = HeapInUse() - heap_before;
  } else if (mode == "one-store") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<CURL*> handles(static_cast<std::size_t>(calls));
    for (CURL*& easy : handles) easy = curl_easy_init();
    const std::size_t heap_before = HeapInUse();
    const long cpu_before = CpuMicros();
    kiv::bench::OneStore store;
    wall = Burst(calls, [&](int i) {
      CURL* easy = handles[static_cast<std::size_t>(i)];
      kiv::bench::SetUpPeer(easy, url, store);
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        ++failures;
      }
    });
    cpu = CpuMicros() - cpu_before;
    idle = HeapInUse() - heap_before;
    for (CURL* easy : handles) curl_easy_cleanup(easy);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  std::printf("%ld %ld %ld %zu %d\n", wall, cpu, PeakRssKib(),
              idle / static_cast<std::size_t>(calls), failures.load());
  return failures.load() == 0 ? 0 : 1;
}
