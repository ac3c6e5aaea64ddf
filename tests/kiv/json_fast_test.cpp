// SPDX-License-Identifier: Apache-2.0
// The fast answer decoder: the decoding rules on their edges, the same outcome as the JSON
// library's parser (error texts included), and the shapes it must take without giving up.
#include "kiv/internal/json/json_fast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "corpus.hpp"
#include "fuzz_json_fast_check.hpp"
#include "kiv/internal/json/json_reference.hpp"
#include "kiv/json.hpp"

namespace {

using kiv::testing::PrintTo;

// One row of the table that the two text decoders are held to. Every field has a default, so a row
// sets just what it needs. A non-empty `error` turns the row into a failure row: `texts` is then
// not read, and the fast scan is expected to return false whatever `fast` says. A row with `fast`
// false and no `error` must still decode through DecodeJSON.
struct TextsCase {
  const char* name = "";
  std::string body = {};
  std::vector<std::string> texts = {};  // what decodes, when `error` is empty
  std::string error = {};               // a part of the error text
  bool fast = true;                     // the fast decoder takes it (or refuses it, for errors)
};

class TextsTest : public ::testing::TestWithParam<TextsCase> {};

// Each case through both decoders and both list destinations.
TEST_P(TextsTest, DecodesAsTheLibrary) {
  const TextsCase& c = GetParam();
  std::vector<std::string> want;
  bool is_null = false;
  // The reference decoder supplies the exact error text for failure rows; for rows that decode,
  // the row's own `texts` are the yardstick.
  const kiv::Error want_error = kiv::internal::ReferenceDecodeTexts(c.body, want, is_null);

  // The list has two internal forms, chosen by this limit. With zero nothing lies below the limit,
  // so the same body is also scanned into the form with a view per text.
  for (const std::size_t compact_limit :
       {kiv::internal::TextListAccess::kCompactLimit, std::size_t{0}}) {
    kiv::TextList fast;
    bool fast_null = false;
    // The return value says whether the fast scan took the body. False does not by itself mean bad
    // input: the row with a byte order mark is refused here and still has to yield "a" from
    // DecodeJSON below.
    EXPECT_EQ(kiv::internal::FastScanTexts(c.body, fast, fast_null, compact_limit),
              c.fast && c.error.empty());
    if (c.fast && c.error.empty()) {
      EXPECT_EQ(std::vector<std::string>(fast.begin(), fast.end()), c.texts) << compact_limit;
    }
  }

  std::vector<std::string> list;
  const kiv::Error e = kiv::detail::DecodeJSON(c.body, list);
  std::vector<std::string> seen;
  // The callback copies the texts into owned strings, so the comparison does not depend on how
  // long the list lives. `seen` also stays empty unless the callback runs with texts, which the
  // failure branch relies on.
  kiv::TextListView view{[&seen](const kiv::TextList& texts) {
    seen.assign(texts.begin(), texts.end());
    return kiv::Error();
  }};
  const kiv::Error view_error = kiv::detail::DecodeJSON(c.body, view);
  if (c.error.empty()) {
    ASSERT_TRUE(e.ok()) << e.message();
    ASSERT_TRUE(view_error.ok()) << view_error.message();
    EXPECT_EQ(list, c.texts);
    EXPECT_EQ(seen, c.texts);
  } else {
    // Stops the row if the library accepts the body; comparing messages would then say nothing
    // about a failure.
    ASSERT_TRUE(want_error) << "the library takes it";
    // The whole message must equal the library's, whichever destination is used. The row's `error`
    // is only a fragment, checked afterwards to show that the body failed for the intended reason.
    EXPECT_EQ(e.message(), want_error.message());
    EXPECT_EQ(view_error.message(), want_error.message());
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    // No part of a list may reach the callback before the error is known: in ["a",2] the first
    // text is good, yet it must not be handed over.
    EXPECT_TRUE(seen.empty());
  }
}

// The length is given because the text holds a zero byte. Built from the bare literal, the string
// would end after three bytes and test a missing quote instead of a raw control byte.
const std::string kNul("[\"a\0\"]", 6);

// The UTF-8 rows sit on both sides of each boundary: ED 9F BF is U+D7FF and decodes, while ED A0
// 80 would be U+D800, a surrogate, and fails; F4 8F BF BF is U+10FFFF, and F4 90 80 80 is one past
// it. The escaped pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A syntax error
// outranks a wrong kind: the 2 in ["a",2,) alone would be a type error, but the broken end is what
// gets reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextsTest,
    ::testing::Values(
        TextsCase{.name = "plain",
                  .body = R"(["vps-1.kiv.example","b"])",
                  .texts = {"vps-1.kiv.example", "b"}},
        TextsCase{.name = "spaces everywhere",
                  .body = " \r\n\t[ \"a\" ,\n\"b\"\t] ",
                  .texts = {"a", "b"}},
        TextsCase{.name = "empty", .body = "[ ]", .texts = {}},
        TextsCase{
            .name = "first value only", .body = R"(["a"] ["b"] not json at all {)", .texts = {"a"}},
        TextsCase{.name = "first value only, invalid UTF-8 after it",
                  .body = "[\"a\"]\xff\xfe",
                  .texts = {"a"}},
        TextsCase{.name = "escapes",
                  .body = R"(["\"\\\/\b\f\n\r\t","\u00e9\u20AC","\u0000x"])",
                  .texts = {"\"\\/\b\f\n\r\t", "\u00e9\u20ac", std::string("\0x", 2)}},
        TextsCase{.name = "escaped surrogate pair",
                  .body = R"(["\ud83d\ude00!"])",
                  .texts = {"\U0001F600!"}},
        TextsCase{.name = "UTF-8 at the edges of each length",
                  .body = "[\"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"
                          "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]",
                  .texts = {"\x7f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff"}},
        TextsCase{.name = "long texts cross the eight-byte steps",
                  .body = "[\"0123456789abcdef\xc3\xa9" + std::string(40, 'x') + "\\n\"]",
                  .texts = {"0123456789abcdef\u00e9" + std::string(40, 'x') + "\n"}},
        TextsCase{.name = "byte order mark",
                  .body = "\xef\xbb\xbf[\"a\"]",
                  .texts = {"a"},
                  .fast = false},
        TextsCase{.name = "overlong two bytes",
                  .body = "[\"\xc0\x80\"]",
                  .error = "ill-formed UTF-8 byte"},
        TextsCase{.name = "overlong three bytes",
                  .body = "[\"\xe0\x9f\xbf\"]",
                  .error = "ill-formed UTF-8 byte"},
        TextsCase{.name = "overlong four bytes",
                  .body = "[\"\xf0\x8f\xbf\xbf\"]",
                  .error = "ill-formed UTF-8 byte"},
        TextsCase{.name = "raw surrogate",
                  .body = "[\"\xed\xa0\x80\"]",
                  .error = "ill-formed UTF-8 byte"},
        TextsCase{.name = "above U+10FFFF",
                  .body = "[\"\xf4\x90\x80\x80\"]",
                  .error = "ill-formed UTF-8 byte"},
        TextsCase{.name = "lone continuation byte",
                  .body = "[\"a\x80\"]",
                  .error = "ill-formed UTF-8 byte"},
        TextsCase{.name = "truncated before the quote",
                  .body = "[\"\xe2\x82\"]",
                  .error = "ill-formed UTF-8 byte"},
        TextsCase{.name = "truncated at the end",
                  .body = "[\"\xf0\x9f\x98",
                  .error = "ill-formed UTF-8 byte"},
        TextsCase{.name = "lone high surrogate",
                  .body = R"(["\ud83d"])",
                  .error = "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        TextsCase{.name = "high surrogate then a letter",
                  .body = R"(["\ud83d\u0041"])",
                  .error = "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        TextsCase{.name = "lone low surrogate",
                  .body = R"(["\ude00"])",
                  .error = "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        TextsCase{.name = "short unicode escape",
                  .body = R"(["\u12"])",
                  .error = "'\\u' must be followed by 4 hex digits"},
        TextsCase{.name = "unknown escape",
                  .body = R"(["\x"])",
                  .error = "forbidden character after backslash"},
        TextsCase{.name = "raw control byte", .body = kNul, .error = "must be escaped to \\u0000"},
        TextsCase{.name = "missing quote", .body = "[\"abc", .error = "missing closing quote"},
        TextsCase{.name = "not an array",
                  .body = R"({"a":"b"})",
                  .error = "type must be array, but is object"},
        TextsCase{.name = "not a text",
                  .body = R"(["a",2])",
                  .error = "type must be string, but is number"},
        TextsCase{.name = "syntax error after a wrong kind",
                  .body = R"(["a",2,)",
                  .error = "syntax error"},
        TextsCase{.name = "trailing comma", .body = R"(["a",])", .error = "syntax error"},
        TextsCase{.name = "white space only", .body = " \n", .error = "unexpected end of input"},
        TextsCase{.name = "too deep",
                  .body = std::string(1001, '[') + std::string(1001, ']'),
                  .error = "json: exceeded max depth"}),
    kiv::testing::ByCaseName());

TEST(FastTextsTest, ViewsPointIntoTheAnswerUnlessEscaped) {
  // In this raw string the backslashes belong to the JSON, so the second and third texts are
  // escaped and the first is not.
  const std::string body = R"(["plain","esc\naped","\u00e9"])";
  std::vector<std::string_view> views;
  // These views are kept after the call, so the checks below look at addresses and never read the
  // characters: decoded storage need not outlive the callback.
  kiv::TextListView view{[&views](const kiv::TextList& texts) {
    views.assign(texts.begin(), texts.end());
    return kiv::Error();
  }};
  ASSERT_TRUE(kiv::detail::DecodeJSON(body, view).ok());
  ASSERT_EQ(views.size(), 3u);
  // Offset 2 skips the bracket and the opening quote, so the view must be the very bytes of the
  // answer and not an equal copy.
  EXPECT_EQ(views[0].data(), body.data() + 2);
  const auto inside = [&body](std::string_view v) {
    return v.data() >= body.data() && v.data() < body.data() + body.size();
  };
  EXPECT_FALSE(inside(views[1]));
  EXPECT_FALSE(inside(views[2]));
}

// Both forms of the list (compact entries below the limit, a view per text from it) are the same
// random-access range, and a moved list still shows its texts.
TEST(FastTextsTest, ListIsARandomAccessRangeInBothForms) {
  // Checked on the const type because callbacks receive the list as a const reference.
  static_assert(std::ranges::random_access_range<const kiv::TextList>);
  static_assert(std::ranges::sized_range<const kiv::TextList>);
  // One text of each sort: a slice of the body, one that needs decoded storage, and an empty one,
  // which must still count as an element.
  const std::string body = R"(["plain","esc\naped",""])";
  for (const std::size_t compact_limit :
       {kiv::internal::TextListAccess::kCompactLimit, std::size_t{0}}) {
    SCOPED_TRACE(compact_limit);
    kiv::TextList scanned;
    bool is_null = false;
    ASSERT_TRUE(kiv::internal::FastScanTexts(body, scanned, is_null, compact_limit));
    // The move comes before any read. A decoded text as short as this one could sit inside a
    // string object's own buffer, whose address changes when the object moves, so a list that kept
    // such an address would show wrong bytes here.
    const kiv::TextList texts = std::move(scanned);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].data(), body.data() + 2);
    EXPECT_EQ(texts[1], "esc\naped");
    EXPECT_EQ(texts.end() - texts.begin(), 3);
    EXPECT_EQ(*(texts.begin() + 1), "esc\naped");
    EXPECT_EQ(texts.begin()[2], "");
    // Walking backwards exercises the iterator's decrement. The expected vector is in parentheses
    // because the commas in its braces would otherwise split the macro's arguments.
    EXPECT_EQ(std::vector<std::string>(std::make_reverse_iterator(texts.end()),
                                       std::make_reverse_iterator(texts.begin())),
              (std::vector<std::string>{"", "esc\naped", "plain"}));
    // The empty text is the third element, so the search must stop at index 2 and not run on to
    // the end.
    EXPECT_EQ(std::ranges::find(texts, "") - texts.begin(), 2);
    EXPECT_LT(texts.begin(), texts.end());
  }
  EXPECT_TRUE(kiv::TextList().empty());
}

TEST(FastTextsTest, NullLeavesTheDestination) {
  // The list starts non-empty so that leaving it alone can be told from clearing it.
  std::vector<std::string> list{"untouched"};
  // Leading white space is skipped and only the first value counts, so the array after null is not
  // decoded into the list.
  EXPECT_TRUE(kiv::detail::DecodeJSON(" null [1]", list).ok());
  EXPECT_EQ(list, std::vector<std::string>{"untouched"});
  bool called = false;
  kiv::TextListView view{[&called](const kiv::TextList&) {
    called = true;
    return kiv::Error();
  }};
  EXPECT_TRUE(kiv::detail::DecodeJSON("null", view).ok());
  // For a view, leaving the destination means that the callback does not run at all, not that it
  // runs with an empty list.
  EXPECT_FALSE(called);
  // A cut-off word is an error and must not pass for null.
  EXPECT_FALSE(kiv::detail::DecodeJSON("nul", list).ok());
}

// One row of the whole-document table, run once per number mode. `preserved` and `plain` are
// compared with the dump, which lists members by name and not in the order of the body. If `error`
// is set, both modes must fail and neither document is read. `fast` also covers both modes: a body
// marked false must be refused by the fast decoder in each.
struct DocumentCase {
  const char* name = "";
  std::string body = {};
  std::string preserved = {};  // the number-preserving document, written compactly
  std::string plain = {};      // the plain document, written compactly
  std::string error = {};      // a part of the error text, where it fails
  bool fast = true;
};

class DocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentTest, DecodesAsTheLibrary) {
  const DocumentCase& c = GetParam();
  // When numbers are preserved, each becomes a JSON string holding its literal, so 80.5 is dumped
  // as "80.5"; otherwise it stays a number.
  for (const bool preserve : {true, false}) {
    SCOPED_TRACE(preserve ? "number-preserving" : "plain");
    kiv::JSON want;
    const kiv::Error want_error = kiv::internal::ReferenceParseFirstValue(c.body, preserve, want);
    kiv::JSON fast;
    // Asked directly, because ParseFirstValue must succeed on rows that the fast decoder refuses,
    // and so cannot show which decoder took the body.
    EXPECT_EQ(kiv::internal::FastParseFirstValue(c.body, preserve, fast),
              c.fast && c.error.empty());
    kiv::JSON got;
    const kiv::Error e = kiv::detail::ParseFirstValue(c.body, preserve, got);
    if (c.error.empty()) {
      ASSERT_TRUE(e.ok()) << e.message();
      // The dump is held against the row's hand-written text, and the document itself against what
      // the library built from the same body.
      EXPECT_EQ(got.dump(), preserve ? c.preserved : c.plain);
      EXPECT_TRUE(kiv::fuzz::SameDocument(got, want));
    } else {
      ASSERT_TRUE(want_error) << "the library takes it";
      EXPECT_EQ(e.message(), want_error.message());
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
}

// A one and 399 zeros is 10^399, beyond the largest double of about 1.8e308, so an integer literal
// can overflow without any exponent.
const std::string kDigits400 = "1" + std::string(399, '0');

// Several rows mark a limit. 18446744073709551615 is 2^64 - 1 and stays an integer, while one more
// turns into a double in plain mode. 1e309 is an error even where literals are preserved, but
// 1e-400 merely becomes 0.0. "01" alone yields 0 and stops, whereas in an array the 1 stands where
// a comma or bracket must follow. A depth of 1000 is taken; 999 arrays, an object and the array
// inside it make 1001 and fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentTest,
    ::testing::Values(
        DocumentCase{
            .name = "object of the listing",
            .body = R"({"name":"vps-1","memory":4096,"disk":80.5,"ips":["10.0.0.1"]})",
            .preserved = R"({"disk":"80.5","ips":["10.0.0.1"],"memory":"4096","name":"vps-1"})",
            .plain = R"({"disk":80.5,"ips":["10.0.0.1"],"memory":4096,"name":"vps-1"})"},
        DocumentCase{.name = "last of repeated members wins",
                     .body = R"({"a":[1],"b":true,"a":{"c":null}})",
                     .preserved = R"({"a":{"c":null},"b":true})",
                     .plain = R"({"a":{"c":null},"b":true})"},
        DocumentCase{.name = "escaped member names",
                     .body = R"({"\u0041\n":"x"})",
                     .preserved = R"({"A\n":"x"})",
                     .plain = R"({"A\n":"x"})"},
        DocumentCase{.name = "literals",
                     .body = "[true,false,null,[],{}]",
                     .preserved = "[true,false,null,[],{}]",
                     .plain = "[true,false,null,[],{}]"},
        DocumentCase{
            .name = "number literals kept",
            .body = "[1E+300,0.10,-17,123456789012345678901234567890,1e-400]",
            .preserved = R"(["1E+300","0.10","-17","123456789012345678901234567890","1e-400"])",
            .plain = "[1e+300,0.1,-17,1.2345678901234568e+29,0.0]",
            .fast = false},
        DocumentCase{.name = "edges of 64 bits",
                     .body = "[18446744073709551615,18446744073709551616,-9223372036854775808,"
                             "-9223372036854775809]",
                     .preserved = R"(["18446744073709551615","18446744073709551616",)"
                                  R"("-9223372036854775808","-9223372036854775809"])",
                     .plain = "[18446744073709551615,1.8446744073709552e+19,-9223372036854775808,"
                              "-9.223372036854776e+18]"},
        // The library hands -0 over as the integer 0, whose text is "0".
        DocumentCase{.name = "minus zero",
                     .body = "[-0,-0.0]",
                     .preserved = R"(["0","-0.0"])",
                     .plain = "[0,-0.0]"},
        DocumentCase{.name = "a number answer ends where its grammar does",
                     .body = "01",
                     .preserved = R"("0")",
                     .plain = "0"},
        DocumentCase{.name = "a literal answer ends where its word does",
                     .body = "truex",
                     .preserved = "true",
                     .plain = "true"},
        DocumentCase{
            .name = "overflow", .body = "[1e309]", .error = "number overflow parsing '1e309'"},
        DocumentCase{.name = "overflow of an integer",
                     .body = "[" + kDigits400 + "]",
                     .error = "number overflow parsing"},
        DocumentCase{
            .name = "fraction without digits", .body = "1.", .error = "expected digit after '.'"},
        DocumentCase{.name = "exponent without digits",
                     .body = "[1e+]",
                     .error = "expected digit after exponent sign"},
        DocumentCase{.name = "leading zero in an array", .body = "[01]", .error = "syntax error"},
        DocumentCase{.name = "minus alone", .body = "-", .error = "expected digit after '-'"},
        DocumentCase{.name = "member without colon", .body = R"({"a" 1})", .error = "expected ':'"},
        DocumentCase{.name = "member name not a text", .body = "{1:2}", .error = "object key"},
        DocumentCase{.name = "deepest taken",
                     .body = std::string(1000, '[') + std::string(1000, ']'),
                     .preserved = std::string(1000, '[') + std::string(1000, ']'),
                     .plain = std::string(1000, '[') + std::string(1000, ']')},
        DocumentCase{.name = "one too deep",
                     .body = std::string(999, '[') + R"({"a":[]})" + std::string(999, ']'),
                     .error = "json: exceeded max depth"},
        DocumentCase{.name = "empty", .body = "", .error = "unexpected end of input"}),
    kiv::testing::ByCaseName());

// Whole documents of the common shapes through the fast decoder, not given up on.
TEST(FastDocumentTest, TakesTheCommonShapes) {
  std::string objects = "[";
  for (int i = 0; i < 100; ++i) {
    // The comma goes before every object but the first, which keeps the array free of a trailing
    // comma.
    objects += (i ? "," : "") + std::string(R"({"name":"vps-)") + std::to_string(i) +
               R"(","state":"running","memory":4096,"disk":80.5,"ips":["10.0.0.1"],"tags":{}})";
  }
  objects += "]";
  kiv::JSON got;
  // Calling the fast decoder itself makes a refusal fail the test. The assertion also protects the
  // indexing below.
  ASSERT_TRUE(kiv::internal::FastParseFirstValue(objects, true, got));
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(got[99]["name"], "vps-99");
  EXPECT_EQ(got[99]["disk"], "80.5");
  // `got` still holds the first document, so this parse must replace it. The memory then compares
  // equal to the number 4096 and no longer to a text.
  ASSERT_TRUE(kiv::internal::FastParseFirstValue(objects, false, got));
  EXPECT_EQ(got[99]["memory"], 4096);
  EXPECT_EQ(kiv::fuzz::CheckFastDecoder(objects), "");
}

TEST(FastDecoderCorpusTest, EveryKeptInputAgreesWithTheLibrary) {
  for (const char* folder :
       {"tests/fuzz/corpus/fuzz_json_fast", "tests/fuzz/corpus/fuzz_typed_decode"}) {
    const auto inputs = kiv::testing::CorpusInputs(folder);
    // An empty result means agreement; anything else is printed with the input's path, and the
    // remaining inputs are still checked.
    for (const auto& [path, bytes] : inputs)
      EXPECT_EQ(kiv::fuzz::CheckFastDecoder(bytes), "") << path;
    // Without a minimum, an empty folder would let the loop pass with nothing checked.
    EXPECT_GE(inputs.size(), 10u) << folder;
  }
}

}  // namespace
