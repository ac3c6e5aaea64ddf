// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace kiv::testing {

// Values that, in a header, would end the line early and pass their rest for a header of its
// own (CR, LF), or cut the line (NUL).
struct BreakingValue {
  const char* name;
  std::string value;
};

inline const std::vector<BreakingValue>& BreakingValues() {
  using namespace std::string_literals;
  static const std::vector<BreakingValue> values = {
      {.name = "CR LF", .value = "v\r\nX-Injected: 1"},
      {.name = "LF", .value = "v\nX-Injected: 1"},
      {.name = "CR", .value = "v\rX-Injected: 1"},
      {.name = "NUL", .value = "v\0X-Injected: 1"s},
  };
  return values;
}

// The error for such a value in the credential or header `name`.
inline std::string BreakingValueError(const std::string& name) {
  return name + " holds a CR, LF or NUL byte, which a header value cannot carry";
}

}  // namespace kiv::testing
