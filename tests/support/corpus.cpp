/*
 * Finds the folder at run time through the environment and reads its files whole into memory,
 * reporting a bad setup as a test failure instead of an exception.
 */
#include "corpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "temp_dir.hpp"

namespace kiv::testing {

std::vector<std::pair<std::filesystem::path, std::string>> CorpusInputs(std::string_view folder) {
  const char* root = std::getenv("KIV_TEST_SOURCE_DIR");
  if (root == nullptr) {
    ADD_FAILURE() << "KIV_TEST_SOURCE_DIR is not set";
    return {};
  }
  const std::filesystem::path dir = std::filesystem::path(root) / folder;
  if (!std::filesystem::is_directory(dir)) {
    ADD_FAILURE() << dir << " is no folder";
    return {};
  }
  std::vector<std::pair<std::filesystem::path, std::string>> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    inputs.emplace_back(entry.path(), ReadFile(entry.path()));
  }
  // Directory iteration has no defined order; as the paths are distinct, they alone decide this
  // one.
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace kiv::testing
