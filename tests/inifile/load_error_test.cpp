// SPDX-License-Identifier: Apache-2.0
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

#include "case_name.hpp"
#include "inifile/loader.hpp"
#include "kiv/configuration.hpp"
#include "kiv/kiv.hpp"
#include "test_files.hpp"

namespace kiv::inifile {

// Checks which path and line number a failed load reports beside its message, for content in
// memory, for files on disk and through client creation. Each test makes a load fail, compares the
// exact text, then takes the LoadError out of the error with As and compares it whole. Lines count
// from 1 within a file, and 0 means that the file itself could not be read. The printer below
// gives readable mismatches; it stands in the namespace of LoadError, outside the unnamed one,
// because GoogleTest finds it by argument-dependent lookup.
void PrintTo(const LoadError& where, std::ostream* out) {
  *out << "{" << Quote(where.Path) << ", line " << where.Line << "}";
}

namespace {

using kiv::testing::PrintTo;
using testing::TempDir;

struct LocationCase {
  std::string name;
  std::string content;
  std::string message;  // the error text, as it has always been
  int line;             // where the error says it is
};

class LoadErrorLineTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LoadErrorLineTest, NamesTheFileAndTheLine) {
  const LocationCase& c = GetParam();
  const auto loaded = loadConfigFromMemory("/home/user/.kiv.conf", c.content);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), c.message);
  const LoadError* where = loaded.error().As<LoadError>();
  // Fatal, because the next check dereferences the pointer.
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(*where, (LoadError{"/home/user/.kiv.conf", c.line}))
      << "file content: " << Quote(c.content);
}

const LocationCase kLocationCases[] = {
    {.name = "TheFirstLine",
     .content = "oops",
     .message = "key-value delimiter not found: oops",
     .line = 1},
    {.name = "AfterBlankAndCommentLines",
     .content = "\n# c\n\n  [abc\n",
     .message = "unclosed section: [abc\n",
     .line = 4},
    {.name = "AfterAContinuedValue",
     .content = "a = x\\\n  y\\\n  z\nstray\n",
     .message = "key-value delimiter not found: stray\n",
     .line = 4},
    {.name = "AfterTheBlankLineThatEndsAContinuation",
     .content = "a = x\\\n\nstray\n",
     .message = "key-value delimiter not found: stray\n",
     .line = 3},
    {.name = "AfterAMultiLineValueOnTheLastLine",
     .content = "a = `x\ny\nz`\n= x",
     .message = "empty key name: = x",
     .line = 4},
    {.name = "OnlyLineFeedsEndLines",
     .content = "a=1\r\nb=2\rc\r\n\"x = 1\r\n",
     .message = "missing closing key quote: \"x = 1\r\n",
     .line = 3},
    // The value never closes, so the key line is where to look.
    {.name = "AnUnclosedValueNamesItsKeyLine",
     .content = "[s]\nb = `abc\ndef\n",
     .message = R"(missing closing key quote from "`abc\n" to "")",
     .line = 2},
    {.name = "AnEmptySectionName",
     .content = "a = 1\n[]\n",
     .message = "empty section name",
     .line = 2},
    {.name = "AnEmptyKeyNameWithAMultiLineValue",
     .content = "x = 1\n`` = `a\nb`\n",
     .message = "error creating new key: empty key name",
     .line = 2},
};

INSTANTIATE_TEST_SUITE_P(Lines, LoadErrorLineTest, ::testing::ValuesIn(kLocationCases),
                         kiv::testing::ByCaseName());

TEST(LoadError, CountsLinesInEachFileFromOne) {
  const TempDir dir;
  const std::string first = dir.Write("first.conf", "[s]\nk = 1\n\n\n");
  const std::string second = dir.Write("second.conf", "\n\n[broken\n");
  const auto loaded = loadConfigFiles({first, dir.File("missing.conf"), second});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "unclosed section: [broken\n");
  ASSERT_NE(loaded.error().As<LoadError>(), nullptr);
  EXPECT_EQ(*loaded.error().As<LoadError>(), (LoadError{second, 3}));
}

TEST(LoadError, FileFailuresHaveNoLine) {
  const TempDir dir;
  const std::string sparse = dir.File("sparse.conf");
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file to 1 GiB without writing data, far over the limit of 16777216 bytes.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  // Uses a regular file as a folder, so that opening fails with "not a directory" and is not taken
  // for a missing file, which a load skips.
  const std::string throughFile = dir.Write("file", "a = 1\n") + "/kiv.conf";
  const struct {
    std::string path;
    std::string message;
  } failures[] = {
      {.path = dir.path().string(),
       .message = "BOM: read " + dir.path().string() + ": is a directory"},
      {.path = throughFile, .message = "open " + throughFile + ": not a directory"},
      {.path = "/dev/null", .message = "open /dev/null: not a regular file"},
      {.path = sparse, .message = "read " + sparse + ": file larger than 16777216 bytes"},
  };
  for (const auto& [path, message] : failures) {
    // A good file loads first, so the error has to name the path that failed and not merely the
    // first in the list.
    const auto loaded = loadConfigFiles({dir.Write("good.conf", "a = 1\n"), path});
    ASSERT_FALSE(loaded.ok()) << path;
    EXPECT_EQ(loaded.error().message(), message);
    ASSERT_NE(loaded.error().As<LoadError>(), nullptr) << path;
    EXPECT_EQ(*loaded.error().As<LoadError>(), (LoadError{path, 0}));
  }
}

// What a program sees: the client is not made, and the wrapped error still carries the place.
TEST(LoadError, ReachesTheCallerThroughClientCreation) {
  const TempDir dir;
  const std::string path = dir.Write("kiv.conf", "[kiv-eu]\napplication_key = k\n[x\n");
  // The path list is shared by the whole process. It is put back before the first assertion, since
  // a failing ASSERT returns at once and would leave later tests with this path.
  const std::vector<std::string> saved = std::exchange(kiv::internal::configPaths, {path});
  const auto client = kiv::NewEndpointClient("kiv-eu");
  kiv::internal::configPaths = saved;
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "cannot load configuration: unclosed section: [x\n");
  const LoadError* where = client.error().As<LoadError>();
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(*where, (LoadError{path, 3}));
}

}  // namespace
}  // namespace kiv::inifile
