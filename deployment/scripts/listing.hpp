// The listing command's work, apart from its entry point so that it can be run in tests.
#pragma once

#include <cstdio>
#include <string_view>

#include "kiv/kiv.hpp"

namespace kiv::listing {

// Lists the servers of the account at `client`'s endpoint on `out`, one "#N : name" line each,
// or writes the one line "Error: ..." with the error's text quoted.
void ListServers(Client& client, std::FILE* out);

// Creates the client for `endpoint` from the configuration and lists its servers on `out`.
void Run(std::string_view endpoint, std::FILE* out);

}  // namespace kiv::listing
