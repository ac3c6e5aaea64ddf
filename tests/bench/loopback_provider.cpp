// SPDX-License-Identifier: Apache-2.0
// A loopback provider for whole-process measurements: an HTTPS server answering the time and
// listing requests, behind a CONNECT proxy. Prints its settings, keeps counters in a file, and
// runs until its standard input closes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "test_pki.hpp"
#include "tls_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STATS_FILE\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // clients may hang up while an answer is written
  const std::string stats_path = argv[1];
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
  kiv::testing::TlsServer server(
      [&](const kiv::testing::ReceivedRequest& r, kiv::testing::ServerExchange& x) {
        if (r.target == "/1.0/auth/time") {
          const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
          x.Send(kiv::testing::Reply::Json(std::to_string(now)));
        } else {
          x.Send(kiv::testing::Reply::Json(
              R"(["vps-1.kiv.example","vps-2.kiv.example","vps-3.kiv.example"])"));
        }
        write_stats();
      });
  server_ref = &server;
  kiv::testing::ConnectProxy proxy(server.port());
  std::cout << "PROXY=" << proxy.url() << "\nCA=" << kiv::testing::TestPKI::Get().ca_file << "\n"
            << std::flush;
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
