// Configuration resolution internals, visible to the tests.
#pragma once

#include <string>
#include <vector>

namespace kiv::detail {

// The configuration files, in load order; a later file overrides an earlier one key by key.
// "~/" stands for the current user's home directory. Process-wide; tests point it elsewhere.
extern std::vector<std::string> configPaths;

}  // namespace kiv::detail
