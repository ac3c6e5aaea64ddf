// SPDX-License-Identifier: Apache-2.0
// Configuration resolution internals, visible to the library's own tests. Not installed: a
// program includes kiv/kiv.hpp and kiv/resolution.hpp, whose promises these are not.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inifile/document.hpp"
#include "kiv/error.hpp"
#include "kiv/resolution.hpp"

namespace kiv::internal {

// The configuration files, in load order; a later file overrides an earlier one key by key.
// "~/" stands for the current user's home directory. Process-wide; tests point it elsewhere.
extern std::vector<std::string> configPaths;

// One configuration value: the variable "KIV_" + the key in upper case when it is set and not
// empty, else the key of `section` (or of a parent section) after interpolation, else `fallback`.
std::string getConfigValue(const inifile::ConfigDocument& document, std::string_view section,
                           std::string_view key, std::string_view fallback);

// Reads the configuration files of configPaths into one document.
Result<std::unique_ptr<inifile::ConfigDocument>> loadINI();

// configPaths with "~/" replaced by the home directory; such paths are left out when the home
// directory cannot be found.
std::vector<std::string> expandConfigPaths();

// The home directory of the process's user: the user database, else "HOME".
Result<std::string> currentUserHome();

// The same, with where it came from (kUserDatabase or kEnvironment).
struct UserHome {
  std::string directory;
  HomeSource source = HomeSource::kNone;
};
Result<UserHome> lookUpUserHome();

}  // namespace kiv::internal
