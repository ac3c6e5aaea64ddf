#include "listing.hpp"

#include <string>
#include <vector>

#include "kiv/quote.hpp"

namespace kiv::listing {
namespace {

// Each line goes out in one write, so that lines of concurrent writers never interleave.
void WriteLine(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
}

void WriteError(std::FILE* out, const Error& error) {
  std::string line = "Error: ";
  line += Quote(error.message());
  line += '\n';
  WriteLine(out, line);
}

}  // namespace

void ListServers(Client& client, std::FILE* out) {
  std::vector<std::string> servers;
  if (Error e = client.Get("/vps/", &servers)) {
    WriteError(out, e);
    return;
  }
  std::string line;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    char position[32];
    const int length = std::snprintf(position, sizeof position, "#%zu : ", i + 1);
    line.assign(position, static_cast<std::size_t>(length));
    line += servers[i];
    line += '\n';
    WriteLine(out, line);
  }
}

void Run(std::string_view endpoint, std::FILE* out) {
  Result<std::unique_ptr<Client>> client = NewEndpointClient(endpoint);
  if (!client) {
    WriteError(out, client.error());
    return;
  }
  ListServers(**client, out);
}

}  // namespace kiv::listing
