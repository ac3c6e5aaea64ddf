// SPDX-License-Identifier: Apache-2.0
#include "http_message.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kiv/base/ascii.hpp"

namespace kiv::emulator {
namespace {

// Turns the head of an HTTP/1.x request into a Request, works out how many body bytes follow it,
// and writes a Response out as bytes. ParseRequestHead comes first, on a head without its closing
// blank line; BodyLength then tells the caller how much to read, as no body is read here. Refusals
// are errors whose MessageFault holds the HTTP status to answer with. Headers keep their order and
// repeats, so duplicates can be counted, and their names are compared without regard to ASCII
// case. The functions share no state.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating null of its string, so a null character has to be excluded
  // first.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Field values may hold visible characters, spaces, tabs and obsolete non-ASCII bytes, not
// control characters.
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Error Fault(int status, std::string text) {
  return Error::WithPayload(std::move(text), MessageFault{status});
}

// A status line needs some reason phrase, also for codes without a standard one. The emulator
// keeps its own (RFC 9110's) rather than the client's, as the client's independent peer.
std::string ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

}  // namespace

std::string Lower(std::string_view text) {
  return ToLowerASCII(text);
}

// Returns the first match. A missing header and an empty one both give an empty string;
// CountHeader tells them apart.
std::string FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

int CountHeader(const HeaderList& headers, std::string_view name) {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualFoldASCII(h.first, name);
  }));
}

std::string_view Request::Path() const {
  std::string_view path = target;
  // Without a "?" find gives npos, and substr then keeps the whole target. The view points into
  // the request and must not outlive it.
  return path.substr(0, path.find('?'));
}

bool Request::WantsClose() const {
  // HTTP/1.0 closes whatever its Connection header says, keep-alive included.
  if (version == "HTTP/1.0") return true;
  for (const auto& [key, value] : headers) {
    if (!EqualFoldASCII(key, "Connection")) continue;
    std::string_view rest = value;
    // Connection holds a comma-separated list and may be repeated: "keep-alive, Close" is cut into
    // two items, and the second one matches.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (EqualFoldASCII(TrimSpace(rest.substr(0, comma)), "close")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

Result<Request> ParseRequestHead(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return Fault(431, "request head too large");
  Request request;
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  // A missing first space makes sp2 npos as well, so one test below refuses a line with fewer than
  // two spaces; a third space is refused too.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fault(400, "malformed request line");
  }
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  if (!IsToken(request.method)) return Fault(400, "malformed method");
  if (request.target.empty() ||
      std::any_of(request.target.begin(), request.target.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Refuses spaces, control characters and non-ASCII bytes; such characters have to arrive
        // percent-encoded.
        return b <= 0x20 || b >= 0x7F;
      })) {
    return Fault(400, "malformed request target");
  }
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
    return Fault(505, "unsupported HTTP version");
  }

  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    // No white space before the colon, and no obsolete line folding (RFC 9112, section 5).
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
      return Fault(400, "malformed header line");
    }
    const std::string_view value = TrimSpace(field.substr(colon + 1));
    if (!IsFieldValue(value)) return Fault(400, "malformed header value");
    // Tested before adding, so exactly kMaxHeaders headers are still accepted.
    if (request.headers.size() == kMaxHeaders) return Fault(431, "too many headers");
    request.headers.emplace_back(field.substr(0, colon), value);
  }
  // HTTP/1.1 requires Host; HTTP/1.0 does not, so an old request may lack it or repeat it.
  if (request.version == "HTTP/1.1" && request.HeaderCount("Host") != 1) {
    return Fault(400, "a request must have exactly one Host header");
  }
  return request;
}

// Returns 0 when no Content-Length is given. Repeated headers are accepted if they agree: 5 and 5
// give 5, while 5 and 6 fail with 400.
Result<std::size_t> BodyLength(const Request& request) {
  if (request.HeaderCount("Transfer-Encoding") > 0) {
    return Fault(501, "transfer codings are not supported");
  }
  std::size_t length = 0;
  bool seen = false;
  for (const auto& [key, value] : request.headers) {
    if (!EqualFoldASCII(key, "Content-Length")) continue;
    std::size_t n = 0;
    const char* first = value.data();
    const char* last = value.data() + value.size();
    const auto [end, ec] = std::from_chars(first, last, n);
    // The whole value must be digits, so "5, 5" and "-1" fail with 400. A number too large for
    // size_t gets 413, like one above kMaxBodyBytes.
    if (value.empty() || ec != std::errc() || end != last || value.front() == '+') {
      return Fault(ec == std::errc::result_out_of_range ? 413 : 400, "malformed Content-Length");
    }
    if (seen && n != length) return Fault(400, "conflicting Content-Length headers");
    seen = true;
    length = n;
  }
  if (length > kMaxBodyBytes) return Fault(413, "request body too large");
  return length;
}

std::string SerializeResponse(const Response& response) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonOf(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Connection")) continue;
    out += name + ": " + value + "\r\n";
  }
  // A 204 has no content and says no length (RFC 9110, section 8.6).
  if (response.status != 204) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  if (response.close) out += "Connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

}  // namespace kiv::emulator
