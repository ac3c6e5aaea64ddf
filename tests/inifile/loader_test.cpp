// SPDX-License-Identifier: Apache-2.0
#include "inifile/loader.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "case_name.hpp"
#include "test_files.hpp"

namespace kiv::inifile {
namespace {

using namespace std::string_literals;
using kiv::testing::PrintTo;
using testing::cat;
using testing::fixturePath;
using testing::Keys;
using testing::render;
using testing::Sections;
using testing::TempDir;

// The outcome of a load as one text: the document rendered, or the error.
std::string outcome(const Result<std::unique_ptr<ConfigDocument>>& loaded) {
  // Both results become one string, so a single EXPECT_EQ covers success and failure, and a
  // mismatch prints the whole document or the error. The `error: ` prefix has to stay the same as
  // in `expectedError`.
  return loaded.ok() ? render(*loaded.value()) : "error: " + loaded.error().message();
}

// `render` is called here on the plain `Sections` table and in `outcome` on a loaded document. The
// tests rely on both overloads giving the same text for the same sections, keys and order.
std::string expectedDocument(const Sections& sections) {
  return render(sections);
}
std::string expectedError(const std::string& message) {
  return "error: " + message;
}

// Parsing, without a file.
Result<std::unique_ptr<ConfigDocument>> loadText(const std::string& content) {
  // The name matches the one `loadInPieces` passes, so both ways of loading differ only in how the
  // bytes arrive.
  return loadConfigFromMemory("kiv.conf", content);
}

// Hands out at most `piece` bytes per read, so that lines, values and the byte-order mark fall
// across reads.
class PieceSource final : public ByteSource {
 public:
  // Only a view is kept, so the bytes must outlive the source. `piece` must be at least 1, because
  // a read that gives 0 bytes stands for the end of the input.
  PieceSource(std::string_view bytes, std::size_t piece) : left_(bytes), piece_(piece) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    // The smallest of three limits wins: the room in the buffer, the bytes left and the piece
    // size. Once nothing is left the count is 0, which tells the parser that the input has ended.
    const std::size_t count = std::min({buffer.size(), left_.size(), piece_});
    left_.copy(buffer.data(), count);
    left_.remove_prefix(count);
    // The final read that returns 0 is counted too; `TheEndIsReadOnce` depends on that.
    ++reads_;
    return count;
  }

  // Counts calls to `read`, not bytes, so a test can tell whether the parser asked again after the
  // end.
  int reads() const { return reads_; }

 private:
  std::string_view left_;
  std::size_t piece_;
  int reads_ = 0;
};

Result<std::unique_ptr<ConfigDocument>> loadInPieces(const std::string& content,
                                                     std::size_t piece) {
  // Starts from a fresh document on each call, so nothing from one piece size can leak into the
  // next. If the parse fails, the partly filled document is destroyed on return and the caller
  // sees only the error.
  std::unique_ptr<ConfigDocument> document = newConfigDocument();
  PieceSource source(content, piece);
  if (Error error = parseConfig(*document, source, "kiv.conf")) return error;
  return document;
}

// One input and its single expected outcome. A case sets either `document` or `error`; when
// `error` is set, `document` is not looked at.
struct SyntaxCase {
  std::string name;
  // Raw bytes of the file. A hex escape swallows any hex digits after it, so a literal such as
  // `\xBF` followed by `b` is split in two. Content holding a NUL needs the `s` suffix, or the
  // string would stop at the NUL.
  std::string content;
  // Order counts, for sections and for keys. A successful load of a file lists `DEFAULT` first,
  // even if the file puts no key there.
  Sections document{};  // what the load gives, unless it fails
  // Where the message quotes a line, it does so without the leading whitespace but with its line
  // ending, so `  [abc\n` gives `[abc\n` and a CR LF ending appears as `\r\n`. An empty text means
  // that the load is expected to succeed.
  std::string error{};  // the error text that ends the load, if it fails
};

class LoaderSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

// Each case is parsed four times against the same expected text: once from memory, then in pieces
// of 1, 2 and 3 bytes.
TEST_P(LoaderSyntaxTest, Loads) {
  const SyntaxCase& c = GetParam();
  const std::string expected =
      c.error.empty() ? expectedDocument(c.document) : expectedError(c.error);
  EXPECT_EQ(outcome(loadText(c.content)), expected) << "file content: " << Quote(c.content);
  // However the input is cut into reads.
  for (const std::size_t piece : {1, 2, 3}) {
    // A three-byte mark comes whole in a read of 3 but is split in reads of 1 or 2, and a CR LF
    // pair can be split as well. The result must not depend on where the cuts fall.
    EXPECT_EQ(outcome(loadInPieces(c.content, piece)), expected) << piece << " bytes per read";
  }
}

// The document of a file whose keys all land in the default section.
Sections defaults(Keys keys) {
  // Passing an empty list still yields the section itself, which is what an empty file is expected
  // to produce.
  return {{"DEFAULT", std::move(keys)}};
}

// Two cases need tracing. In `DashKeysAreNumberedPerSection`, section `s` gets `#1`, `#2` and `#3`
// for b, c and d; reopening `[s]` restarts the count, so `- = f` overwrites `#1` and leaves the
// other two. In `TripleQuotedNameNeedsMoreThanSixBytes`, the line of four quotes, `=` and `1` has
// six bytes, so its first two quotes enclose an empty name. One line feed more makes seven bytes:
// the first three quotes then open a triple-quoted name, and no closing triple is found.
const SyntaxCase kSyntaxCases[] = {
    {.name = "EmptyFile", .content = "", .document = defaults({})},
    {.name = "OnlyBlankAndCommentLines",
     .content = "\n   \n# c\n ; c\n\t# [c]\n\r\n",
     .document = defaults({})},
    {.name = "LastLineWithoutLineFeed", .content = "a = 1", .document = defaults({{"a", "1"}})},
    {.name = "KeysBeforeTheFirstHeaderGoToTheDefaultSection",
     .content = "a = 1\n[s]\nb = 2\n",
     .document = {{"DEFAULT", {{"a", "1"}}}, {"s", {{"b", "2"}}}}},
    {.name = "HeaderNamingDEFAULT",
     .content = "a = 1\n[s]\nb = 2\n[DEFAULT]\nc = 3\n",
     .document = {{"DEFAULT", {{"a", "1"}, {"c", "3"}}}, {"s", {{"b", "2"}}}}},
    {.name = "LowerCaseDefaultIsAnOrdinarySection",
     .content = "[default]\nendpoint = x\n",
     .document = {{"DEFAULT", {}}, {"default", {{"endpoint", "x"}}}}},
    {.name = "RepeatedKeyEndsWithItsLastValueInItsFirstPlace",
     .content = "[s]\na = 1\nb = x\na = 2\n",
     .document = {{"DEFAULT", {}}, {"s", {{"a", "2"}, {"b", "x"}}}}},
    {.name = "ReopenedSectionKeepsItsPlace",
     .content = "[s]\na=1\n[t]\nb=2\n[s]\nc=3\n",
     .document = {{"DEFAULT", {}}, {"s", {{"a", "1"}, {"c", "3"}}}, {"t", {{"b", "2"}}}}},
    {.name = "ColonDelimiter", .content = "a: 1\n", .document = defaults({{"a", "1"}})},
    {.name = "FirstDelimiterSplits",
     .content = "a:b = c\nd=e:f\n",
     .document = defaults({{"a", "b = c"}, {"d", "e:f"}})},
    {.name = "DelimiterWithNothingAfterIt",
     .content = "a =\nb = \t \n",
     .document = defaults({{"a", ""}, {"b", ""}})},
    {.name = "IndentationHasNoMeaning",
     .content = "  [s]\n\ta = 1\n",
     .document = {{"DEFAULT", {}}, {"s", {{"a", "1"}}}}},
    {.name = "PlainNamesMayHoldSpacesHashAndSemicolon",
     .content = "my key = 1\na#b = 2\nc;d = 3\n",
     .document = defaults({{"my key", "1"}, {"a#b", "2"}, {"c;d", "3"}})},
    {.name = "SingleQuotesAroundANameArePartOfIt",
     .content = "'a' = 1\n",
     .document = defaults({{"'a'", "1"}})},
    {.name = "DoubleQuotedNameIsTrimmed",
     .content = "\" a b \" = 1\n",
     .document = defaults({{"a b", "1"}})},
    {.name = "BackquotedNameIsTrimmed",
     .content = "` x ` = 1\n",
     .document = defaults({{"x", "1"}})},
    {.name = "QuotedNameHoldsDelimitersAndComments",
     .content = "\"a=b:c#d;e\" = 1\n",
     .document = defaults({{"a=b:c#d;e", "1"}})},
    {.name = "QuotedNameMayBeginWithABracket",
     .content = "\"[x]\" = 1",
     .document = defaults({{"[x]", "1"}})},
    {.name = "TextBetweenNameQuoteAndDelimiterIsIgnored",
     .content = "\"a\" junk = 1\n",
     .document = defaults({{"a", "1"}})},
    {.name = "TripleQuotedName",
     .content = "\"\"\"a\"b\"\"\" = 1\n",
     .document = defaults({{"a\"b", "1"}})},
    {.name = "TripleQuotedNameNeedsMoreThanSixBytes",
     .content = "\"\"\"\"=1",
     .error = "error creating new key: empty key name"},
    {.name = "TripleQuotedNameOfSevenBytes",
     .content = "\"\"\"\"=1\n",
     .error = "missing closing key quote: \"\"\"\"=1\n"},
    {.name = "DashKeysAreNumberedPerSection",
     .content = "- = a\n[s]\n- = b\n - = c\n\"-\" = d\n[t]\n- = e\n[s]\n- = f\n",
     .document = {{"DEFAULT", {{"#1", "a"}}},
                  {"s", {{"#1", "f"}, {"#2", "c"}, {"#3", "d"}}},
                  {"t", {{"#1", "e"}}}}},
    {.name = "InlineComments",
     .content = "a = abc#def\nb = abc;def\nc = abc ; note\nd = # all comment\n",
     .document = defaults({{"a", "abc"}, {"b", "abc"}, {"c", "abc"}, {"d", ""}})},
    {.name = "EnclosingQuotesAreRemoved",
     .content = "a = \"x y\"\nb = 'x y'\nc = \"x\" # note\nd = \"\"\ne = ''\n",
     .document = defaults({{"a", "x y"}, {"b", "x y"}, {"c", "x"}, {"d", ""}, {"e", ""}})},
    {.name = "QuotesThatAreNotOnePairStay",
     .content = "a = \"x\"y\"\nb = \"\nc = 'x\"\nd = x\"\n",
     .document = defaults({{"a", "\"x\"y\""}, {"b", "\""}, {"c", "'x\""}, {"d", "x\""}})},
    {.name = "OnlyOnePairOfQuotesIsRemovedSingleFirst",
     .content = "a = '\"x\"'\nb = \"'x'\"\n",
     .document = defaults({{"a", "\"x\""}, {"b", "'x'"}})},
    {.name = "CommentCutComesBeforeQuoteRemoval",
     .content = "a = \"x#y\"\nb = 'p;q'\n",
     .document = defaults({{"a", "\"x"}, {"b", "'p"}})},
    {.name = "BackquotedValueKeepsEverything",
     .content = "a = `x#y;z` trailing\nb = `  x  `\nc = `x`y`\n",
     .document = defaults({{"a", "x#y;z"}, {"b", "  x  "}, {"c", "x`y"}})},
    {.name = "TripleQuotedValue",
     .content = "a = \"\"\"x#y\"\"\" # c\nb = \"\"\"\"\"\"\n",
     .document = defaults({{"a", "x#y"}, {"b", ""}})},
    {.name = "TripleQuoteAloneIsNoQuotedValue",
     .content = "a = \"\"\"",
     .document = defaults({{"a", "\"\"\""}})},
    {.name = "EmptyBackquotes", .content = "a = ``\n", .document = defaults({{"a", ""}})},
    {.name = "MultiLineValue",
     .content = "a = `first\n  second # no comment\n[no header]\nlast` after\nb = 2\n",
     .document = defaults({{"a", "first\n  second # no comment\n[no header]\nlast"}, {"b", "2"}})},
    {.name = "MultiLineValueKeepsCarriageReturns",
     .content = "a = `x\r\ny`\r\n",
     .document = defaults({{"a", "x\r\ny"}})},
    {.name = "MultiLineValueEndsAtTheLastQuoteOfItsLine",
     .content = "a = `x\ny`z`w\n",
     .document = defaults({{"a", "x\ny`z"}})},
    {.name = "MultiLineValueClosedOnTheLastLine",
     .content = "a = `x\ny`",
     .document = defaults({{"a", "x\ny"}})},
    {.name = "MultiLineTripleQuotedValue",
     .content = "a = \"\"\"\nline\n\"\"\"\n",
     .document = defaults({{"a", "\nline\n"}})},
    {.name = "MultiLineValueNeverClosed",
     .content = "a = `abc\ndef\n",
     .error = R"(missing closing key quote from "`abc\n" to "")"},
    {.name = "MultiLineValueNeverClosedNoFinalLineFeed",
     .content = "a =   `abc\r\ndef",
     .error = R"(missing closing key quote from "`abc\r\n" to "def")"},
    {.name = "MultiLineValueOpenedOnTheLastLine",
     .content = "a = `abc",
     .error = R"(missing closing key quote from "`abc" to "")"},
    {.name = "ContinuedValue",
     .content = "a = one \\\n   two\n",
     .document = defaults({{"a", "one two"}})},
    {.name = "ContinuedValueOverSeveralLines",
     .content = "a = x\\\n  y\\\n z\nb = 1\n",
     .document = defaults({{"a", "xyz"}, {"b", "1"}})},
    {.name = "ContinuationLinesAreNeverCommentsHeadersOrKeys",
     .content = "a = x\\\n# c\\\n[h]\\\nk = v\n",
     .document = defaults({{"a", "x# c[h]k = v"}})},
    {.name = "BlankLineEndsTheContinuationAndIsConsumed",
     .content = "a = x\\\n \t\n  b = 2\n",
     .document = defaults({{"a", "x"}, {"b", "2"}})},
    {.name = "ContinuationEndsWithTheInput",
     .content = "a = x\\\ny\\",
     .document = defaults({{"a", "xy"}})},
    {.name = "ContinuationOnTheLastLine", .content = "a = x\\", .document = defaults({{"a", "x"}})},
    {.name = "ContinuedValueKeepsQuotesAndComments",
     .content = "a = \"x # y\\\nz\"\n",
     .document = defaults({{"a", "\"x # yz\""}})},
    {.name = "BackslashBeforeACommentDoesNotContinue",
     .content = "a = abc\\ # note\nb = 1\n",
     .document = defaults({{"a", "abc\\"}, {"b", "1"}})},
    {.name = "BackslashesAreOrdinary",
     .content = "a = c:\\dir\\x\n",
     .document = defaults({{"a", "c:\\dir\\x"}})},
    {.name = "IndentedLineIsNoContinuation",
     .content = "a = 1\n  more text\n",
     .error = "key-value delimiter not found: more text\n"},
    {.name = "UnicodeWhitespace",
     .content = "\xC2\xA0\xE3\x80\x80"
                "a\xE2\x80\x83=\xE2\x80\xAF v \xC2\x85\xE2\x80\xA8\n"
                "\xE1\x9A\x80# comment\n"
                "\xE2\x81\x9F[s]\xE2\x80\x8A\n"
                "b\xE2\x80\x80=\xE2\x80\xA9w\xE2\x80\x8A\n",
     .document = {{"DEFAULT", {{"a", "v"}}}, {"s", {{"b", "w"}}}}},
    {.name = "AsciiWhitespace", .content = "\va\f=\t1\v\n", .document = defaults({{"a", "1"}})},
    {.name = "InvalidUtf8IsNoWhitespace",
     .content = "a = \xA0x\xC2\nb = \xE2\x80\n",
     .document = defaults({{"a", "\xA0x\xC2"}, {"b", "\xE2\x80"}})},
    {.name = "ByteOrderMarkInsideIsNoWhitespace",
     .content = "a = 1\n\xEF\xBB\xBF"
                "b = 2\n",
     .document = defaults({{"a", "1"},
                           {"\xEF\xBB\xBF"
                            "b",
                            "2"}})},
    {.name = "NulIsNoWhitespace",
     .content = "a = \0x\0\n"s,
     .document = defaults({{"a", "\0x\0"s}})},
    {.name = "CarriageReturnsAloneMakeOneLine",
     .content = "a=1\rb=2\r",
     .document = defaults({{"a", "1\rb=2"}})},
    {.name = "SpacesInsideBracketsArePartOfTheName",
     .content = "[ kiv-eu ]\na=1\n",
     .document = {{"DEFAULT", {}}, {" kiv-eu ", {{"a", "1"}}}}},
    {.name = "TextAfterTheHeaderIsIgnored",
     .content = "[s] junk ; c\n",
     .document = {{"DEFAULT", {}}, {"s", {}}}},
    {.name = "TheLastBracketClosesTheHeader",
     .content = "[a]b] c\n[x[y#z;w]\n",
     .document = {{"DEFAULT", {}}, {"a]b", {}}, {"x[y#z;w", {}}}},
    {.name = "EmptySectionName", .content = "[]\n", .error = "empty section name"},
    {.name = "UnclosedSection", .content = "a = 1\n  [abc\n", .error = "unclosed section: [abc\n"},
    {.name = "UnclosedSectionQuotesTheCarriageReturn",
     .content = "[s\r\n",
     .error = "unclosed section: [s\r\n"},
    {.name = "StrayLine",
     .content = "a = 1\nstray text\nb = 2\n",
     .error = "key-value delimiter not found: stray text\n"},
    {.name = "KeyWithoutDelimiterIsNoBoolean",
     .content = "flag",
     .error = "key-value delimiter not found: flag"},
    {.name = "LineBeginningWithEquals", .content = "= x\n", .error = "empty key name: = x\n"},
    {.name = "LineBeginningWithColon", .content = " : x\r\n", .error = "empty key name: : x\r\n"},
    {.name = "QuotedNameWithoutClosingQuote",
     .content = "\"abc = 1\n",
     .error = "missing closing key quote: \"abc = 1\n"},
    {.name = "QuotedNameWithoutDelimiterAfterIt",
     .content = "\"a=b\" x\n",
     .error = "key-value delimiter not found: \"a=b\" x\n"},
    {.name = "EmptyQuotedName",
     .content = "`  ` = 1\n",
     .error = "error creating new key: empty key name"},
    {.name = "Utf8ByteOrderMarkIsDropped",
     .content = "\xEF\xBB\xBF[s]\na=1",
     .document = {{"DEFAULT", {}}, {"s", {{"a", "1"}}}}},
    {.name = "HalfAByteOrderMarkStays",
     .content = "\xEF\xBB"
                "a=1",
     .document = defaults({{"\xEF\xBB"
                            "a",
                            "1"}})},
    {.name = "OnlyOneMarkIsDropped",
     .content = "\xFF\xFE\xEF\xBB\xBF"
                "a=1",
     .document = defaults({{"\xEF\xBB\xBF"
                            "a",
                            "1"}})},
    {.name = "MarkAlone", .content = "\xFE\xFF", .document = defaults({})},
    {.name = "OneByteIsNoMark", .content = "\xFF", .error = "key-value delimiter not found: \xFF"},
};

// GoogleTest accepts only distinct names made of letters, digits and underscores from the name
// generator, so a new case needs a `name` that is not yet used in this table.
INSTANTIATE_TEST_SUITE_P(Lines, LoaderSyntaxTest, ::testing::ValuesIn(kSyntaxCases),
                         kiv::testing::ByCaseName());

TEST(LoaderFixtures, LineEndsAndByteOrderMarks) {
  // Expected for the file with plain line feeds and, unchanged, for the one with a byte-order
  // mark, which must leave no trace in the first key.
  const Sections lf = {{"DEFAULT", {{"top", "level"}, {"region", "kiv-eu"}}},
                       {"kiv-eu",
                        {{"application_key", "my-app-key"},
                         {"consumer_key", "quoted value"},
                         {"secret", "with # and ; kept"},
                         {"multi", "first\n  second\nlast"},
                         {"continued", "one two"},
                         {"#1", "numbered"}}}};
  Sections crlf = lf;
  // The indices follow the order of the table above: section 1 is `kiv-eu` and its key 3 is
  // `multi`. Adding an entry before either one means changing them here.
  crlf[1].second[3].second = "first\r\n  second\r\nlast";  // the line breaks inside keep their CR

  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("lf.conf")})), render(lf));
  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("utf8_bom.conf")})), render(lf));
  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("crlf.conf")})), render(crlf));
}

TEST(LoaderFixtures, Utf16KeepsItsZeroBytes) {
  // The mark is dropped but the text is not decoded. In big-endian order `a=1` is 00 61 00 3D 00
  // 31 00 followed by the line feed; split at 3D, the name is 00 61 00 and the value 00 31 00.
  // Zero bytes are not whitespace, so trimming leaves them. The value's literal is split because
  // `\01` would be read as a single octal escape.
  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("utf16be.conf")})), render(defaults({{"\0a\0"s,
                                                                                       "\0"
                                                                                       "1\0"s}})));
  // In little-endian order a line feed is 0A 00. The parser cuts after 0A, so the 00 opens the
  // next line; the bracket is then no longer the first byte, and the line is taken for a key
  // without a delimiter instead of a header.
  EXPECT_EQ(outcome(loadConfigFiles({fixturePath("utf16le.conf")})),
            expectedError("key-value delimiter not found: \0[\0s\0]\0\n"s));
}

TEST(LoaderFixtures, WorkedExample) {
  const TempDir dir;
  // The first path lies in a fresh folder where nothing was written, so it is skipped and the two
  // fixtures alone make up the document.
  const auto loaded = loadConfigFiles(
      {dir.File("etc/kiv.conf"), fixturePath("home.conf"), fixturePath("local.conf")});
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
  // `DEFAULT` and the lower-case `default` are separate sections, so the `endpoint` found above
  // must not show up among the default section's keys.
  EXPECT_FALSE(document.findSection("").value()->findKey("endpoint").ok());
}

struct MergeCase {
  std::string name;
  // Each string becomes a file of its own, and a later one overrides an earlier one for the same
  // key of the same section.
  std::vector<std::string> files;  // the contents of the files, loaded in this order
  Sections document{};             // what the load gives, unless it fails
  std::string error{};             // the error text that ends the load, if it fails
};

class LoaderMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(LoaderMergeTest, LaterFilesOverrideKeyByKey) {
  const MergeCase& c = GetParam();
  const TempDir dir;
  std::vector<std::string> paths;
  for (const std::string& content : c.files) {
    // The size is taken before the new path is added, so the files are called 0.conf, 1.conf and
    // so on, and the load order equals the order in the case.
    paths.push_back(dir.Write(std::to_string(paths.size()) + ".conf", content));
  }
  EXPECT_EQ(outcome(loadConfigFiles(paths)),
            c.error.empty() ? expectedDocument(c.document) : expectedError(c.error));
}

// Merging works on the final key names. In `NumberingStartsAgainInEveryFile` the first file makes
// `#1` = a and `#2` = b; the second counts from 1 again, so its c replaces a while b stays. Keys
// and sections keep the place where they first appeared, whichever file sets the last value.
const MergeCase kMergeCases[] = {
    {.name = "SectionInBothFiles",
     .files = {"[kiv-eu]\na = 1\nb = 1\n", "[kiv-eu]\nb = 2\nc = 2\n"},
     .document = {{"DEFAULT", {}}, {"kiv-eu", {{"a", "1"}, {"b", "2"}, {"c", "2"}}}}},
    {.name = "TopKeysOfALaterFileJoinTheDefaultSection",
     .files = {"[s]\na = 1\n", "b = 2\n[t]\nc = 3\n"},
     .document = {{"DEFAULT", {{"b", "2"}}}, {"s", {{"a", "1"}}}, {"t", {{"c", "3"}}}}},
    {.name = "NumberingStartsAgainInEveryFile",
     .files = {"[s]\n- = a\n- = b\n", "[s]\n- = c\n"},
     .document = {{"DEFAULT", {}}, {"s", {{"#1", "c"}, {"#2", "b"}}}}},
    {.name = "ThreeFilesLastWins",
     .files = {"[s]\nk = etc\nonly = etc\n", "[s]\nk = home\n", "[s]\nk = local\n"},
     .document = {{"DEFAULT", {}}, {"s", {{"k", "local"}, {"only", "etc"}}}}},
    {.name = "AnErrorDiscardsEarlierFiles",
     .files = {"[s]\nk = 1\n", "[broken\n"},
     .error = "unclosed section: [broken\n"},
    {.name = "EmptyFilesStillMakeTheDefaultSection",
     .files = {"", "# only a comment\n"},
     .document = {{"DEFAULT", {}}}},
};

INSTANTIATE_TEST_SUITE_P(Files, LoaderMergeTest, ::testing::ValuesIn(kMergeCases),
                         kiv::testing::ByCaseName());

// Hands out `bytes`, then fails instead of telling the end.
class FailingSource final : public ByteSource {
 public:
  // Keeps a view only, so the bytes must outlive the source.
  explicit FailingSource(std::string_view bytes) : left_(bytes) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    // The check comes before any copying, so a source built without bytes fails on its very first
    // read, and one with bytes fails on the read after the last of them.
    if (left_.empty()) return Error::New("read pipe: input/output error");
    const std::size_t count = std::min(buffer.size(), left_.size());
    left_.copy(buffer.data(), count);
    left_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view left_;
};

TEST(LoaderSources, AFailedReadEndsTheParseWithTheSourcesError) {
  auto document = newConfigDocument();
  FailingSource empty("");
  // The very first read looks for the byte-order mark, hence the `BOM: ` prefix. The same failure
  // further into the input carries no prefix, as the second half of this test shows.
  const Error atOnce = parseConfig(*document, empty, "first");
  EXPECT_EQ(atOnce.message(), "BOM: read pipe: input/output error");
  // `As` gives a null pointer when the error holds no such type, so this must be an ASSERT: the
  // next line dereferences the result.
  ASSERT_NE(atOnce.As<LoadError>(), nullptr);
  EXPECT_EQ(*atOnce.As<LoadError>(), (LoadError{"first", 0}));

  // Later, the error stands as it is, at no line; the lines before it stay in the document.
  FailingSource later("[s]\na = 1\nb = 2");
  const Error afterLines = parseConfig(*document, later, "second");
  EXPECT_EQ(afterLines.message(), "read pipe: input/output error");
  ASSERT_NE(afterLines.As<LoadError>(), nullptr);
  EXPECT_EQ(*afterLines.As<LoadError>(), (LoadError{"second", 0}));
  // `b = 2` is absent because no line feed followed it: more bytes might still have belonged to
  // the line when the read failed. At a regular end of input the same unfinished line would count,
  // as in `LastLineWithoutLineFeed`.
  EXPECT_EQ(render(*document), expectedDocument({{"DEFAULT", {}}, {"s", {{"a", "1"}}}}));
}

TEST(LoaderSources, TheEndIsReadOnce) {
  // Another read after the end could wait for more input.
  auto document = newConfigDocument();
  // The input ends in a backslash and a line feed, so the parser meets the end while looking for a
  // continuation line. It has to remember that when it goes on to look for the next key, or it
  // would read once more.
  PieceSource source("a = `1\n2`\nb = x\\\n", 2);
  ASSERT_TRUE(parseConfig(*document, source, "kiv.conf").ok());
  // Eight reads give 2 bytes each, the ninth gives the last byte and the tenth gives 0. The short
  // ninth read must not be mistaken for the end.
  EXPECT_EQ(source.reads(), 10);  // 17 bytes in pieces of 2, then the end
  EXPECT_EQ(render(*document), expectedDocument(defaults({{"a", "1\n2"}, {"b", "x"}})));
}

TEST(LoaderFiles, MissingFilesAreSkipped) {
  const TempDir dir;
  // The link itself exists, but opening it reports that its target does not, so it counts as a
  // missing file too.
  std::filesystem::create_symlink(dir.File("nowhere"), dir.File("dangling"));
  const std::string good = dir.Write("good.conf", "[s]\nk = v\n");
  // Although nothing could be opened, the default section is there. This differs from a load with
  // an empty list of paths, which makes no section at all.
  EXPECT_EQ(outcome(loadConfigFiles({dir.File("missing.conf"), dir.File("no/such/dir/kiv.conf"),
                                     dir.File("dangling"), ""})),
            expectedDocument({{"DEFAULT", {}}}));
  // A missing file neither stops the files after it nor disturbs what was loaded before it.
  EXPECT_EQ(outcome(loadConfigFiles({dir.File("missing.conf"), good, dir.File("missing.conf")})),
            expectedDocument({{"DEFAULT", {}}, {"s", {{"k", "v"}}}}));
}

TEST(LoaderFiles, NoPathsGiveADocumentWithoutSections) {
  const auto loaded = loadConfigFiles({});
  ASSERT_TRUE(loaded.ok());
  // The default section comes into being with the first path handled, not with the document, so
  // code that uses such a document cannot take the section for granted.
  EXPECT_TRUE(loaded.value()->sectionOrder().empty());
}

// The paths of a load and the error that ends it.
struct FailingLoad {
  std::vector<std::string> paths;
  // Written without the `error: ` prefix, which `expectedError` adds.
  std::string error;
};

struct FileErrorCase {
  std::string name;
  // A function rather than plain data, because the expected message contains the path of a folder
  // that exists only once the test runs.
  std::function<FailingLoad(const TempDir&)> setup;  // prepares the folder
};

class LoaderFileErrorTest : public ::testing::TestWithParam<FileErrorCase> {};

TEST_P(LoaderFileErrorTest, EndsTheLoadWithThePlatformError) {
  const TempDir dir;
  // The setup has to run before the load, and `dir` has to live through it, since the paths point
  // into that folder.
  const FailingLoad load = GetParam().setup(dir);
  EXPECT_EQ(outcome(loadConfigFiles(load.paths)), expectedError(load.error));
}

// Only a file that does not exist is skipped. The other failures end the load, and the message
// names the operation, the path and the system's reason.
const FileErrorCase kFileErrorCases[] = {
    {.name = "DirectoryFailsAtTheByteOrderMark",
     .setup =
         [](const TempDir& dir) {
           const std::string good = dir.Write("good.conf", "a = 1\n");
           // A directory can be opened for reading, and only the read fails. That is why the
           // message says `read` instead of `open` and carries the prefix of the byte-order-mark
           // check. The good file before it does not rescue the load.
           return FailingLoad{.paths = {good, dir.path().string()},
                              .error = "BOM: read " + dir.path().string() + ": is a directory"};
         }},
    {.name = "PathThroughARegularFile",
     .setup =
         [](const TempDir& dir) {
           // A regular file stands where a folder is needed. The system reports this differently
           // from a missing file, so the path is not skipped.
           const std::string path = dir.Write("file", "") + "/kiv.conf";
           return FailingLoad{.paths = {path}, .error = "open " + path + ": not a directory"};
         }},
    {.name = "SymbolicLinkLoop",
     .setup =
         [](const TempDir& dir) {
           const std::string loop = dir.File("loop");
           // The link points to itself, so following it can never reach a file.
           std::filesystem::create_symlink(loop, loop);
           return FailingLoad{.paths = {loop},
                              .error = "open " + loop + ": too many levels of symbolic links"};
         }},
    {.name = "NameTooLong",
     .setup =
         [](const TempDir& dir) {
           // 300 characters are more than the 255 bytes that common file systems allow for one
           // name.
           const std::string path = dir.File(std::string(300, 'n'));
           return FailingLoad{.paths = {path}, .error = "open " + path + ": file name too long"};
         }},
    {.name = "NulInThePath",
     .setup =
         [](const TempDir& dir) {
           // Opening only up to the NUL would read good.conf instead.
           const std::string path = dir.Write("good.conf", "a = 1\n") + "\0x"s;
           // The message repeats the path in full, including the NUL and the `x` after it, and the
           // comparison covers those bytes as well.
           return FailingLoad{.paths = {path}, .error = "open " + path + ": invalid argument"};
         }},
    {.name = "TheFirstErrorEndsTheLoad",
     .setup =
         [](const TempDir& dir) {
           const std::string bad = dir.Write("bad.conf", "oops\n");
           // Both paths would fail, each with its own message, so the text shows which one ended
           // the load.
           return FailingLoad{.paths = {bad, dir.path().string()},
                              .error = "key-value delimiter not found: oops\n"};
         }},
};

INSTANTIATE_TEST_SUITE_P(Files, LoaderFileErrorTest, ::testing::ValuesIn(kFileErrorCases),
                         kiv::testing::ByCaseName());

// Runs `load` as the unprivileged user when the tests run as root, so that permissions count.
std::string outcomeWithoutPrivileges(const std::function<std::string()>& load) {
  // Without root rights the permissions already count, so the load can run in this process.
  if (::geteuid() != 0) return load();
  // A process that gives up root cannot take it back, and the remaining tests may need it. So a
  // child process drops the rights, runs the load and sends the text back through this pipe.
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    // The group must change first, because after `setuid` the process would no longer be allowed
    // to change it. Exit status 2 is kept for this failure, and the parent looks for exactly that
    // value.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // This runs in the child's copy of memory. Only the returned text gets back to the parent; a
    // failed expectation inside `load` would be lost.
    const std::string text = load();
    // The child leaves through `_exit` afterwards, so it neither runs the exit handlers nor
    // flushes the output buffers that it inherited from the test program.
    const ssize_t written = ::write(pipeEnds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  // The parent has just closed its own copy of the writing end. If it stayed open, the read loop
  // below would never see the end of the pipe and would hang.
  std::string text;
  char chunk[4096];
  // Reading comes before `waitpid`. A text larger than the pipe's capacity blocks the child until
  // someone reads, so waiting first could leave both processes stuck.
  for (ssize_t got; (got = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The caller compares against this exact text to skip the test, so the two strings must stay the
  // same.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return "cannot drop privileges";
  return text;
}

TEST(LoaderFiles, PermissionDeniedEndsTheLoadHoweverGoodTheOtherFiles) {
  const TempDir dir;
  const std::string good = dir.Write("good.conf", "[s]\nk = v\n");
  const std::string locked = dir.Write("locked.conf", "[s]\nk = v\n");
  // With no permission bits set even the owner cannot open the file, but root still can, which is
  // why the load below goes through `outcomeWithoutPrivileges`.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // The unprivileged user is not the folder's owner and needs the execute bit to reach the files
  // in it. Without it the first file would already be refused, and the error would name `good`
  // instead of `locked`.
  std::filesystem::permissions(
      dir.path().string(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::string text = outcomeWithoutPrivileges([&] {
    return outcome(loadConfigFiles({good, locked, good}));
  });
  // An environment that does not let the process change its user cannot show the behaviour, so the
  // test is skipped instead of failing.
  if (text == "cannot drop privileges") GTEST_SKIP() << text;
  EXPECT_EQ(text, expectedError("open " + locked + ": permission denied"));
}

TEST(LoaderStreaming, LinesLongerThanTheBuffer) {
  const std::string longValue(3'000'000, 'v');
  const std::string longName(200'000, 'n');
  // Name and value share one line of about 3.2 million bytes. The short key after it shows that
  // the parser finds the right place again once the long line is done.
  const auto loaded = loadText("[s]\n" + longName + " = " + longValue + "\nafter = 1\n");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The section belongs to the document, so the pointer is good only as long as `loaded` lives.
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
    // Lengths run from 0 to 299 and then start over, so ten keys have an empty value. The CR
    // before each line feed must be trimmed away, even when a read separates the two.
    const std::string value(static_cast<std::size_t>(i % 300), 'x');
    content += name + "=" + value + "\r\n";
    keys.emplace_back(name, value);
  }
  EXPECT_EQ(outcome(loadText(content)), expectedDocument({{"DEFAULT", {}}, {"s", keys}}));
}

// Long values gathered over several lines are handed to the document whole: the same key set
// again, shorter or longer, from the file or afterwards, and the loader's next value, stay right.
TEST(LoaderStreaming, LongGatheredValuesSetAgain) {
  std::string content = "[s]\nk = `";
  std::string multi;
  // 20,000 times 11 bytes makes a value of 220,000 bytes.
  for (int i = 0; i < 20'000; ++i) multi += "multi-line\n";
  // Right after the long value comes a short gathered one under another key, which must hold
  // nothing left over from it. Then `k` is set to a short text, and set once more by a value that
  // continues over the lines added below.
  content += multi + "`\nnext = `a\nb`\nk = short\nk = start\\\n";
  std::string continued = "start";
  // Longer than the first value: it is taken over again, not written over it.
  for (int i = 0; i < 60'000; ++i) {
    // The indentation is removed before the lines are joined, so each line adds just the five
    // letters of `piece`. The full value has 300,008 bytes, against 220,000 for the first one.
    content += "  piece\\\n";
    continued += "piece";
  }
  content += "end\nother = `x\ny`\n";
  continued += "end";

  const auto loaded = loadText(content);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // `s` already exists, so `addSection` returns that section with its keys instead of an empty
  // one. The result can be modified, which the `setKey` calls below need.
  ConfigSection* s = loaded.value()->addSection("s").value();
  EXPECT_EQ(s->findKey("k").value()->value(), continued);
  EXPECT_EQ(s->findKey("next").value()->value(), "a\nb");
  EXPECT_EQ(s->findKey("other").value()->value(), "x\ny");
  ASSERT_TRUE(s->setKey("k", "now short").ok());
  EXPECT_EQ(s->findKey("k").value()->value(), "now short");
  // 440,000 bytes, longer than anything `k` has held so far, so the value has to grow after it was
  // cut down to a short one.
  ASSERT_TRUE(s->setKey("k", multi + multi).ok());
  EXPECT_EQ(s->findKey("k").value()->value(), multi + multi);
  // `k` was set three times in the file and twice here, yet it is listed once and in its first
  // place.
  EXPECT_EQ(s->keyOrder(), (std::vector<std::string>{"k", "next", "other"}));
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
  // `end` has no backslash and so completes `a`. The backquote then opens `b`, whose lines must
  // not be searched again from the start each time one is added.
  content += "end\nb = `";
  std::string multi;
  for (int i = 0; i < kLines; ++i) {
    content += "line\n";
    multi += "line\n";
  }
  content += "`\n";
  continued += "end";

  // The clock starts after the content has been built, so only the load is timed. A steady clock
  // is not affected by changes to the system time.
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
      // Each key refers to the next one: `k0` holds `%(k1)s`, `k1` holds `%(k2)s`, and the last
      // key holds the plain text `end`.
      content += cat("k", std::to_string(i), " = %(k", std::to_string(i + 1), ")s\n");
    }
    content += cat("k", std::to_string(links), " = end\n");
    const TempDir dir;
    const auto loaded = loadConfigFiles({dir.Write("kiv.conf", content)});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const ConfigKey* k0 = loaded.value()->findSection("kiv-eu").value()->findKey("k0").value();
    // Expansion stops after 99 replacements. After n of them the text of `k0` reads `%(k` followed
    // by n + 1, unless the chain has ended. With 99 links the 99th replacement brings in `end`;
    // with 100 links it brings in `%(k100)s`, which stays in the result as plain text.
    EXPECT_EQ(k0->expandedValue(), links == 99 ? "end" : "%(k100)s") << links << " links";
  }
}

}  // namespace
}  // namespace kiv::inifile
