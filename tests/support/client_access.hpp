// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

#include "kiv/kiv.hpp"

namespace kiv {

// What the tests and benchmarks need to see or set of a client's internals. One definition for
// every binary, as a class may have only one.
struct ClientAccess {
  static const std::string& endpoint(const Client& c) { return c.endpoint; }
  static bool hasTokenSource(const Client& c) { return c.oauth2TokenSource != nullptr; }
  static void setTimeDelta(Client& c, std::int64_t delta) { c.timeDelta.store(delta); }
};

}  // namespace kiv
