// SPDX-License-Identifier: Apache-2.0
#include "scoped_env.hpp"

#include <stdlib.h>

#include <algorithm>

namespace kiv::testing {

void ScopedEnv::Remember(const std::string& name) {
  // Only the first change to a name is recorded: after Set("A", "1") and Set("A", "2") the
  // destructor still brings back the value from before both.
  if (std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; })) {
    return;
  }
  // Copied at once, as the setenv or unsetenv that follows may invalidate the pointer; nullopt
  // keeps "not set" apart from "set but empty".
  const char* value = getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

}  // namespace kiv::testing
