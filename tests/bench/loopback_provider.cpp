// SPDX-License-Identifier: Apache-2.0
// A loopback provider for whole-process measurements: an HTTPS server answering the time and
// listing requests, behind a CONNECT proxy. The listing holds NAMES generated names
// (vps-1.kiv.example, ...; 3 by default), sent with Content-Length. Prints its settings and the
// listing's body size, keeps counters in a file, and runs until its standard input closes. With
// --delay, each answer waits that many milliseconds first (its connection's thread only).
//
//   loopback_provider [--names NAMES] [--delay MS] STATS_FILE
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

std::string Listing(long names) {
  std::string body = "[";
  body.reserve(static_cast<std::size_t>(names) * 25 + 2);
  for (long i = 1; i <= names; ++i) {
    if (i > 1) body += ',';
    body += "\"vps-" + std::to_string(i) + ".kiv.example\"";
  }
  body += ']';
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  long names = 3;
  long delay_ms = 0;
  const char* program = argv[0];
  while (argc >= 4 &&
         (std::string_view(argv[1]) == "--names" || std::string_view(argv[1]) == "--delay")) {
    char* end = nullptr;
    const long value = std::strtol(argv[2], &end, 10);
    const bool valid = *end == '\0' && value >= 0 && value <= 100'000'000;
    (std::string_view(argv[1]) == "--names" ? names : delay_ms) = valid ? value : -1;
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || names < 0 || delay_ms < 0) {
    std::fprintf(stderr, "usage: %s [--names NAMES] [--delay MS] STATS_FILE\n", program);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // clients may hang up while an answer is written
  const std::string stats_path = argv[1];
  const std::string body = Listing(names);
  // Built once: the server's own copying stays out of every measured run.
  const std::string listing =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::mutex mu;
  int requests = 0;
  kiv::testing::TlsServer* server_ref = nullptr;
  auto write_stats = [&] {
    std::lock_guard lock(mu);
    ++requests;
    const std::string tmp = stats_path + ".tmp";
    std::ofstream(tmp) << "connections " << server_ref->connections() << "\nrequests " << requests
                       << "\n";
    std::rename(tmp.c_str(), stats_path.c_str());
  };
  // Counted before the answer goes out, so that a client that has its answer finds it counted.
  kiv::testing::TlsServer server(
      [&](const kiv::testing::ReceivedRequest& r, kiv::testing::ServerExchange& x) {
        write_stats();
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (r.target == "/1.0/auth/time") {
          const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
          x.Send(kiv::testing::Reply::Json(std::to_string(now)));
        } else {
          x.SendRaw(listing);
        }
      });
  server_ref = &server;
  kiv::testing::ConnectProxy proxy(server.port());
  std::cout << "PROXY=" << proxy.url() << "\nCA=" << kiv::testing::TestPKI::Get().ca_file
            << "\nBODY=" << body.size() << "\nSERVER=" << server.url() << "\n"
            << std::flush;
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
