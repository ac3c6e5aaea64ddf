// SPDX-License-Identifier: Apache-2.0
// HTTP/1.1 messages as the emulator reads and writes them, with bounds on every input: parsing
// never trusts a length or a count that the peer sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/error.hpp"

namespace kiv::emulator {

// Bounds of what the emulator reads from a peer.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxHeaders = 100;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (compared without regard to ASCII case, as kiv::EqualFoldASCII
// does), or the empty text.
std::string FindHeader(const HeaderList& headers, std::string_view name);
int CountHeader(const HeaderList& headers, std::string_view name);
// `text` with the ASCII capitals in lower case.
std::string Lower(std::string_view text);

// A request as received: method, target and headers exactly as sent.
struct Request {
  std::string method;
  std::string target;   // such as "/1.0/vps/?x=1"
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  HeaderList headers;
  std::string body;

  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
  int HeaderCount(std::string_view name) const { return CountHeader(headers, name); }
  // The target without its query.
  std::string_view Path() const;
  // Whether the connection ends after the answer (HTTP/1.0, or "Connection: close").
  bool WantsClose() const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool close = false;  // close the connection after this answer
  // Send nothing at all: the connection stays silent until the client closes it, the idle time
  // passes or the emulator stops, and then closes. For clients' tests of an answer that never
  // comes.
  bool stall = false;
};

// Why a message was refused: the status to answer with.
struct MessageFault {
  int status = 400;
};

// Parses a request head: the request line and the header lines, without the blank line that ends
// them. Errors carry a MessageFault.
Result<Request> ParseRequestHead(std::string_view head);

// The number of body bytes that follow the head: Content-Length, checked. Transfer codings are
// refused (no client of this API sends them).
Result<std::size_t> BodyLength(const Request& request);

// "HTTP/1.1 200 OK\r\n...": the answer with Content-Length and, if asked, "Connection: close".
std::string SerializeResponse(const Response& response);

}  // namespace kiv::emulator
