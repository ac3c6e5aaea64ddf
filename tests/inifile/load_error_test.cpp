// The file and line that a loader error carries beside its unchanged text.
#include "inifile/load_error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "inifile/loader.hpp"
#include "kiv/configuration.hpp"
#include "kiv/kiv.hpp"
#include "test_files.hpp"

namespace kiv::inifile {

void PrintTo(const LoadError& where, std::ostream* out) {
  *out << "{" << Quote(where.Path) << ", line " << where.Line << "}";
}

namespace {

using testing::TempDir;

struct LocationCase {
  std::string name;
  std::string content;
  std::string message;  // the error text, as it has always been
  int line;
};

void PrintTo(const LocationCase& c, std::ostream* out) {
  *out << c.name;
}

class LoadErrorLineTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LoadErrorLineTest, NamesTheFileAndTheLine) {
  const LocationCase& c = GetParam();
  const TempDir dir;
  const std::string path = dir.write("kiv.conf", c.content);
  const auto loaded = loadConfigFiles({path});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), c.message);
  const LoadError* where = loaded.error().As<LoadError>();
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(*where, (LoadError{path, c.line})) << "file content: " << Quote(c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LoadErrorLineTest,
    ::testing::Values(LocationCase{"TheFirstLine", "oops", "key-value delimiter not found: oops",
                                   1},
                      LocationCase{"AfterBlankAndCommentLines", "\n# c\n\n  [abc\n",
                                   "unclosed section: [abc\n", 4},
                      LocationCase{"AfterAContinuedValue", "a = x\\\n  y\\\n  z\nstray\n",
                                   "key-value delimiter not found: stray\n", 4},
                      LocationCase{"AfterTheBlankLineThatEndsAContinuation", "a = x\\\n\nstray\n",
                                   "key-value delimiter not found: stray\n", 3},
                      LocationCase{"AfterAMultiLineValueOnTheLastLine", "a = `x\ny\nz`\n= x",
                                   "empty key name: = x", 4},
                      LocationCase{"OnlyLineFeedsEndLines", "a=1\r\nb=2\rc\r\n\"x = 1\r\n",
                                   "missing closing key quote: \"x = 1\r\n", 3},
                      // The value never closes, so the key line is where to look.
                      LocationCase{"AnUnclosedValueNamesItsKeyLine", "[s]\nb = `abc\ndef\n",
                                   R"(missing closing key quote from "`abc\n" to "")", 2},
                      LocationCase{"AnEmptySectionName", "a = 1\n[]\n", "empty section name", 2},
                      LocationCase{"AnEmptyKeyNameWithAMultiLineValue", "x = 1\n`` = `a\nb`\n",
                                   "error creating new key: empty key name", 2}),
    [](const auto& info) { return info.param.name; });

TEST(LoadError, CountsLinesInEachFileFromOne) {
  const TempDir dir;
  const std::string first = dir.write("first.conf", "[s]\nk = 1\n\n\n");
  const std::string second = dir.write("second.conf", "\n\n[broken\n");
  const auto loaded = loadConfigFiles({first, dir.file("missing.conf"), second});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "unclosed section: [broken\n");
  ASSERT_NE(loaded.error().As<LoadError>(), nullptr);
  EXPECT_EQ(*loaded.error().As<LoadError>(), (LoadError{second, 3}));
}

TEST(LoadError, FileFailuresHaveNoLine) {
  const TempDir dir;
  const std::string sparse = dir.file("sparse.conf");
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  const std::string throughFile = dir.write("file", "a = 1\n") + "/kiv.conf";
  const std::pair<std::string, std::string> failures[] = {
      {dir.path(), "BOM: read " + dir.path() + ": is a directory"},
      {throughFile, "open " + throughFile + ": not a directory"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {sparse, "read " + sparse + ": file larger than 16777216 bytes"},
  };
  for (const auto& [path, message] : failures) {
    const auto loaded = loadConfigFiles({dir.write("good.conf", "a = 1\n"), path});
    ASSERT_FALSE(loaded.ok()) << path;
    EXPECT_EQ(loaded.error().message(), message);
    ASSERT_NE(loaded.error().As<LoadError>(), nullptr) << path;
    EXPECT_EQ(*loaded.error().As<LoadError>(), (LoadError{path, 0}));
  }
}

// What a program sees: the client is not made, and the wrapped error still carries the place.
TEST(LoadError, ReachesTheCallerThroughClientCreation) {
  const TempDir dir;
  const std::string path = dir.write("kiv.conf", "[kiv-eu]\napplication_key = k\n[x\n");
  const std::vector<std::string> saved = std::exchange(kiv::detail::configPaths, {path});
  const auto client = kiv::NewEndpointClient("kiv-eu");
  kiv::detail::configPaths = saved;
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "cannot load configuration: unclosed section: [x\n");
  const LoadError* where = client.error().As<LoadError>();
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(*where, (LoadError{path, 3}));
}

}  // namespace
}  // namespace kiv::inifile
