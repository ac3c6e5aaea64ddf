// SPDX-License-Identifier: Apache-2.0
// Creates a server with a POST and a typed answer, under a retry policy and a deadline, through the
// service of inventory.hpp; then lists the servers again.
//
//   create_server NAME [ENDPOINT]
//
// Exit status: 0 on success, 1 when the client cannot be made or a call fails, 2 without NAME.
#include <chrono>
#include <cstdio>
#include <kiv/kiv.hpp>
#include <string>

#include "inventory.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: create_server NAME [ENDPOINT]\n");
    return 2;
  }
  // Credentials come from KIV_* variables and the kiv.conf files.
  auto client = kiv::NewEndpointClient(argc > 2 ? argv[2] : "");
  if (!client) {
    std::fprintf(stderr, "cannot make the client: %s\n", client.error().message().c_str());
    return 1;
  }
  inventory::Inventory servers(**client);
  kiv::Result<inventory::Created> created = servers.Create(argv[1], std::chrono::seconds(20));
  if (!created) {
    const kiv::Error& e = created.error();
    if (const kiv::APIError* api = e.As<kiv::APIError>(); api && api->Code == 409) {
      std::fprintf(stderr, "a server named %s exists already\n", argv[1]);
    } else if (e.Is(kiv::ErrDeadlineExceeded())) {
      std::fprintf(stderr, "no answer within 20 seconds; the server may have been created\n");
    } else {
      std::fprintf(stderr, "cannot create the server: %s\n", e.message().c_str());
    }
    return 1;
  }
  std::printf("created %s (%s)\n", created->name.c_str(), created->state.c_str());
  kiv::Result<std::vector<std::string>> names = servers.Names();
  if (!names) {
    std::fprintf(stderr, "cannot list the servers: %s\n", names.error().message().c_str());
    return 1;
  }
  for (const std::string& name : *names) std::printf("- %s\n", name.c_str());
  return 0;
}
