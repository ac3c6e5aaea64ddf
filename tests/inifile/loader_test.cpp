#include "inifile/loader.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace kiv::inifile {
namespace {

using namespace std::string_literals;
using testing::cat;
using testing::fixturePath;
using testing::Keys;
using testing::render;
using testing::Sections;
using testing::TempDir;

// The outcome of a load as one text: the document rendered, or the error.
std::string outcome(const Result<std::unique_ptr<ConfigDocument>>& loaded) {
  return loaded.ok() ? render(*loaded.value()) : "error: " + loaded.error().message();
}

std::string expectedDocument(const Sections& sections) {
  return render(sections);
}
std::string expectedError(const std::string& message) {
  return "error: " + message;
}

Result<std::unique_ptr<ConfigDocument>> loadText(const std::string& content) {
  const TempDir dir;
  return loadConfigFiles({dir.write("kiv.conf", content)});
}

struct SyntaxCase {
  std::string name;
  std::string content;
  std::string expected;  // expectedDocument(...) or expectedError(...)
};

void PrintTo(const SyntaxCase& c, std::ostream* out) {
  *out << c.name;
}

class LoaderSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(LoaderSyntaxTest, Loads) {
  const SyntaxCase& c = GetParam();
  EXPECT_EQ(outcome(loadText(c.content)), c.expected) << "file content: " << Quote(c.content);
}

SyntaxCase ok(std::string name, std::string content, Sections sections) {
  return {std::move(name), std::move(content), expectedDocument(sections)};
}
SyntaxCase fails(std::string name, std::string content, std::string message) {
  return {std::move(name), std::move(content), expectedError(message)};
}

// The document of a file whose keys all land in the default section.
Sections defaults(Keys keys) {
  return {{"DEFAULT", std::move(keys)}};
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LoaderSyntaxTest,
    ::testing::Values(
        ok("EmptyFile", "", defaults({})),
        ok("OnlyBlankAndCommentLines", "\n   \n# c\n ; c\n\t# [c]\n\r\n", defaults({})),
        ok("LastLineWithoutLineFeed", "a = 1", defaults({{"a", "1"}})),
        ok("KeysBeforeTheFirstHeaderGoToTheDefaultSection", "a = 1\n[s]\nb = 2\n",
           {{"DEFAULT", {{"a", "1"}}}, {"s", {{"b", "2"}}}}),
        ok("HeaderNamingDEFAULT", "a = 1\n[s]\nb = 2\n[DEFAULT]\nc = 3\n",
           {{"DEFAULT", {{"a", "1"}, {"c", "3"}}}, {"s", {{"b", "2"}}}}),
        ok("LowerCaseDefaultIsAnOrdinarySection", "[default]\nendpoint = x\n",
           {{"DEFAULT", {}}, {"default", {{"endpoint", "x"}}}}),
        ok("RepeatedKeyEndsWithItsLastValueInItsFirstPlace", "[s]\na = 1\nb = x\na = 2\n",
           {{"DEFAULT", {}}, {"s", {{"a", "2"}, {"b", "x"}}}}),
        ok("ReopenedSectionKeepsItsPlace", "[s]\na=1\n[t]\nb=2\n[s]\nc=3\n",
           {{"DEFAULT", {}}, {"s", {{"a", "1"}, {"c", "3"}}}, {"t", {{"b", "2"}}}}),
        ok("ColonDelimiter", "a: 1\n", defaults({{"a", "1"}})),
        ok("FirstDelimiterSplits", "a:b = c\nd=e:f\n", defaults({{"a", "b = c"}, {"d", "e:f"}})),
        ok("DelimiterWithNothingAfterIt", "a =\nb = \t \n", defaults({{"a", ""}, {"b", ""}})),
        ok("IndentationHasNoMeaning", "  [s]\n\ta = 1\n", {{"DEFAULT", {}}, {"s", {{"a", "1"}}}}),
        ok("PlainNamesMayHoldSpacesHashAndSemicolon", "my key = 1\na#b = 2\nc;d = 3\n",
           defaults({{"my key", "1"}, {"a#b", "2"}, {"c;d", "3"}})),
        ok("SingleQuotesAroundANameArePartOfIt", "'a' = 1\n", defaults({{"'a'", "1"}})),
        ok("DoubleQuotedNameIsTrimmed", "\" a b \" = 1\n", defaults({{"a b", "1"}})),
        ok("BackquotedNameIsTrimmed", "` x ` = 1\n", defaults({{"x", "1"}})),
        ok("QuotedNameHoldsDelimitersAndComments", "\"a=b:c#d;e\" = 1\n",
           defaults({{"a=b:c#d;e", "1"}})),
        ok("QuotedNameMayBeginWithABracket", "\"[x]\" = 1", defaults({{"[x]", "1"}})),
        ok("TextBetweenNameQuoteAndDelimiterIsIgnored", "\"a\" junk = 1\n", defaults({{"a", "1"}})),
        ok("TripleQuotedName", "\"\"\"a\"b\"\"\" = 1\n", defaults({{"a\"b", "1"}})),
        fails("TripleQuotedNameNeedsMoreThanSixBytes", "\"\"\"\"=1",
              "error creating new key: empty key name"),
        fails("TripleQuotedNameOfSevenBytes", "\"\"\"\"=1\n",
              "missing closing key quote: \"\"\"\"=1\n"),
        ok("DashKeysAreNumberedPerSection",
           "- = a\n[s]\n- = b\n - = c\n\"-\" = d\n[t]\n- = e\n[s]\n- = f\n",
           {{"DEFAULT", {{"#1", "a"}}},
            {"s", {{"#1", "f"}, {"#2", "c"}, {"#3", "d"}}},
            {"t", {{"#1", "e"}}}}),
        ok("InlineComments", "a = abc#def\nb = abc;def\nc = abc ; note\nd = # all comment\n",
           defaults({{"a", "abc"}, {"b", "abc"}, {"c", "abc"}, {"d", ""}})),
        ok("EnclosingQuotesAreRemoved",
           "a = \"x y\"\nb = 'x y'\nc = \"x\" # note\nd = \"\"\ne = ''\n",
           defaults({{"a", "x y"}, {"b", "x y"}, {"c", "x"}, {"d", ""}, {"e", ""}})),
        ok("QuotesThatAreNotOnePairStay", "a = \"x\"y\"\nb = \"\nc = 'x\"\nd = x\"\n",
           defaults({{"a", "\"x\"y\""}, {"b", "\""}, {"c", "'x\""}, {"d", "x\""}})),
        ok("OnlyOnePairOfQuotesIsRemovedSingleFirst", "a = '\"x\"'\nb = \"'x'\"\n",
           defaults({{"a", "\"x\""}, {"b", "'x'"}})),
        ok("CommentCutComesBeforeQuoteRemoval", "a = \"x#y\"\nb = 'p;q'\n",
           defaults({{"a", "\"x"}, {"b", "'p"}})),
        ok("BackquotedValueKeepsEverything", "a = `x#y;z` trailing\nb = `  x  `\nc = `x`y`\n",
           defaults({{"a", "x#y;z"}, {"b", "  x  "}, {"c", "x`y"}})),
        ok("TripleQuotedValue", "a = \"\"\"x#y\"\"\" # c\nb = \"\"\"\"\"\"\n",
           defaults({{"a", "x#y"}, {"b", ""}})),
        ok("TripleQuoteAloneIsNoQuotedValue", "a = \"\"\"", defaults({{"a", "\"\"\""}})),
        ok("EmptyBackquotes", "a = ``\n", defaults({{"a", ""}})),
        ok("MultiLineValue", "a = `first\n  second # no comment\n[no header]\nlast` after\nb = 2\n",
           defaults({{"a", "first\n  second # no comment\n[no header]\nlast"}, {"b", "2"}})),
        ok("MultiLineValueKeepsCarriageReturns", "a = `x\r\ny`\r\n", defaults({{"a", "x\r\ny"}})),
        ok("MultiLineValueEndsAtTheLastQuoteOfItsLine", "a = `x\ny`z`w\n",
           defaults({{"a", "x\ny`z"}})),
        ok("MultiLineValueClosedOnTheLastLine", "a = `x\ny`", defaults({{"a", "x\ny"}})),
        ok("MultiLineTripleQuotedValue", "a = \"\"\"\nline\n\"\"\"\n",
           defaults({{"a", "\nline\n"}})),
        fails("MultiLineValueNeverClosed", "a = `abc\ndef\n",
              R"(missing closing key quote from "`abc\n" to "")"),
        fails("MultiLineValueNeverClosedNoFinalLineFeed", "a =   `abc\r\ndef",
              R"(missing closing key quote from "`abc\r\n" to "def")"),
        fails("MultiLineValueOpenedOnTheLastLine", "a = `abc",
              R"(missing closing key quote from "`abc" to "")"),
        ok("ContinuedValue", "a = one \\\n   two\n", defaults({{"a", "one two"}})),
        ok("ContinuedValueOverSeveralLines", "a = x\\\n  y\\\n z\nb = 1\n",
           defaults({{"a", "xyz"}, {"b", "1"}})),
        ok("ContinuationLinesAreNeverCommentsHeadersOrKeys", "a = x\\\n# c\\\n[h]\\\nk = v\n",
           defaults({{"a", "x# c[h]k = v"}})),
        ok("BlankLineEndsTheContinuationAndIsConsumed", "a = x\\\n \t\n  b = 2\n",
           defaults({{"a", "x"}, {"b", "2"}})),
        ok("ContinuationEndsWithTheInput", "a = x\\\ny\\", defaults({{"a", "xy"}})),
        ok("ContinuationOnTheLastLine", "a = x\\", defaults({{"a", "x"}})),
        ok("ContinuedValueKeepsQuotesAndComments", "a = \"x # y\\\nz\"\n",
           defaults({{"a", "\"x # yz\""}})),
        ok("BackslashBeforeACommentDoesNotContinue", "a = abc\\ # note\nb = 1\n",
           defaults({{"a", "abc\\"}, {"b", "1"}})),
        ok("BackslashesAreOrdinary", "a = c:\\dir\\x\n", defaults({{"a", "c:\\dir\\x"}})),
        fails("IndentedLineIsNoContinuation", "a = 1\n  more text\n",
              "key-value delimiter not found: more text\n"),
        ok("UnicodeWhitespace",
           "\xC2\xA0\xE3\x80\x80"
           "a\xE2\x80\x83=\xE2\x80\xAF v \xC2\x85\xE2\x80\xA8\n"
           "\xE1\x9A\x80# comment\n"
           "\xE2\x81\x9F[s]\xE2\x80\x8A\n"
           "b\xE2\x80\x80=\xE2\x80\xA9w\xE2\x80\x8A\n",
           {{"DEFAULT", {{"a", "v"}}}, {"s", {{"b", "w"}}}}),
        ok("AsciiWhitespace", "\va\f=\t1\v\n", defaults({{"a", "1"}})),
        ok("InvalidUtf8IsNoWhitespace", "a = \xA0x\xC2\nb = \xE2\x80\n",
           defaults({{"a", "\xA0x\xC2"}, {"b", "\xE2\x80"}})),
        ok("ByteOrderMarkInsideIsNoWhitespace",
           "a = 1\n\xEF\xBB\xBF"
           "b = 2\n",
           defaults({{"a", "1"},
                     {"\xEF\xBB\xBF"
                      "b",
                      "2"}})),
        ok("NulIsNoWhitespace", "a = \0x\0\n"s, defaults({{"a", "\0x\0"s}})),
        ok("CarriageReturnsAloneMakeOneLine", "a=1\rb=2\r", defaults({{"a", "1\rb=2"}})),
        ok("SpacesInsideBracketsArePartOfTheName", "[ kiv-eu ]\na=1\n",
           {{"DEFAULT", {}}, {" kiv-eu ", {{"a", "1"}}}}),
        ok("TextAfterTheHeaderIsIgnored", "[s] junk ; c\n", {{"DEFAULT", {}}, {"s", {}}}),
        ok("TheLastBracketClosesTheHeader", "[a]b] c\n[x[y#z;w]\n",
           {{"DEFAULT", {}}, {"a]b", {}}, {"x[y#z;w", {}}}),
        fails("EmptySectionName", "[]\n", "empty section name"),
        fails("UnclosedSection", "a = 1\n  [abc\n", "unclosed section: [abc\n"),
        fails("UnclosedSectionQuotesTheCarriageReturn", "[s\r\n", "unclosed section: [s\r\n"),
        fails("StrayLine", "a = 1\nstray text\nb = 2\n",
              "key-value delimiter not found: stray text\n"),
        fails("KeyWithoutDelimiterIsNoBoolean", "flag", "key-value delimiter not found: flag"),
        fails("LineBeginningWithEquals", "= x\n", "empty key name: = x\n"),
        fails("LineBeginningWithColon", " : x\r\n", "empty key name: : x\r\n"),
        fails("QuotedNameWithoutClosingQuote", "\"abc = 1\n",
              "missing closing key quote: \"abc = 1\n"),
        fails("QuotedNameWithoutDelimiterAfterIt", "\"a=b\" x\n",
              "key-value delimiter not found: \"a=b\" x\n"),
        fails("EmptyQuotedName", "`  ` = 1\n", "error creating new key: empty key name"),
        ok("Utf8ByteOrderMarkIsDropped", "\xEF\xBB\xBF[s]\na=1",
           {{"DEFAULT", {}}, {"s", {{"a", "1"}}}}),
        ok("HalfAByteOrderMarkStays",
           "\xEF\xBB"
           "a=1",
           defaults({{"\xEF\xBB"
                      "a",
                      "1"}})),
        ok("OnlyOneMarkIsDropped",
           "\xFF\xFE\xEF\xBB\xBF"
           "a=1",
           defaults({{"\xEF\xBB\xBF"
                      "a",
                      "1"}})),
        ok("MarkAlone", "\xFE\xFF", defaults({})),
        fails("OneByteIsNoMark", "\xFF", "key-value delimiter not found: \xFF")),
    [](const auto& info) { return info.param.name; });

TEST(LoaderFixtures, LineEndsAndByteOrderMarks) {
  const Sections lf = {{"DEFAULT", {{"top", "level"}, {"region", "kiv-eu"}}},
                       {"kiv-eu",
                        {{"application_key", "my-app-key"},
                         {"consumer_key", "quoted value"},
                         {"secret", "with # and ; kept"},
                         {"multi", "first\n  second\nlast"},
                         {"continued", "one two"},
                         {"#1", "numbered"}}}};
  Sections crlf = lf;
  crlf[1].second[3].second = "first\r\n  second\r\nlast";  // the line breaks inside keep their CR

  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("lf.conf")})), render(lf));
  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("utf8_bom.conf")})), render(lf));
  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("crlf.conf")})), render(crlf));
}

TEST(LoaderFixtures, Utf16KeepsItsZeroBytes) {
  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("utf16be.conf")})), render(defaults({{"\0a\0"s,
                                                                                       "\0"
                                                                                       "1\0"s}})));
  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("utf16le.conf")})),
            expectedError("key-value delimiter not found: \0[\0s\0]\0\n"s));
}

TEST(LoaderFixtures, WorkedExample) {
  const TempDir dir;
  const auto loaded = loadConfigFiles(
      {dir.file("etc/kiv.conf"), fixturePath("home.conf"), fixturePath("local.conf")});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(render(*loaded.value()), render(Sections{{"DEFAULT", {}},
                                                     {"default", {{"endpoint", "kiv-eu"}}},
                                                     {"kiv-eu",
                                                      {{"application_key", "AK1234"},
                                                       {"application_secret", "S3cr#t"},
                                                       {"consumer_key", "CK-local"}}}}));
  const ConfigDocument& document = *loaded.value();
  EXPECT_EQ(document.findSection("default").value()->findKey("endpoint").value()->expandedValue(),
            "kiv-eu");
  EXPECT_FALSE(document.findSection("").value()->findKey("endpoint").ok());
}

struct MergeCase {
  std::string name;
  std::vector<std::string> files;
  std::string expected;
};

void PrintTo(const MergeCase& c, std::ostream* out) {
  *out << c.name;
}

class LoaderMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(LoaderMergeTest, LaterFilesOverrideKeyByKey) {
  const MergeCase& c = GetParam();
  const TempDir dir;
  std::vector<std::string> paths;
  for (const std::string& content : c.files) {
    paths.push_back(dir.write(std::to_string(paths.size()) + ".conf", content));
  }
  EXPECT_EQ(outcome(loadConfigFiles(paths)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoaderMergeTest,
    ::testing::Values(
        MergeCase{
            "SectionInBothFiles",
            {"[kiv-eu]\na = 1\nb = 1\n", "[kiv-eu]\nb = 2\nc = 2\n"},
            expectedDocument({{"DEFAULT", {}}, {"kiv-eu", {{"a", "1"}, {"b", "2"}, {"c", "2"}}}})},
        MergeCase{"TopKeysOfALaterFileJoinTheDefaultSection",
                  {"[s]\na = 1\n", "b = 2\n[t]\nc = 3\n"},
                  expectedDocument(
                      {{"DEFAULT", {{"b", "2"}}}, {"s", {{"a", "1"}}}, {"t", {{"c", "3"}}}})},
        MergeCase{"NumberingStartsAgainInEveryFile",
                  {"[s]\n- = a\n- = b\n", "[s]\n- = c\n"},
                  expectedDocument({{"DEFAULT", {}}, {"s", {{"#1", "c"}, {"#2", "b"}}}})},
        MergeCase{"ThreeFilesLastWins",
                  {"[s]\nk = etc\nonly = etc\n", "[s]\nk = home\n", "[s]\nk = local\n"},
                  expectedDocument({{"DEFAULT", {}}, {"s", {{"k", "local"}, {"only", "etc"}}}})},
        MergeCase{"AnErrorDiscardsEarlierFiles",
                  {"[s]\nk = 1\n", "[broken\n"},
                  expectedError("unclosed section: [broken\n")},
        MergeCase{"EmptyFilesStillMakeTheDefaultSection",
                  {"", "# only a comment\n"},
                  expectedDocument({{"DEFAULT", {}}})}),
    [](const auto& info) { return info.param.name; });

TEST(LoaderFiles, MissingFilesAreSkipped) {
  const TempDir dir;
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  const std::string good = dir.write("good.conf", "[s]\nk = v\n");
  EXPECT_EQ(outcome(loadConfigFiles({dir.file("missing.conf"), dir.file("no/such/dir/kiv.conf"),
                                     dir.file("dangling"), ""})),
            expectedDocument({{"DEFAULT", {}}}));
  EXPECT_EQ(outcome(loadConfigFiles({dir.file("missing.conf"), good, dir.file("missing.conf")})),
            expectedDocument({{"DEFAULT", {}}, {"s", {{"k", "v"}}}}));
}

TEST(LoaderFiles, NoPathsGiveADocumentWithoutSections) {
  const auto loaded = loadConfigFiles({});
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded.value()->sectionOrder().empty());
}

struct FileErrorCase {
  std::string name;
  // Prepares the folder and returns the paths to load and the expected error.
  std::function<std::pair<std::vector<std::string>, std::string>(const TempDir&)> setup;
};

void PrintTo(const FileErrorCase& c, std::ostream* out) {
  *out << c.name;
}

class LoaderFileErrorTest : public ::testing::TestWithParam<FileErrorCase> {};

TEST_P(LoaderFileErrorTest, EndsTheLoadWithThePlatformError) {
  const TempDir dir;
  const auto [paths, error] = GetParam().setup(dir);
  EXPECT_EQ(outcome(loadConfigFiles(paths)), expectedError(error));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoaderFileErrorTest,
    ::testing::Values(
        FileErrorCase{"DirectoryFailsAtTheByteOrderMark",
                      [](const TempDir& dir) {
                        const std::string good = dir.write("good.conf", "a = 1\n");
                        return std::pair{std::vector{good, dir.path()},
                                         "BOM: read " + dir.path() + ": is a directory"};
                      }},
        FileErrorCase{"PathThroughARegularFile",
                      [](const TempDir& dir) {
                        const std::string path = dir.write("file", "") + "/kiv.conf";
                        return std::pair{std::vector{path}, "open " + path + ": not a directory"};
                      }},
        FileErrorCase{"SymbolicLinkLoop",
                      [](const TempDir& dir) {
                        const std::string loop = dir.file("loop");
                        std::filesystem::create_symlink(loop, loop);
                        return std::pair{std::vector{loop},
                                         "open " + loop + ": too many levels of symbolic links"};
                      }},
        FileErrorCase{
            "NameTooLong",
            [](const TempDir& dir) {
              const std::string path = dir.file(std::string(300, 'n'));
              return std::pair{std::vector{path}, "open " + path + ": file name too long"};
            }},
        FileErrorCase{"NulInThePath",
                      [](const TempDir& dir) {
                        // Opening only up to the NUL would read good.conf instead.
                        const std::string path = dir.write("good.conf", "a = 1\n") + "\0x"s;
                        return std::pair{std::vector{path}, "open " + path + ": invalid argument"};
                      }},
        FileErrorCase{"TheFirstErrorEndsTheLoad",
                      [](const TempDir& dir) {
                        const std::string bad = dir.write("bad.conf", "oops\n");
                        return std::pair{std::vector{bad, dir.path()},
                                         "key-value delimiter not found: oops\n"s};
                      }}),
    [](const auto& info) { return info.param.name; });

// Runs `load` as the unprivileged user when the tests run as root, so that permissions count.
std::string outcomeWithoutPrivileges(const std::function<std::string()>& load) {
  if (::geteuid() != 0) return load();
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = load();
    const ssize_t written = ::write(pipeEnds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return "cannot drop privileges";
  return text;
}

TEST(LoaderFiles, PermissionDeniedEndsTheLoadHoweverGoodTheOtherFiles) {
  const TempDir dir;
  const std::string good = dir.write("good.conf", "[s]\nk = v\n");
  const std::string locked = dir.write("locked.conf", "[s]\nk = v\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::string text = outcomeWithoutPrivileges([&] {
    return outcome(loadConfigFiles({good, locked, good}));
  });
  if (text == "cannot drop privileges") GTEST_SKIP() << text;
  EXPECT_EQ(text, expectedError("open " + locked + ": permission denied"));
}

TEST(LoaderStreaming, LinesLongerThanTheBuffer) {
  const std::string longValue(3'000'000, 'v');
  const std::string longName(200'000, 'n');
  const auto loaded = loadText("[s]\n" + longName + " = " + longValue + "\nafter = 1\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const ConfigSection* s = loaded.value()->findSection("s").value();
  EXPECT_EQ(s->findKey(longName).value()->value(), longValue);
  EXPECT_EQ(s->findKey("after").value()->value(), "1");
}

TEST(LoaderStreaming, ManyLinesAcrossBufferBoundaries) {
  // Lines of every length from 1 to 300 bytes, so that line ends fall everywhere in the buffer.
  std::string content = "[s]\r\n";
  Keys keys;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = cat("k", std::to_string(i));
    const std::string value(static_cast<std::size_t>(i % 300), 'x');
    content += name + "=" + value + "\r\n";
    keys.emplace_back(name, value);
  }
  EXPECT_EQ(outcome(loadText(content)), expectedDocument({{"DEFAULT", {}}, {"s", keys}}));
}

TEST(LoaderStreaming, LongContinuedAndMultiLineValuesTakeLinearTime) {
  // Half a million lines each: building either value by rescans or copies would take hours.
  constexpr int kLines = 500'000;
  std::string content = "a = start\\\n";
  std::string continued = "start";
  for (int i = 0; i < kLines; ++i) {
    content += "  piece\\\n";
    continued += "piece";
  }
  content += "end\nb = `";
  std::string multi;
  for (int i = 0; i < kLines; ++i) {
    content += "line\n";
    multi += "line\n";
  }
  content += "`\n";
  continued += "end";

  const auto started = std::chrono::steady_clock::now();
  const auto loaded = loadText(content);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const ConfigSection* defaults = loaded.value()->findSection("").value();
  EXPECT_EQ(defaults->findKey("a").value()->value(), continued);
  EXPECT_EQ(defaults->findKey("b").value()->value(), multi);
  EXPECT_LT(elapsed, std::chrono::seconds(20));  // generous for sanitizer builds
}

TEST(LoaderInterpolation, ChainsOf99And100LinksFromAFile) {
  for (const int links : {99, 100}) {
    std::string content = "[kiv-eu]\n";
    for (int i = 0; i < links; ++i) {
      content += cat("k", std::to_string(i), " = %(k", std::to_string(i + 1), ")s\n");
    }
    content += cat("k", std::to_string(links), " = end\n");
    const auto loaded = loadText(content);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const ConfigKey* k0 = loaded.value()->findSection("kiv-eu").value()->findKey("k0").value();
    EXPECT_EQ(k0->expandedValue(), links == 99 ? "end" : "%(k100)s") << links << " links";
  }
}

}  // namespace
}  // namespace kiv::inifile
