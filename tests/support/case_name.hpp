// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

namespace kiv::testing {

// A table case's name as a test name: every character other than an ASCII letter or digit
// becomes "_", so that a failure names the case that failed.
inline std::string CaseName(std::string name) {
  for (char& c : name) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) c = '_';
  }
  return name;
}

// Names the tests of a parameterized suite after the `name` field of their cases.
struct ByCaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.name);
  }
};

// Names the tests of a suite whose cases combine rows of several tables (::testing::Combine)
// after the rows: their `name` fields (or the rows themselves, for texts) joined by " ".
struct ByCombinedNames {
  template <class... Rows>
  std::string operator()(const ::testing::TestParamInfo<std::tuple<Rows...>>& info) const {
    std::string name;
    std::apply(
        [&name](const Rows&... rows) {
          ((name += (name.empty() ? "" : " "), name += std::string_view(NameOf(rows))), ...);
        },
        info.param);
    return CaseName(std::move(name));
  }

 private:
  template <class Row>
  static std::string_view NameOf(const Row& row) {
    if constexpr (requires { std::string_view(row.name); }) {
      return row.name;
    } else {
      return row;
    }
  }
};

// Prints a table case as its name, so that "GetParam() = ..." in test lists and failures names
// the row and no more (GoogleTest would dump the case's bytes). GoogleTest finds it beside the
// case types: a test file takes it in with `using kiv::testing::PrintTo;` in their namespace.
template <class Case>
requires requires(const Case& c) {
  std::string_view(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

}  // namespace kiv::testing
