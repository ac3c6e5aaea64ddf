// SPDX-License-Identifier: Apache-2.0
// Hostile configuration paths: what is no regular file, files too large or endless, and lines too
// long to quote whole. Each load runs in a child process, so that a load that hangs or runs away
// fails its test instead of stopping the whole run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "inifile/loader.hpp"
#include "test_files.hpp"

namespace kiv::inifile {
namespace {

using namespace std::string_literals;
using kiv::testing::PrintTo;
using testing::cat;
using testing::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_SANITIZED 1
#endif
#endif

// Far beyond what any of these loads needs, even under a sanitizer, and far below a hang.
constexpr auto kBound = std::chrono::seconds(10);

struct BoundedLoad {
  bool finished = false;  // the load ended in time, and the child exited normally
  std::string ending;     // how the child ended, when not finished
  std::chrono::steady_clock::duration elapsed{};
  std::string outcome;  // "error: TEXT", or "loaded"
  long peakKilobytes = 0;
};

std::string seconds(std::chrono::steady_clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(elapsed).count());
  return text;
}

// The address space of this process, in bytes.
[[maybe_unused]] std::size_t addressSpace() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Loads `paths` in a child process that is killed if it has not ended after kBound. The child's
// address space is bounded: to 2 GiB, or with `room`, to what it has at the start plus `room`.
BoundedLoad loadBounded(const std::vector<std::string>& paths,
                        [[maybe_unused]] std::size_t room = 0) {
  BoundedLoad result;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    result.outcome = "pipe failed";
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
#ifndef KIV_SANITIZED
    // A load that runs away fails here rather than taking the machine's memory. (Sanitizers
    // reserve far more address space than this at their start.)
    const rlim_t bound = room > 0 ? addressSpace() + room : rlim_t{2} << 30;
    const rlimit memory{bound, bound};
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    const auto loaded = loadConfigFiles(paths);
    const std::string text = loaded.ok() ? "loaded"s : "error: " + loaded.error().message();
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(pipeEnds[1], text.data() + written, text.size() - written);
      if (n <= 0) ::_exit(1);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  const auto deadline = started + kBound;
  bool killed = false;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{pipeEnds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      ::kill(child, SIGKILL);
      killed = true;
      break;
    }
    const ssize_t got = ::read(pipeEnds[0], chunk, sizeof chunk);
    if (got <= 0) {
      result.finished = true;
      break;
    }
    result.outcome.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  result.elapsed = std::chrono::steady_clock::now() - started;
  result.finished = result.finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (killed) {
    result.ending = "still running after " + seconds(result.elapsed);
  } else if (WIFSIGNALED(status)) {
    result.ending = cat("killed by signal ", std::to_string(WTERMSIG(status)), " after ",
                        seconds(result.elapsed), " (out of memory?)");
  } else if (!result.finished) {
    result.ending = cat("exit status ", std::to_string(WEXITSTATUS(status)));
  }
  result.peakKilobytes = usage.ru_maxrss;
  return result;
}

// The path of a load and the error that ends it.
struct HostileLoad {
  std::string path;
  std::string error;
};

struct HostileCase {
  std::string name;
  std::function<HostileLoad(const TempDir&)> setup;  // prepares the folder
};

class LoaderHostilePathTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(LoaderHostilePathTest, EndsInOneErrorWithoutWaiting) {
  const TempDir dir;
  const HostileLoad hostile = GetParam().setup(dir);
  const BoundedLoad load = loadBounded({hostile.path});
  ASSERT_TRUE(load.finished) << load.ending;
  EXPECT_LT(load.elapsed, kBound);
  EXPECT_EQ(load.outcome, "error: " + hostile.error);
  // Figures for a reader of the XML report; the child's peak includes what it inherited.
  RecordProperty("seconds", seconds(load.elapsed));
  RecordProperty("peak_rss_kib", std::to_string(load.peakKilobytes));
  RecordProperty("error_bytes", std::to_string(load.outcome.size()));
}

HostileLoad notRegular(const std::string& path) {
  return {.path = path, .error = "open " + path + ": not a regular file"};
}

std::string makeFifo(const TempDir& dir) {
  const std::string path = dir.File("kiv.conf");
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
  return path;
}

std::string makeSocket(const TempDir& dir) {
  const std::string path = dir.File("kiv.sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path;
    return path;
  }
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Listening, so that a connect would succeed; the socket stays bound once closed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    ADD_FAILURE() << "bind " << path;
  }
  ::close(fd);
  return path;
}

std::string linkTo(const TempDir& dir, const std::string& target) {
  const std::string link = dir.File("kiv.conf");
  std::filesystem::create_symlink(target, link);
  return link;
}

const HostileCase kNotRegularCases[] = {
    {.name = "FifoWithoutWriter",
     .setup = [](const TempDir& dir) { return notRegular(makeFifo(dir)); }},
    {.name = "UnixSocket", .setup = [](const TempDir& dir) { return notRegular(makeSocket(dir)); }},
    {.name = "DevZero", .setup = [](const TempDir&) { return notRegular("/dev/zero"); }},
    {.name = "DevNull", .setup = [](const TempDir&) { return notRegular("/dev/null"); }},
    // Opening it could make it the controlling terminal, or fail without one.
    {.name = "DevTty", .setup = [](const TempDir&) { return notRegular("/dev/tty"); }},
    {.name = "LinkToDevZero",
     .setup = [](const TempDir& dir) { return notRegular(linkTo(dir, "/dev/zero")); }},
    {.name = "LinkToFifo",
     .setup =
         [](const TempDir& dir) {
           const std::string fifo = dir.File("fifo");
           if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
           return notRegular(linkTo(dir, fifo));
         }},
};

INSTANTIATE_TEST_SUITE_P(NotRegular, LoaderHostilePathTest, ::testing::ValuesIn(kNotRegularCases),
                         kiv::testing::ByCaseName());

HostileLoad tooLarge(const std::string& path) {
  return {.path = path,
          .error = cat("read ", path, ": file larger than ", std::to_string(maxConfigFileSize),
                       " bytes")};
}

// A file of `head`, then `size` bytes of `fill`, written a mebibyte at a time.
std::string writeFilled(const std::string& path, std::string_view head, std::size_t size,
                        char fill) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head;
  const std::string chunk(std::size_t{1} << 20, fill);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) ADD_FAILURE() << "cannot write " << path;
  return path;
}

// A file of `size` bytes that takes no disk space: all zero bytes, one line.
std::string writeSparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) ADD_FAILURE() << "cannot make " << path;
  ::close(fd);
  return path;
}

const HostileCase kTooLargeCases[] = {
    {.name = "OneBytePastTheLimit",
     .setup =
         [](const TempDir& dir) {
           // Comment lines only: as a file of the limit it would load.
           return tooLarge(writeFilled(dir.File("kiv.conf"), "#", maxConfigFileSize, '\n'));
         }},
    {.name = "Sparse2GB",
     .setup =
         [](const TempDir& dir) {
           return tooLarge(writeSparse(dir.File("kiv.conf"), off_t{2'000'000'000}));
         }},
    {.name = "LineOf100MB",
     .setup =
         [](const TempDir& dir) {
           return tooLarge(writeFilled(dir.File("kiv.conf"), "", 100'000'000, 'x'));
         }},
    {.name = "LineOf100MBOfNuls",
     .setup =
         [](const TempDir& dir) {
           return tooLarge(writeSparse(dir.File("kiv.conf"), off_t{100'000'000}));
         }},
    {.name = "LinkToALargeFile",
     .setup =
         [](const TempDir& dir) {
           writeSparse(dir.File("large"), off_t{1} << 40);
           return tooLarge(linkTo(dir, dir.File("large")));
         }},
};

INSTANTIATE_TEST_SUITE_P(TooLarge, LoaderHostilePathTest, ::testing::ValuesIn(kTooLargeCases),
                         kiv::testing::ByCaseName());

std::string repeated(std::string_view text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

// The message with a line of `size` bytes, of which the first 256 are `shown`.
std::string cutLine(std::string_view message, std::string_view shown, std::size_t size) {
  return cat(message, ": ", shown, "... (", std::to_string(size - shown.size()), " bytes more)");
}

const HostileCase kLongLineCases[] = {
    {.name = "LineOfTheWholeLimit",
     .setup =
         [](const TempDir& dir) {
           const std::string path = writeFilled(dir.File("kiv.conf"), "", maxConfigFileSize, 'x');
           return HostileLoad{.path = path,
                              .error = cutLine("key-value delimiter not found",
                                               std::string(256, 'x'), maxConfigFileSize)};
         }},
    {.name = "UnclosedSection",
     .setup =
         [](const TempDir& dir) {
           const std::string path = writeFilled(dir.File("kiv.conf"), "[s]\n  [", 10'000'000, 's');
           return HostileLoad{
               .path = path,
               .error = cutLine("unclosed section", "[" + std::string(255, 's'), 10'000'001)};
         }},
    {.name = "EmptyKeyName",
     .setup =
         [](const TempDir& dir) {
           const std::string path = writeFilled(dir.File("kiv.conf"), "=", 10'000'000, 'v');
           return HostileLoad{
               .path = path,
               .error = cutLine("empty key name", "=" + std::string(255, 'v'), 10'000'001)};
         }},
    {.name = "MissingClosingKeyQuote",
     .setup =
         [](const TempDir& dir) {
           const std::string path = writeFilled(dir.File("kiv.conf"), "\"", 10'000'000, 'k');
           return HostileLoad{.path = path,
                              .error = cutLine("missing closing key quote",
                                               "\"" + std::string(255, 'k'), 10'000'001)};
         }},
    // Each NUL byte is quoted as four characters.
    {.name = "UnclosedValueOfNuls",
     .setup =
         [](const TempDir& dir) {
           const std::string path = writeFilled(dir.File("kiv.conf"), "a = `", 10'000'000, '\0');
           return HostileLoad{
               .path = path,
               .error = cat("missing closing key quote from \"`", repeated("\\x00", 255),
                            "\"... (9999745 bytes more) to \"\"")};
         }},
    {.name = "UnclosedValueEndingInALongLine",
     .setup =
         [](const TempDir& dir) {
           const std::string path = writeFilled(dir.File("kiv.conf"), "a = `x\n", 10'000'000, 'y');
           return HostileLoad{.path = path,
                              .error = cat(R"(missing closing key quote from "`x\n" to ")",
                                           std::string(256, 'y'), "\"... (9999744 bytes more)")};
         }},
    {.name = "PathLongerThanThePlatformTakes",
     .setup =
         [](const TempDir& dir) {
           const std::string path = dir.File(std::string(5000, 'p'));
           return HostileLoad{.path = path,
                              .error = cat("open ", path.substr(0, 4096), "... (",
                                           std::to_string(path.size() - 4096),
                                           " bytes more): file name too long")};
         }},
};

INSTANTIATE_TEST_SUITE_P(LongLines, LoaderHostilePathTest, ::testing::ValuesIn(kLongLineCases),
                         kiv::testing::ByCaseName());

struct CutCase {
  std::string name;
  std::string line;   // a line without a delimiter
  std::string shown;  // the line as the error shows it
};

class LoaderLineCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LoaderLineCutTest, ShowsAtMost256BytesOfWholeCharacters) {
  const auto loaded = loadConfigFromMemory("kiv.conf", GetParam().line);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "key-value delimiter not found: " + GetParam().shown);
}

const std::string kE = "\xC3\xA9";             // U+00E9, two bytes
const std::string kFace = "\xF0\x9F\x98\x80";  // U+1F600, four bytes

const CutCase kCutCases[] = {
    {.name = "Of256BytesWhole",
     .line = std::string(255, 'k') + "\n",
     .shown = std::string(255, 'k') + "\n"},
    {.name = "Of257Bytes",
     .line = std::string(256, 'k') + "\n",
     .shown = std::string(256, 'k') + "... (1 byte more)"},
    {.name = "LineBreakCut",
     .line = std::string(256, 'k') + "\r\n",
     .shown = std::string(256, 'k') + "... (2 bytes more)"},
    {.name = "TwoByteCharactersAtTheCut",
     .line = repeated(kE, 200),
     .shown = repeated(kE, 128) + "... (144 bytes more)"},
    {.name = "TwoByteCharacterAcrossTheCut",
     .line = "x" + repeated(kE, 200),
     .shown = "x" + repeated(kE, 127) + "... (146 bytes more)"},
    {.name = "FourByteCharacterAcrossTheCut",
     .line = "x" + repeated(kFace, 100),
     .shown = "x" + repeated(kFace, 63) + "... (148 bytes more)"},
    // Not UTF-8: the cut moves back by three bytes at most.
    {.name = "ContinuationBytesOnly",
     .line = std::string(300, '\x80'),
     .shown = std::string(253, '\x80') + "... (47 bytes more)"},
};

INSTANTIATE_TEST_SUITE_P(Cut, LoaderLineCutTest, ::testing::ValuesIn(kCutCases),
                         kiv::testing::ByCaseName());

TEST(LoaderHostilePaths, AFileOfTheLimitLoads) {
  const TempDir dir;
  const std::string path =
      writeFilled(dir.File("kiv.conf"), "a = 1\n#", maxConfigFileSize - 7, ';');
  ASSERT_EQ(std::filesystem::file_size(path), maxConfigFileSize);
  const BoundedLoad load = loadBounded({path});
  EXPECT_TRUE(load.finished) << load.ending;
  EXPECT_EQ(load.outcome, "loaded");
}

// Files of the limit in the shapes that cost the document most for their size: a line of a few
// bytes for each section or key. A small configuration as the baseline.
struct ShapeCase {
  const char* name;
  std::string (*line)(std::size_t n);
};

std::string sectionLine(std::size_t n) {
  return cat("[", std::to_string(n), "]\n");
}

std::string keyLine(std::size_t n) {
  return cat(std::to_string(n), "=\n");
}

std::string writeShape(const TempDir& dir, const ShapeCase& shape) {
  std::string content;
  content.reserve(maxConfigFileSize);
  for (std::size_t n = 0;; ++n) {
    const std::string line = shape.line(n);
    if (content.size() + line.size() > maxConfigFileSize) break;
    content += line;
  }
  return writeFilled(dir.File(cat(shape.name, ".conf")), content, 0, ' ');
}

constexpr ShapeCase kShapes[] = {{"empty-sections", sectionLine}, {"empty-keys", keyLine}};

// Peak memory of a load, less that of a load of a small file, stays within 20 times the file's
// size: a section or a key costs the document a few tens of bytes, not hundreds.
TEST(LoaderHostilePaths, FilesOfTinyEntriesTakeMemoryOfTheirSize) {
#ifdef KIV_SANITIZED
  GTEST_SKIP() << "sanitizers multiply the memory of every allocation";
#endif
  const TempDir dir;
  const std::string small = writeFilled(dir.File("small.conf"), "[a]\nb = c\n", 0, ' ');
  const BoundedLoad baseline = loadBounded({small});
  ASSERT_TRUE(baseline.finished) << baseline.ending;
  for (const ShapeCase& shape : kShapes) {
    const std::string path = writeShape(dir, shape);
    const BoundedLoad load = loadBounded({path});
    ASSERT_TRUE(load.finished) << shape.name << ": " << load.ending;
    EXPECT_EQ(load.outcome, "loaded") << shape.name;
    const long added = load.peakKilobytes - baseline.peakKilobytes;
    EXPECT_LT(added, static_cast<long>(20 * (maxConfigFileSize >> 10)))
        << shape.name << ": " << added << " KiB more than a small file";
  }
}

// A load that cannot allocate what the file needs ends with an error like any other, not with
// an abort.
TEST(LoaderHostilePaths, ALoadWithoutMemoryEndsInAnError) {
#ifdef KIV_SANITIZED
  GTEST_SKIP() << "sanitizers reserve far more address space than the bound leaves";
#endif
  const TempDir dir;
  const std::string path = writeShape(dir, kShapes[0]);
  const BoundedLoad load = loadBounded({path}, std::size_t{64} << 20);
  ASSERT_TRUE(load.finished) << load.ending;
  EXPECT_EQ(load.outcome, "error: out of memory");
}

// A /proc file reports the size 0 and, for the page map of a process, has no end in practice
// (8 bytes for each page of the whole address space). Only the bytes read can stop it.
TEST(LoaderHostilePaths, AFileThatReportsNoSizeIsStoppedByTheBytesRead) {
  const TempDir dir;
  const std::string endless = "/proc/self/pagemap";
  struct stat status;
  const int fd = ::open(endless.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << endless << " cannot be read here as a regular file without a size";
  }
  ::close(fd);
  const HostileLoad hostile = tooLarge(linkTo(dir, endless));
  const BoundedLoad load = loadBounded({hostile.path});
  ASSERT_TRUE(load.finished) << load.ending;
  EXPECT_EQ(load.outcome, "error: " + hostile.error);
}

TEST(LoaderHostilePaths, AFifoIsNotReadFrom) {
  const TempDir dir;
  const std::string fifo = makeFifo(dir);
  // Holding it open for reading and writing keeps it from blocking anyone, the test included.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "a = 1\n", 6), 6);
  const BoundedLoad load = loadBounded({fifo});
  EXPECT_TRUE(load.finished) << load.ending;
  EXPECT_EQ(load.outcome, "error: open " + fifo + ": not a regular file");
  char left[16];
  EXPECT_EQ(::read(fd, left, sizeof left), 6) << "the loader took bytes out of the FIFO";
  ::close(fd);
}

TEST(LoaderHostilePaths, DirectoriesAndMissingFilesStayAsTheyWere) {
  const TempDir dir;
  std::filesystem::create_directory(dir.File("folder"));
  const std::string toFolder = linkTo(dir, dir.File("folder"));
  std::filesystem::create_symlink(dir.File("nowhere"), dir.File("dangling"));
  const auto throughLink = loadConfigFiles({toFolder});
  ASSERT_FALSE(throughLink.ok());
  EXPECT_EQ(throughLink.error().message(), "BOM: read " + toFolder + ": is a directory");
  const auto skipped = loadConfigFiles({dir.File("dangling"), dir.File("missing")});
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(skipped.value()->sectionOrder(), std::vector<std::string>{"DEFAULT"});
}

}  // namespace
}  // namespace kiv::inifile
