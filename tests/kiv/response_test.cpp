// SPDX-License-Identifier: Apache-2.0
// Answer decoding: success answers into destinations, error answers into APIError.
#include "kiv/internal/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "kiv/internal/json/json_events.hpp"
#include "kiv/json.hpp"
#include "kiv/kiv.hpp"

namespace {

using kiv::APIError;
using kiv::testing::PrintTo;

// One row of the error-decoding table. A field that the initializer of expected leaves out keeps
// its default, so the row also demands that the decoder leaves it empty.
struct DecodeCase {
  const char* name;
  std::string body;
  APIError expected;  // with Code 418 unless the body changes it
};

class APIErrorDecodingTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(APIErrorDecodingTest, Decodes) {
  // Status 418 tells the two sources of Code apart: 418 in the result means that the status was
  // kept, while 503 or 7 can only come from the body's code member.
  const APIError got = kiv::internal::DecodeAPIError(418, GetParam().body);
  EXPECT_EQ(got.Class, GetParam().expected.Class);
  EXPECT_EQ(got.Message, GetParam().expected.Message);
  EXPECT_EQ(got.Details, GetParam().expected.Details);
  EXPECT_EQ(got.Code, GetParam().expected.Code);
  EXPECT_EQ(got.QueryID, GetParam().expected.QueryID);
}

// Bodies named here stand twice in their row, as input and as the expected Message, because a
// failed decode hands back the whole raw body. Here the text code fails, Class still becomes C,
// and the body's own message m is dropped.
const std::string kWrongCode = R"({"class":"C","code":"x","message":"m"})";
// An error body must be one value and nothing more, so Message is this whole text and not m.
// Success answers differ: they stop reading after the first value.
const std::string kTrailing = R"({"message":"m"} {"message":"n"})";
const std::string kBadDetails = R"({"message":"m","details":{"a":"1","b":2},"class":"C"})";

// Text that is not one complete JSON object fills nothing but Message, with the body itself. An
// object with a member of the wrong kind also puts the body in Message but keeps what could be
// decoded. A well-formed object gives its own message, the last one winning. An empty body and
// null are no failures and leave Message empty, whereas two blanks come back as Message. The long
// s U+017F folds to s, so that key still matches message, and 9223372036854775808 is one above the
// largest int64.
INSTANTIATE_TEST_SUITE_P(
    Cases, APIErrorDecodingTest,
    ::testing::Values(
        DecodeCase{.name = "empty body", .body = "", .expected = {.Code = 418}},
        DecodeCase{.name = "null", .body = "null", .expected = {.Code = 418}},
        DecodeCase{.name = "null with spaces", .body = " \n null \t", .expected = {.Code = 418}},
        DecodeCase{.name = "class and message",
                   .body = R"({"class":"Client::Forbidden","message":"go away"})",
                   .expected = {.Class = "Client::Forbidden", .Message = "go away", .Code = 418}},
        DecodeCase{.name = "member names ignore case",
                   .body = R"({"CLASS":"c","MeSsAgE":"m","code":7})",
                   .expected = {.Class = "c", .Message = "m", .Code = 7}},
        DecodeCase{.name = "unicode case folding",
                   .body = "{\"me\u017f\u017fage\":\"long s\"}",
                   .expected = {.Message = "long s", .Code = 418}},
        DecodeCase{.name = "last member wins",
                   .body = R"({"message":"a","MESSAGE":"b","message":"c"})",
                   .expected = {.Message = "c", .Code = 418}},
        DecodeCase{.name = "integer code replaces status",
                   .body = R"({"code":503})",
                   .expected = {.Code = 503}},
        DecodeCase{.name = "text code fails",
                   .body = kWrongCode,
                   .expected = {.Class = "C", .Message = kWrongCode, .Code = 418}},
        DecodeCase{.name = "fraction code fails",
                   .body = R"({"code":1.5})",
                   .expected = {.Message = R"({"code":1.5})", .Code = 418}},
        DecodeCase{.name = "code above int64 fails",
                   .body = R"({"code":9223372036854775808})",
                   .expected = {.Message = R"({"code":9223372036854775808})", .Code = 418}},
        DecodeCase{.name = "queryid in body is decoded (header replaces it later)",
                   .body = R"({"queryid":"q"})",
                   .expected = {.Code = 418, .QueryID = "q"}},
        DecodeCase{.name = "details kept",
                   .body = R"({"message":"m","details":{"a":"1","b":"2"}})",
                   .expected = {.Message = "m", .Details = {{"a", "1"}, {"b", "2"}}, .Code = 418}},
        DecodeCase{.name = "details with non-text fails but keeps neighbours",
                   .body = kBadDetails,
                   .expected = {.Class = "C",
                                .Message = kBadDetails,
                                .Details = {{"a", "1"}},
                                .Code = 418}},
        DecodeCase{.name = "unknown members ignored",
                   .body = R"({"x":[1,{"y":2}],"message":"m","z":null})",
                   .expected = {.Message = "m", .Code = 418}},
        DecodeCase{.name = "trailing value fails and decodes nothing",
                   .body = kTrailing,
                   .expected = {.Message = kTrailing, .Code = 418}},
        DecodeCase{.name = "invalid json",
                   .body = "<html>oops</html>",
                   .expected = {.Message = "<html>oops</html>", .Code = 418}},
        DecodeCase{.name = "truncated object decodes nothing",
                   .body = R"({"class":"C","message":)",
                   .expected = {.Message = R"({"class":"C","message":)", .Code = 418}},
        DecodeCase{.name = "array is not an object",
                   .body = R"(["message"])",
                   .expected = {.Message = R"(["message"])", .Code = 418}},
        DecodeCase{.name = "text is not an object",
                   .body = R"("hello")",
                   .expected = {.Message = R"("hello")", .Code = 418}},
        DecodeCase{
            .name = "whitespace only", .body = "  ", .expected = {.Message = "  ", .Code = 418}},
        DecodeCase{.name = "null members leave fields",
                   .body = R"({"class":null,"message":null,"code":null})",
                   .expected = {.Code = 418}}),
    kiv::testing::ByCaseName());

kiv::HttpResponse Answer(int status, std::string body, kiv::Headers headers = {}) {
  kiv::HttpResponse response;
  response.status_code = status;
  response.headers = std::move(headers);
  response.body = std::make_unique<kiv::StringBody>(std::move(body));
  return response;
}

// UnmarshalResponse judges the status first; the lambda is its way to parse text into a
// destination of type T. It holds the caller's object by reference, which outlives this temporary.
template <class T>
kiv::Error Decode(int status, std::string body, T& destination) {
  kiv::HttpResponse response = Answer(status, std::move(body));
  return kiv::detail::UnmarshalResponse(response, [&destination](std::string_view text) {
    return kiv::detail::DecodeJSON(text, destination);
  });
}

TEST(UnmarshalResponseTest, SuccessRangeIs200To299) {
  for (int status : {200, 201, 204, 299}) {
    std::vector<std::string> names;
    EXPECT_TRUE(Decode(status, R"(["a"])", names).ok()) << status;
  }
  // The body suits the destination but is not an object. The error status must win over it, and
  // the APIError still carries the status as Code although nothing in the body could be decoded.
  for (int status : {100, 199, 300, 304, 404, 500}) {
    std::vector<std::string> names;
    const kiv::Error e = Decode(status, R"(["a"])", names);
    ASSERT_NE(e.As<APIError>(), nullptr) << status;
    EXPECT_EQ(e.As<APIError>()->Code, status);
  }
}

TEST(UnmarshalResponseTest, EmptyBodyOrNoDestinationLeavesDestinationAlone) {
  std::vector<std::string> names{"untouched"};
  EXPECT_TRUE(Decode(204, "", names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"untouched"});
  // Decoding null into a list would be an error of kind; at the top level it counts as no value,
  // the same as an empty body.
  EXPECT_TRUE(Decode(200, "null", names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"untouched"});

  // An empty function as destination means that the body is not parsed, so even text that is no
  // JSON gives success.
  kiv::HttpResponse response = Answer(200, "not even json");
  EXPECT_TRUE(kiv::detail::UnmarshalResponse(response, {}).ok());
}

// The array ends at its closing bracket, and the unclosed brace after it is not looked at. A
// number ends at the first character that cannot continue it, so 1700000000xyz reads as
// 1700000000.
TEST(UnmarshalResponseTest, OnlyTheFirstValueIsRead) {
  std::vector<std::string> names;
  ASSERT_TRUE(Decode(200, R"(["alpha","beta"] trailing garbage {)", names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  std::int64_t number = 0;
  ASSERT_TRUE(Decode(200, "1700000000xyz", number).ok());
  EXPECT_EQ(number, 1700000000);
}

TEST(UnmarshalResponseTest, DecoderErrorsAreReported) {
  struct Case {
    std::string body;
    std::string fragment;
  };
  // Three blanks are not an empty body: the decoder runs and finds no value, whereas the empty
  // body of the 204 above passed.
  for (const Case& c :
       {Case{.body = "   ", .fragment = "unexpected end of input"},
        Case{.body = R"(["a",1])", .fragment = "type must be string, but is number"},
        Case{.body = R"({"a":"b"})", .fragment = "type must be array, but is object"},
        Case{.body = "[\"a", .fragment = "parse error"},
        Case{.body = R"(["a",null])", .fragment = "type must be string, but is null"},
        Case{.body = R"(["a",["b"]])", .fragment = "type must be string, but is array"},
        Case{.body = R"("a")", .fragment = "type must be array, but is string"},
        // A syntax error anywhere wins over a value of the wrong kind before it.
        Case{.body = R"(["a",1,)", .fragment = "parse error"}}) {
    std::vector<std::string> names;
    const kiv::Error e = Decode(200, c.body, names);
    ASSERT_TRUE(e) << c.body;
    EXPECT_NE(e.message().find(c.fragment), std::string::npos) << e.message();
    EXPECT_TRUE(e.message().starts_with("json: ")) << e.message();
    EXPECT_EQ(e.As<APIError>(), nullptr);
  }
}

// The view destination sees exactly what a vector would hold, or nothing when the answer fails.
TEST(UnmarshalResponseTest, TextListViewSeesAllTextsOrNone) {
  std::vector<std::vector<std::string>> received;
  kiv::TextListView view{[&received](const kiv::TextList& texts) {
    // The texts are copied into strings of the test's own, so the checks below do not depend on
    // how long this list stays valid.
    received.emplace_back(texts.begin(), texts.end());
    return kiv::Error();
  }};
  ASSERT_TRUE(Decode(200, R"(["alpha","b\u00e9ta\n",""] trailing)", view).ok());
  // An empty array is still a value: the view is called with no texts, which makes two calls so
  // far.
  ASSERT_TRUE(Decode(200, "[]", view).ok());
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (std::vector<std::string>{"alpha", "b\u00e9ta\n", ""}));
  EXPECT_TRUE(received[1].empty());

  // From here on the view must not be called. Null and an empty body hold no list, and the bodies
  // in the loop fail by kind, by syntax or by the byte 0xff, which is not UTF-8. The good text
  // before the bad number must not be delivered either.
  received.clear();
  EXPECT_TRUE(Decode(200, "null", view).ok());
  EXPECT_TRUE(Decode(204, "", view).ok());
  for (const char* body : {R"(["a",1])", R"(["a",1,)", "{}", "[\"a\xff\"]"}) {
    const kiv::Error e = Decode(200, body, view);
    EXPECT_TRUE(e.message().starts_with("json: ")) << body << ": " << e.message();
  }
  EXPECT_TRUE(received.empty());

  // An error from the view itself comes back as it is, without the json: prefix that decoder
  // errors carry.
  kiv::TextListView refusing{[](const kiv::TextList&) { return kiv::Error::New("no room"); }};
  EXPECT_EQ(Decode(200, R"(["a"])", refusing).message(), "no room");
}

TEST(UnmarshalResponseTest, IntegersMustBeWholeAndInRange) {
  struct Case {
    std::string body;
    bool ok;
    std::int64_t value;
  };
  // Both limits of int64 pass, and the next number up fails instead of wrapping. 1e3 equals 1000
  // but is refused, because its exponent makes it a floating-point literal. Text and booleans are
  // not converted.
  for (const Case& c :
       {Case{.body = "42", .ok = true, .value = 42},
        Case{.body = "-9223372036854775808", .ok = true, .value = INT64_MIN},
        Case{.body = "9223372036854775807", .ok = true, .value = INT64_MAX},
        Case{.body = "9223372036854775808", .ok = false, .value = 0},
        Case{.body = "1.5", .ok = false, .value = 0}, Case{.body = "1e3", .ok = false, .value = 0},
        Case{.body = R"("12")", .ok = false, .value = 0},
        Case{.body = "true", .ok = false, .value = 0}}) {
    std::int64_t value = 0;
    const kiv::Error e = Decode(200, c.body, value);
    EXPECT_EQ(e.ok(), c.ok) << c.body << ": " << e.message();
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.body;
    }
  }
}

// Numbers keep their literal text in a generic document, which is why they are compared with
// strings. A double could hold neither the 30 digits of big nor the trailing zero of 1.50.
TEST(UnmarshalResponseTest, GenericDestinationKeepsNumberLiterals) {
  kiv::JSON value;
  ASSERT_TRUE(
      Decode(
          200,
          R"({"big":123456789012345678901234567890,"fraction":0.1000000000000000055511151231257827,)"
          R"("exp":1E+300,"small":-17,"list":[1.50,2]})",
          value)
          .ok());
  EXPECT_EQ(value["big"], "123456789012345678901234567890");
  EXPECT_EQ(value["fraction"], "0.1000000000000000055511151231257827");
  EXPECT_EQ(value["exp"], "1E+300");
  EXPECT_EQ(value["small"], "-17");
  EXPECT_EQ(value["list"][0], "1.50");
  EXPECT_EQ(value["list"][1], "2");
}

}  // namespace

namespace response_test {
// The type shares a named namespace with its conversion functions, since the JSON library finds
// them by argument-dependent lookup in the namespace of the type.
struct Server {
  std::string name;
  int cores = 0;
};
// The generated reader demands both members and ignores others, so extra is skipped and a missing
// name is an error. The default of cores does not make it optional.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Server, name, cores)
}  // namespace response_test

namespace {
using response_test::Server;

TEST(UnmarshalResponseTest, UserTypesThroughLibraryHooks) {
  std::vector<Server> servers;
  ASSERT_TRUE(
      Decode(200, R"([{"name":"a","cores":2,"extra":true},{"name":"b","cores":8}])", servers).ok());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].name, "b");
  EXPECT_EQ(servers[1].cores, 8);
  const kiv::Error e = Decode(200, R"([{"cores":2}])", servers);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("key 'name' not found"), std::string::npos) << e.message();
}

TEST(UnmarshalResponseTest, DeepNestingIsRefusedNotFatal) {
  kiv::JSON value;
  // A parser that recursed once per bracket could run out of stack at 200000 levels, so the depth
  // limit has to stop the decode and turn it into an error.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const kiv::Error e = Decode(200, deep, value);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "json: exceeded max depth");
}

// An error answer keeps nothing below its second level, so nesting beyond the limit of documents
// is no reason to give up its message.
TEST(UnmarshalResponseTest, ErrorAnswerNestedBeyondTheDocumentLimitStillDecodes) {
  // With the enclosing object the body is two levels past the limit, all of them below an unknown
  // member whose value is skipped.
  const std::size_t levels = kiv::internal::kMaxJSONDepth + 1;
  const std::string body =
      R"({"message":"busy","extra":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  const APIError got = kiv::internal::DecodeAPIError(503, body);
  EXPECT_EQ(got.Message, "busy");
  EXPECT_EQ(got.Code, 503);
}

TEST(UnmarshalResponseTest, ErrorAnswerTakesQueryIdFromHeaderOnly) {
  kiv::Headers headers;
  // Two spellings of one header name: lookup ignores case and the first value counts. The queryid
  // in the body gives way to it, and without the header the field stays empty rather than falling
  // back to the body.
  headers.Add("x-kiv-queryid", "EU.q1");
  headers.Add("X-Kiv-QueryID", "EU.q2");
  kiv::HttpResponse response = Answer(401, R"({"message":"bad","queryid":"body"})", headers);
  const kiv::Error e = kiv::detail::UnmarshalResponse(response, {});
  ASSERT_NE(e.As<APIError>(), nullptr);
  EXPECT_EQ(e.As<APIError>()->QueryID, "EU.q1");
  EXPECT_EQ(e.message(), R"(DOVudidi API error (status code 401): "bad" (X-KIV-Query-Id: EU.q1))");

  kiv::HttpResponse no_header = Answer(401, R"({"message":"bad","QueryID":"body"})");
  const kiv::Error e2 = kiv::detail::UnmarshalResponse(no_header, {});
  ASSERT_NE(e2.As<APIError>(), nullptr);
  EXPECT_EQ(e2.As<APIError>()->QueryID, "");
}

TEST(JsonEncodingTest, WritesCompactAndRefusesNonFinite) {
  const kiv::Result<std::string> compact = kiv::detail::EncodeJSON(kiv::JSON{{"a", 1}, {"b", "x"}});
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"({"a":1,"b":"x"})");
  const kiv::Result<std::string> nan = kiv::detail::EncodeJSON(kiv::JSON{{"a", std::nan("")}});
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
  // An empty array is one level, and each pass wraps it once more, which ends one level past the
  // limit. deep[0] then has exactly the limit and must still encode.
  kiv::JSON deep = kiv::JSON::array();
  for (std::size_t i = 1; i <= kiv::internal::kMaxJSONDepth; ++i) deep = kiv::JSON::array({deep});
  EXPECT_EQ(kiv::detail::EncodeJSON(deep).error().message(), "json: exceeded max depth");
  EXPECT_TRUE(kiv::detail::EncodeJSON(deep[0]).ok());
  // The byte 0xff is not UTF-8. Encoding replaces it by U+FFFD, the bytes ef bf bd, and succeeds,
  // while decoding a text list with that byte fails.
  const kiv::Result<std::string> invalid = kiv::detail::EncodeJSON(std::string("a\xff"));
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(*invalid, "\"a\xef\xbf\xbd\"");
}

}  // namespace
