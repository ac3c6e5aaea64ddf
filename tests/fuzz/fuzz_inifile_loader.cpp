// SPDX-License-Identifier: Apache-2.0
// Feeds arbitrary bytes to the loader as one configuration file, from memory, then reads every
// section and key back and expands values, checking what must hold for any input: of a document,
// and of an error (bounded text, its name and line).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "inifile/loader.hpp"

namespace {

using kiv::inifile::ConfigDocument;

constexpr std::string_view kName = "kiv.conf";

// Every error shows at most two input lines, each cut to maxQuotedLineLength bytes of which
// quoting writes at most four characters per byte, with the mark of its cut and a few words.
constexpr std::size_t kMaxErrorLength = 2 * (4 * kiv::inifile::maxQuotedLineLength + 64) + 256;

// Expanding is the costly part (up to 99 passes over 1 MiB); a few keys per input suffice, and
// once the expanded texts add up to half the bound (one value doubled up to it, typically), more
// of the same teaches nothing new: each costs some 60 ms under the sanitizers.
constexpr int kMaxExpansions = 64;
constexpr std::size_t kExpansionBudget = kiv::inifile::maxExpandedLength / 2;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Hands out its bytes a few at a time (1, 2, 3, 5, 8 or 13 per read, in turn), so that lines,
// values and the byte-order mark fall across reads as they may in a file read in pieces.
class TrickleSource final : public kiv::inifile::ByteSource {
 public:
  explicit TrickleSource(std::string_view bytes) : left_(bytes) {}

  kiv::Result<std::size_t> read(std::span<char> buffer) override {
    static constexpr std::size_t kSizes[] = {1, 2, 3, 5, 8, 13};
    const std::size_t count = std::min({buffer.size(), left_.size(), kSizes[turn_++ % 6]});
    left_.copy(buffer.data(), count);
    left_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view left_;
  std::size_t turn_ = 0;
};

void checkDocument(const ConfigDocument& document) {
  const auto sections = document.sectionOrder();
  check(!sections.empty() && sections.front() == "DEFAULT", "the default section comes first");
  int expansions = 0;
  std::size_t expandedBytes = 0;
  for (const std::string& name : sections) {
    const auto section = document.findSection(name);
    check(section.ok() && section.value()->name() == name, "every listed section is found");
    for (const std::string& keyName : section.value()->keyOrder()) {
      check(!keyName.empty(), "no key has the empty name");
      const auto key = section.value()->findKey(keyName);
      check(key.ok() && key.value()->name() == keyName, "every listed key is found");
      check(&key.value()->section() == section.value(), "a section's own key comes first");
      if (expansions++ < kMaxExpansions && expandedBytes < kExpansionBudget) {
        const std::string value = key.value()->value();
        const std::string expanded = key.value()->expandedValue();
        expandedBytes += expanded.size();
        check(expanded == value || expanded.size() <= kiv::inifile::maxExpandedLength,
              "expansion stays within its bound");
      }
    }
  }
}

// The same sections, with the same keys in the same order and the same stored values.
bool sameContents(const ConfigDocument& a, const ConfigDocument& b) {
  if (a.sectionOrder() != b.sectionOrder()) return false;
  for (const std::string& name : a.sectionOrder()) {
    const auto* left = a.findSection(name).value();
    const auto* right = b.findSection(name).value();
    if (left->keyOrder() != right->keyOrder()) return false;
    for (const std::string& key : left->keyOrder()) {
      if (left->findKey(key).value()->value() != right->findKey(key).value()->value()) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto once = kiv::inifile::loadConfigFromMemory(kName, bytes);

  // The same bytes twice into one document, read in small pieces: merging must be idempotent,
  // and how the input is cut into reads must not matter.
  const auto twice = kiv::inifile::newConfigDocument();
  TrickleSource first(bytes);
  kiv::Error error = kiv::inifile::parseConfig(*twice, first, kName);
  if (!error) {
    TrickleSource second(bytes);
    error = kiv::inifile::parseConfig(*twice, second, kName);
  }

  check(once.ok() == !error, "a second load of the same bytes agrees with the first");
  if (!once.ok()) {
    check(!once.error().message().empty(), "an error has a text");
    check(once.error().message().size() <= kMaxErrorLength, "an error text stays bounded");
    check(once.error().message() == error.message(), "errors are deterministic");
    const auto* where = once.error().As<kiv::inifile::LoadError>();
    check(where != nullptr && where->Path == kName, "an error names its input");
    // Memory never fails to read: every failure is one of the lines.
    const auto lines = std::count(data, data + size, std::uint8_t{'\n'}) + 1;
    check(where->Line >= 1 && where->Line <= lines, "an error names a line of the input");
    const auto* again = error.As<kiv::inifile::LoadError>();
    check(again != nullptr && *again == *where, "the second load fails where the first did");
    return 0;
  }
  check(sameContents(*once.value(), *twice), "the second load gives the same document");
  checkDocument(*once.value());
  return 0;
}
