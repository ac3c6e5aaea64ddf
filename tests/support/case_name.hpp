#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kiv::testing {

// A table case's name as a test name: every character other than a letter or a digit becomes
// "_", so that a failure names the case that failed.
inline std::string CaseName(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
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

}  // namespace kiv::testing
