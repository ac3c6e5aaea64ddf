// SPDX-License-Identifier: Apache-2.0
#include "listing.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include "kiv/quote.hpp"

namespace kiv::listing {
namespace {

// Each line goes out in one write, so that lines of concurrent writers never interleave.
// Returns 0, or the errno of the failed write. The error flag is read too: glibc reports a
// failed write of an unbuffered or line-buffered stream as written in full.
int WriteLine(std::FILE* out, const std::string& line) {
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), out) == line.size() && !std::ferror(out)) return 0;
  return errno != 0 ? errno : EIO;
}

int WriteError(std::FILE* out, const Error& error) {
  std::string line = "Error: ";
  line += Quote(error.message());
  line += '\n';
  return WriteLine(out, line);
}

}  // namespace

int ListServers(Client& client, std::FILE* out) {
  std::vector<std::string> servers;
  if (Error e = client.Get("/vps/", &servers)) return WriteError(out, e);
  std::string line;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    char position[32];
    const int length = std::snprintf(position, sizeof position, "#%zu : ", i + 1);
    line.assign(position, static_cast<std::size_t>(length));
    line += servers[i];
    line += '\n';
    // After a failure the rest would be lost too, or leave a listing with a hole in it.
    if (const int failure = WriteLine(out, line)) return failure;
  }
  return 0;
}

int Run(std::string_view endpoint, std::FILE* out) {
  Result<std::unique_ptr<Client>> client = NewEndpointClient(endpoint);
  if (!client) return WriteError(out, client.error());
  return ListServers(**client, out);
}

}  // namespace kiv::listing
