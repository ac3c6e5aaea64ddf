// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/no_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kiv/base/ascii.hpp"

namespace kiv::internal {
namespace {

// Decides whether a host and port are reached without the proxy. The constructor cuts the list
// into words and parses each into an entry for every host, an address range or a name, dropping
// words that do not parse. Bypasses brings the host it is asked about into the same form, an
// address if it reads as one and otherwise a lower-case name without its trailing dot, and returns
// true at the first entry that fits. Both sides use the same port and address helpers, so
// different spellings of one port or address compare equal.
bool IsDigits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leading zeros dropped, so that "0443" and "443" are one port.
std::string CanonicalPort(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // The last digit is kept even when it is zero: "000" becomes "0", not the empty string that an
  // entry takes as every port.
  return std::string(digits);
}

// Bytes are in network order, so a prefix counts from the first byte on. IPv4 fills the first four
// and leaves the rest zero.
struct Address {
  int family = 0;
  std::array<std::uint8_t, 16> bytes{};
  int bits = 0;
};

// An address literal; IPv4 only when `allow_v4` (a bracketed literal is IPv6 alone). inet_pton
// stops at a NUL, which would make "[::\0x]" or "192.0.2.7\0x" the address before it.
std::optional<Address> ParseAddress(std::string_view text, bool allow_v4) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string copy(text);
  Address a;
  if (allow_v4 && inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    a.bits = 32;
    return a;
  }
  if (inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    a.bits = 128;
    return a;
  }
  return std::nullopt;
}

bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Needed for whole-byte lengths: with 128 bits, `whole` is 16 and the read below would be past
  // the array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace

NoProxyList::NoProxyList(std::string_view list) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    // A fresh entry for each word, since Parse may set the port before it refuses the rest.
    Entry entry;
    if (end > start && Parse(list.substr(start, end - start), entry)) {
      entries_.push_back(std::move(entry));
    }
    start = end + 1;
  }
}

// `text` must not be empty, as its first character is read unchecked. `entry` is complete only
// when this returns true.
bool NoProxyList::Parse(std::string_view text, Entry& entry) {
  if (text == "*") {
    entry.kind = Entry::Kind::kEveryHost;
    return true;
  }
  // The port, and whether the rest is an address in brackets.
  std::string_view host = text;
  bool bracketed = false;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    bracketed = true;
    if (after.starts_with(':')) {
      if (!IsDigits(after.substr(1))) return false;
      entry.port = CanonicalPort(after.substr(1));
    } else if (after.starts_with('/')) {
      // "[fe80::]/10": the prefix follows the brackets.
      std::string joined(host);
      joined += after;
      // Parsed again as "fe80::/10", whose two colons keep it out of the NAME:PORT branch.
      return Parse(joined, entry);
    } else if (!after.empty()) {
      return false;
    }
  } else if (const std::size_t colon = host.find(':');
             colon != std::string_view::npos &&
             host.find(':', colon + 1) == std::string_view::npos) {
    // One colon: NAME:PORT or IPV4:PORT. More are an IPv6 address without brackets.
    if (!IsDigits(host.substr(colon + 1))) return false;
    entry.port = CanonicalPort(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;

  // A range: ADDRESS/BITS, its length after the brackets ("[fe80::]/10") if any, never in them.
  if (bracketed && host.find('/') != std::string_view::npos) return false;
  std::optional<int> prefix;
  if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
    const std::string_view bits = host.substr(slash + 1);
    // At most three digits, so stoi can neither throw nor overflow; a value such as 999 is refused
    // below against the address's length.
    if (!IsDigits(bits) || bits.size() > 3) return false;
    prefix = std::stoi(std::string(bits));
    host = host.substr(0, slash);
  }
  if (std::optional<Address> a = ParseAddress(host, !bracketed)) {
    if (prefix && *prefix > a->bits) return false;
    entry.kind = Entry::Kind::kAddress;
    entry.family = a->family;
    entry.address = a->bytes;
    entry.prefix_bits = prefix ? *prefix : a->bits;
    return true;
  }
  // A prefix length or brackets go only with an address, so "example.com/24" is dropped and not
  // kept as a name.
  if (prefix || bracketed) return false;

  std::string name = ToLowerASCII(host);
  if (name.starts_with("*.")) {
    name.erase(0, 2);
  } else if (name.starts_with('.')) {
    name.erase(0, 1);
  }
  if (name.ends_with('.')) name.pop_back();
  // "." and "*." have nothing left by now.
  if (name.empty()) return false;
  entry.kind = Entry::Kind::kName;
  entry.name = std::move(name);
  return true;
}

bool NoProxyList::Bypasses(std::string_view host, std::string_view port) const {
  if (entries_.empty()) return false;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::optional<Address> address =
      ParseAddress(bracketed ? host.substr(1, host.size() - 2) : host, !bracketed);
  std::string name;
  if (!address) {
    name = ToLowerASCII(host);
    if (name.ends_with('.')) name.pop_back();
  }
  const std::string canonical_port = IsDigits(port) ? CanonicalPort(port) : std::string(port);
  for (const Entry& entry : entries_) {
    if (!entry.port.empty() && entry.port != canonical_port) continue;
    switch (entry.kind) {
      case Entry::Kind::kEveryHost:
        return true;
      case Entry::Kind::kAddress:
        if (address && address->family == entry.family &&
            SamePrefix(address->bytes, entry.address, entry.prefix_bits)) {
          return true;
        }
        break;
      case Entry::Kind::kName:
        if (!address && name.size() >= entry.name.size() && name.ends_with(entry.name) &&
            (name.size() == entry.name.size() ||
             name[name.size() - entry.name.size() - 1] == '.')) {
          return true;
        }
        break;
    }
  }
  return false;
}

}  // namespace kiv::internal
