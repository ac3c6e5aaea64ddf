#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::testing {

// Every kept input of a fuzz target's corpus folder, such as "tests/fuzz/corpus/fuzz_quote" (below
// the source tree that KIV_TEST_SOURCE_DIR names), with its bytes, in the order of the names.
// A missing variable or folder is a test failure, and gives no inputs.
std::vector<std::pair<std::filesystem::path, std::string>> CorpusInputs(std::string_view folder);

}  // namespace kiv::testing
