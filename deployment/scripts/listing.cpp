// SPDX-License-Identifier: Apache-2.0
#include "listing.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "kiv/json.hpp"
#include "kiv/quote.hpp"

namespace kiv::listing {
namespace {

// Lines are gathered up to this size, then handed over in one write.
constexpr std::size_t kChunk = 64 * 1024;

int WriteError(const Writer& write, const Error& error) {
  std::string line = "Error: ";
  line += Quote(error.message());
  line += '\n';
  return write(line);
}

// Each line is copied once, into the chunk, which grows only for a line longer than itself.
// After a failure the rest would be lost too, or leave a listing with a hole in it, so nothing
// further is written.
int WriteLines(const Writer& write, const TextList& names) {
  constexpr std::size_t kPositionRoom = 24;  // "#", up to 20 digits, " : "
  std::string chunk(kChunk, '\0');
  std::size_t used = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    const std::size_t room = kPositionRoom + name.size() + 1;
    if (used + room > chunk.size()) {
      if (used > 0) {
        if (const int failure = write({chunk.data(), used})) return failure;
        used = 0;
      }
      if (room > chunk.size()) chunk.resize(room);
    }
    char* out = chunk.data() + used;
    *out++ = '#';
    out = std::to_chars(out, out + 20, i + 1).ptr;
    std::memcpy(out, " : ", 3);
    out += 3;
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = '\n';
    used = static_cast<std::size_t>(out - chunk.data());
  }
  return used == 0 ? 0 : write({chunk.data(), used});
}

}  // namespace

int ListServers(Client& client, const Writer& write) {
  int failure = 0;
  // The names are seen where the answer holds them: no list of copies is made.
  TextListView servers{[&](const TextList& names) {
    failure = WriteLines(write, names);
    return Error();
  }};
  if (Error e = client.Get("/vps/", &servers)) return WriteError(write, e);
  return failure;
}

int Run(std::string_view endpoint, const Writer& write, std::unique_ptr<Client>* keep) {
  Result<std::unique_ptr<Client>> client = NewEndpointClient(endpoint);
  if (!client) return WriteError(write, client.error());
  const int failure = ListServers(**client, write);
  if (keep != nullptr) *keep = std::move(*client);
  return failure;
}

}  // namespace kiv::listing
