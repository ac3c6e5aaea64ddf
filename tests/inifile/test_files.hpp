// SPDX-License-Identifier: Apache-2.0
// Helpers of the inifile tests: a private temporary folder, fixture paths, and a text rendering
// of a document that makes failures readable.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inifile/document.hpp"
#include "kiv/quote.hpp"
#include "temp_dir.hpp"

namespace kiv::inifile::testing {

using kiv::testing::TempDir;

// The path of a file in tests/inifile/fixtures.
inline std::string fixturePath(std::string_view name) {
  const char* root = std::getenv("KIV_TEST_SOURCE_DIR");
  const std::string base = root != nullptr ? root : ".";
  return base + "/tests/inifile/fixtures/" + std::string(name);
}

// The parts appended one after another. (Not "text" + std::to_string(n): g++ 12 warns falsely
// about that at -O2.)
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string text;
  ((text += parts), ...);
  return text;
}

using Keys = std::vector<std::pair<std::string, std::string>>;
using Sections = std::vector<std::pair<std::string, Keys>>;

// One line per section and per key, names and values quoted, in document order.
inline std::string render(const Sections& sections) {
  std::string text;
  for (const auto& [section, keys] : sections) {
    text += cat("[", Quote(section), "]\n");
    for (const auto& [key, value] : keys) text += cat("  ", Quote(key), " = ", Quote(value), "\n");
  }
  return text;
}

inline Sections contents(const ConfigDocument& document) {
  Sections sections;
  for (const std::string& name : document.sectionOrder()) {
    const ConfigSection* section = document.findSection(name).value();
    Keys keys;
    for (const std::string& key : section->keyOrder()) {
      keys.emplace_back(key, section->findKey(key).value()->value());
    }
    sections.emplace_back(name, std::move(keys));
  }
  return sections;
}

inline std::string render(const ConfigDocument& document) {
  return render(contents(document));
}

}  // namespace kiv::inifile::testing
