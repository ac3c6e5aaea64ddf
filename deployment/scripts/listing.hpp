// SPDX-License-Identifier: Apache-2.0
// The listing command's work, apart from its entry point so that it can be run in tests.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "kiv/kiv.hpp"
#include "output.hpp"

namespace kiv::listing {

// Delivers text to the output: returns 0 when all of it was written, else an errno value.
using Writer = std::function<int(std::string_view text)>;

// Writes `text` to the descriptor `fd` (see output.hpp).
using programs::WriteAll;

// Lists the servers of the account at `client`'s endpoint, one "#N : name" line each, or the
// one line "Error: ..." with the error's text quoted. The lines are handed to `write` gathered,
// about 64 KiB at a time and always whole lines, so that no line is split between two writes.
// Returns 0 when every line was written, else what the first failed write returned; nothing is
// tried after it.
int ListServers(Client& client, const Writer& write);

// Creates the client for `endpoint` from the configuration and lists its servers. Returns what
// ListServers returns. With `keep`, the client is handed over at the end instead of being torn
// down, for a caller that ends the process without that clean-up.
int Run(std::string_view endpoint, const Writer& write, std::unique_ptr<Client>* keep = nullptr);

}  // namespace kiv::listing
