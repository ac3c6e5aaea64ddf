// Feeds arbitrary bytes to the loader as a configuration file, then reads every section and key
// back and expands values, checking what must hold for any input: of a document, and of an
// error (bounded text, its file and line).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "inifile/loader.hpp"

namespace {

using kiv::inifile::ConfigDocument;
using kiv::inifile::loadConfigFiles;

// Every error shows at most two input lines, each cut to maxQuotedLineLength bytes of which
// quoting writes at most four characters per byte, with the mark of its cut and a few words.
constexpr std::size_t kMaxErrorLength = 2 * (4 * kiv::inifile::maxQuotedLineLength + 64) + 256;

// Expanding is the costly part (up to 99 passes over 1 MiB); a few keys per input suffice.
constexpr int kMaxExpansions = 64;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Made once and never destroyed, so that the exit handler can still remove it.
const std::string& scratchDir() {
  static const std::string* const dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kiv-fuzz-inifile-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return new std::string(pattern);
  }();
  static const bool cleanup = std::atexit([] {
                                std::error_code ignored;
                                std::filesystem::remove_all(*dir, ignored);
                              }) == 0;
  (void)cleanup;
  return *dir;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open scratch file");
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    check(written > 0, "write scratch file");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void checkDocument(const ConfigDocument& document) {
  const auto sections = document.sectionOrder();
  check(!sections.empty() && sections.front() == "DEFAULT", "the default section comes first");
  int expansions = 0;
  for (const std::string& name : sections) {
    const auto section = document.findSection(name);
    check(section.ok() && section.value()->name() == name, "every listed section is found");
    for (const std::string& keyName : section.value()->keyOrder()) {
      check(!keyName.empty(), "no key has the empty name");
      const auto key = section.value()->findKey(keyName);
      check(key.ok() && key.value()->name() == keyName, "every listed key is found");
      check(&key.value()->section() == section.value(), "a section's own key comes first");
      if (expansions++ < kMaxExpansions) {
        const std::string value = key.value()->value();
        const std::string expanded = key.value()->expandedValue();
        check(expanded == value || expanded.size() <= kiv::inifile::maxExpandedLength,
              "expansion stays within its bound");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = scratchDir() + "/kiv.conf";
  writeFile(path, data, size);

  // The same file twice, with a missing one between: merging must be idempotent.
  const auto once = loadConfigFiles({path});
  const auto twice = loadConfigFiles({path, scratchDir() + "/missing.conf", path});
  check(once.ok() == twice.ok(), "a second load of the same file agrees with the first");
  if (!once.ok()) {
    check(!once.error().message().empty(), "an error has a text");
    check(once.error().message().size() <= kMaxErrorLength, "an error text stays bounded");
    check(once.error().message() == twice.error().message(), "errors are deterministic");
    const auto* where = once.error().As<kiv::inifile::LoadError>();
    check(where != nullptr && where->Path == path, "an error names its file");
    // The scratch file is small and regular: every failure is one of its lines.
    const auto lines = std::count(data, data + size, std::uint8_t{'\n'}) + 1;
    check(where->Line >= 1 && where->Line <= lines, "an error names a line of the file");
    const auto* again = twice.error().As<kiv::inifile::LoadError>();
    check(again != nullptr && *again == *where, "the second load fails where the first did");
    return 0;
  }
  check(once.value()->sectionOrder() == twice.value()->sectionOrder(), "same sections");
  checkDocument(*once.value());
  return 0;
}
