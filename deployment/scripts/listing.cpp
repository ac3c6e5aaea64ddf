// SPDX-License-Identifier: Apache-2.0
#include "listing.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <span>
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

// A chunk grows beyond its size only by a line longer than it. After a failure the rest would
// be lost too, or leave a listing with a hole in it, so nothing further is written.
int WriteLines(const Writer& write, std::span<const std::string_view> names) {
  std::string chunk;
  chunk.reserve(kChunk);
  for (std::size_t i = 0; i < names.size(); ++i) {
    char position[24] = "#";
    const auto written = std::to_chars(position + 1, position + sizeof position, i + 1);
    chunk.append(position, written.ptr);
    chunk += " : ";
    chunk += names[i];
    chunk += '\n';
    if (chunk.size() >= kChunk) {
      if (const int failure = write(chunk)) return failure;
      chunk.clear();
    }
  }
  return chunk.empty() ? 0 : write(chunk);
}

}  // namespace

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != 0 ? errno : EIO;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int ListServers(Client& client, const Writer& write) {
  int failure = 0;
  // The names are seen where the answer holds them: no list of copies is made.
  TextListView servers{[&](std::span<const std::string_view> names) {
    failure = WriteLines(write, names);
    return Error();
  }};
  if (Error e = client.Get("/vps/", &servers)) return WriteError(write, e);
  return failure;
}

int Run(std::string_view endpoint, const Writer& write) {
  Result<std::unique_ptr<Client>> client = NewEndpointClient(endpoint);
  if (!client) return WriteError(write, client.error());
  return ListServers(**client, write);
}

}  // namespace kiv::listing
