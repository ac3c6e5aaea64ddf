// SPDX-License-Identifier: Apache-2.0
// Which hosts the built-in client reaches without its proxy: the list of NO_PROXY, no_proxy or
// HttpClientOptions::no_proxy, in the forms that curl, wget, Go and Python accept.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::internal {

// Entries are separated by commas or blanks; letter case does not matter. Each is one of:
//   *                          every host
//   example.com, .example.com  that name and every name under it ("*.example.com" too); a
//                              trailing dot is ignored
//   192.0.2.7, ::1, [::1]      that address, written as a literal in the URL
//   192.0.2.0/24, fe80::/10    every address literal in that range
//   NAME:PORT, [ADDRESS]:PORT  one of the above, for that port only (the URL's, or its scheme's
//                              default)
// Names are compared as written and never resolved, so an address entry does not match a name
// that resolves to it. An entry that fits none of these forms (a port or prefix that is no
// number, a prefix longer than the address) matches nothing.
class NoProxyList {
 public:
  NoProxyList() = default;
  explicit NoProxyList(std::string_view list);

  // `host` as a URL holds it (an IPv6 address in brackets), `port` in decimal.
  bool Bypasses(std::string_view host, std::string_view port) const;

 private:
  struct Entry {
    enum class Kind { kEveryHost, kName, kAddress } kind = Kind::kName;
    std::string name;  // kName: lower case, without leading "." or "*." and trailing "."
    int family = 0;    // kAddress: AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address{};
    int prefix_bits = 0;
    std::string port;  // empty: every port
  };

  static bool Parse(std::string_view text, Entry& entry);

  std::vector<Entry> entries_;
};

}  // namespace kiv::internal
