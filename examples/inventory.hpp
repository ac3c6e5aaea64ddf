// SPDX-License-Identifier: Apache-2.0
// A small service over the kiv client, as a team would write one: it names its calls, types their
// answers, retries and bounds them, and is unit-tested with kiv's fake HTTP client
// (inventory_test.cpp) and used against the provider, or its emulator, by create_server.cpp.
#pragma once

#include <chrono>
#include <kiv/kiv.hpp>
#include <string>
#include <utility>
#include <vector>

namespace inventory {

// The answer to the creation of a server: {"name": "web-3", "state": "installing"}.
struct Created {
  std::string name;
  std::string state;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Created, name, state)

class Inventory {
 public:
  // Uses `client`, which must outlive the service, and gives its calls a retry policy: up to 3
  // attempts, waits from 200 ms. GET is tried again after a 429, 502, 503 or 504 answer or a lost
  // answer; POST only when its request never reached the server, since a POST that arrived may
  // have created the server already.
  explicit Inventory(kiv::Client& client) : client_(client) {
    kiv::RetryPolicy retry;
    retry.MaxAttempts = 3;
    retry.InitialBackoff = std::chrono::milliseconds(200);
    client_.Retry = retry;
  }

  // The names of the account's servers.
  kiv::Result<std::vector<std::string>> Names() {
    std::vector<std::string> names;
    if (kiv::Error e = client_.Get("/vps/", &names)) return e;
    return names;
  }

  // Creates a server named `name`; its attempts and their waits end within `within`. (A signed
  // client's first call measures the clock offset before that time starts.)
  kiv::Result<Created> Create(const std::string& name, std::chrono::seconds within) {
    auto [ctx, cancel] = kiv::Context::WithTimeout(kiv::Context::Background(), within);
    Created created;
    kiv::Error e = client_.PostWithContext(ctx, "/vps/", kiv::JSON{{"name", name}}, &created);
    cancel();
    if (e) return e;
    return created;
  }

 private:
  kiv::Client& client_;
};

}  // namespace inventory
