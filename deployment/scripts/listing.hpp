// SPDX-License-Identifier: Apache-2.0
// The listing command's work, apart from its entry point so that it can be run in tests.
#pragma once

#include <cstdio>
#include <string_view>

#include "kiv/kiv.hpp"

namespace kiv::listing {

// Lists the servers of the account at `client`'s endpoint on `out`, one "#N : name" line each,
// or writes the one line "Error: ..." with the error's text quoted. Returns 0 when every line
// was handed to `out`, else the errno of the first write that failed; no line is tried after
// it. What stays in `out`'s buffer is the caller's to flush and check.
int ListServers(Client& client, std::FILE* out);

// Creates the client for `endpoint` from the configuration and lists its servers on `out`.
// Returns what ListServers returns.
int Run(std::string_view endpoint, std::FILE* out);

}  // namespace kiv::listing
