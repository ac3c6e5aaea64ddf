// SPDX-License-Identifier: Apache-2.0
// What kiv writes: answers re-indented or compacted with every token as received, and secrets
// masked in every head it shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "corpus.hpp"
#include "json_output.hpp"
#include "kiv/raw_json.hpp"
#include "kiv_cli_fuzz_check.hpp"
#include "masking.hpp"
#include "heads.hpp"
#include "terminal_text.hpp"

namespace {

using kiv::testing::PrintTo;
using ::testing::HasSubstr;
using ::testing::Not;

struct FormatCase {
  const char* name;
  std::string json;
  std::string compact;
  std::string pretty;
};

class FormatJSONTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatJSONTest, KeepsEveryTokenAndChangesOnlyWhiteSpace) {
  const FormatCase& c = GetParam();
  // The input is what the client hands over: one value, checked.
  kiv::Result<std::string_view> value = kiv::FirstJSONValue(c.json);
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(kiv::cli::FormatJSON(*value, false), c.compact);
  EXPECT_EQ(kiv::cli::FormatJSON(*value, true), c.pretty);
  // Both forms are JSON again, and compacting either gives the compact form.
  for (const std::string& form : {c.compact, c.pretty}) {
    EXPECT_TRUE(kiv::CheckJSONText(form).ok()) << form;
    EXPECT_EQ(kiv::cli::FormatJSON(form.substr(0, form.size() - 1), false), c.compact);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatJSONTest,
    ::testing::Values(
        FormatCase{"scalar", " 12 ", "12\n", "12\n"},
        FormatCase{"null", "null", "null\n", "null\n"},
        FormatCase{"numbers as written", "[1.10, -0, 1E+2, 123456789012345678901234567890]",
                   "[1.10,-0,1E+2,123456789012345678901234567890]\n",
                   "[\n  1.10,\n  -0,\n  1E+2,\n  123456789012345678901234567890\n]\n"},
        FormatCase{"strings as written", R"(["a \"[{,:}]\" b", "\u00e9\/", "\\"])",
                   "[\"a \\\"[{,:}]\\\" b\",\"\\u00e9\\/\",\"\\\\\"]\n",
                   "[\n  \"a \\\"[{,:}]\\\" b\",\n  \"\\u00e9\\/\",\n  \"\\\\\"\n]\n"},
        FormatCase{"members in their order", R"({"z":1,"a":{"y":[],"b":{}},"z":2})",
                   "{\"z\":1,\"a\":{\"y\":[],\"b\":{}},\"z\":2}\n",
                   "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [],\n    \"b\": {}\n  },\n  \"z\": "
                   "2\n}\n"},
        FormatCase{"white space everywhere", "\t[ {\r\n \"k\" : [ true , false ] } ]\n",
                   "[{\"k\":[true,false]}]\n",
                   "[\n  {\n    \"k\": [\n      true,\n      false\n    ]\n  }\n]\n"},
        FormatCase{"empty containers with space", "{ \"a\": [ ], \"b\": { \n } }",
                   "{\"a\":[],\"b\":{}}\n", "{\n  \"a\": [],\n  \"b\": {}\n}\n"},
        FormatCase{"first value only", "[1] [2]", "[1]\n", "[\n  1\n]\n"}),
    kiv::testing::ByCaseName());

TEST(FormatJSONTest, DeepNestingNeedsNoRecursion) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  ASSERT_TRUE(kiv::FirstJSONValue(deep).ok());
  EXPECT_EQ(kiv::cli::FormatJSON(deep, false), deep + "\n");
  const std::string pretty = kiv::cli::FormatJSON(deep, true);
  EXPECT_TRUE(kiv::CheckJSONText(pretty).ok());
  EXPECT_EQ(kiv::cli::FormatJSON(pretty, false), deep + "\n");
}

TEST(FormatJSONTest, EveryKeptFuzzInputHoldsTheProperty) {
  const auto inputs = kiv::testing::CorpusInputs("tests/fuzz/corpus/fuzz_kiv_cli_json");
  for (const auto& [path, data] : inputs) EXPECT_EQ(kiv::fuzz::CheckAnswerOutput(data), "") << path;
  EXPECT_GT(inputs.size(), 0u);
}

struct MaskCase {
  const char* name;
  std::string secret;
  std::string masked;
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, ShowsAtMostTheLastFourBytesAndAQuarter) {
  EXPECT_EQ(kiv::cli::Mask(GetParam().secret), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTest,
    ::testing::Values(
        MaskCase{"empty", "", ""}, MaskCase{"short", "abc", "****"},
        MaskCase{"fifteen bytes", "abcdefghijklmno", "****"},
        MaskCase{"sixteen bytes", "abcdefghijklmnop", "****mnop"},
        // 12 bytes of 4 three-byte characters, 12 bytes of Latin-1: under 16 bytes, nothing.
        MaskCase{"four characters of twelve bytes",
                 "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "****"},
        MaskCase{"twelve bytes of Latin-1", "\xe9t\xe9-\xe0-\xfc\xdf\xe7\xf1\xf8\xe5", "****"},
        // The last 4 bytes cut a three-byte character: its stray bytes are left out.
        MaskCase{"cut character", "secret-value-\xe2\x82\xac\xe2\x82\xac", "****\xe2\x82\xac"},
        MaskCase{"two-byte characters", "secret-value-\xc3\xa9\xc3\xa9", "****\xc3\xa9\xc3\xa9"},
        MaskCase{"Latin-1 tail", "secret-value-\xe9t\xe9!", "****\\xe9t\\xe9!"},
        MaskCase{"control bytes", "secret-value-\x1b[2J", "****\\x1b[2J"},
        MaskCase{"C1 control",
                 "secret-value-\xc2\x9b"
                 "2J",
                 "****\\u009b2J"}),
    kiv::testing::ByCaseName());

struct HarmlessCase {
  const char* name;
  std::string text;
  std::string harmless;  // for free text (tab and line feed kept)
};

class HarmlessTest : public ::testing::TestWithParam<HarmlessCase> {};

TEST_P(HarmlessTest, EscapesEveryControlAndNothingElse) {
  const HarmlessCase& c = GetParam();
  EXPECT_EQ(kiv::cli::Harmless(c.text), c.harmless);
  EXPECT_EQ(kiv::cli::HasControls(c.text), c.harmless != c.text);
  EXPECT_FALSE(kiv::cli::HasControls(kiv::cli::Harmless(c.text)));
  EXPECT_FALSE(kiv::cli::HasControls(kiv::cli::Harmless(c.text, true), true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HarmlessTest,
    ::testing::Values(HarmlessCase{"plain", "a \"b\" \\ c", "a \"b\" \\ c"},
                      HarmlessCase{"tab and line feed", "a\tb\nc", "a\tb\nc"},
                      HarmlessCase{"C0 and DEL", std::string("\x1b]0;x\x07\r\0\x7f", 9),
                                   "\\x1b]0;x\\x07\\x0d\\x00\\x7f"},
                      HarmlessCase{"C1 in UTF-8",
                                   "\xc2\x9b"
                                   "31m\xc2\x85\xc2\x9f",
                                   "\\u009b31m\\u0085\\u009f"},
                      HarmlessCase{"C1 bytes outside UTF-8",
                                   "\x9b"
                                   "31m\x80",
                                   "\\x9b31m\\x80"},
                      HarmlessCase{"continuation bytes inside UTF-8",
                                   "\xc4\x9b \xe2\x82\xac \xc2\xa0",
                                   "\xc4\x9b \xe2\x82\xac \xc2\xa0"},
                      HarmlessCase{"other stray bytes", "\xe9t\xe9 \xff", "\xe9t\xe9 \xff"}),
    kiv::testing::ByCaseName());

TEST(HarmlessTest, LinesEscapeTheirBreaksToo) {
  EXPECT_EQ(kiv::cli::Harmless("a\tb\nc", true), "a\\x09b\\x0ac");
  EXPECT_TRUE(kiv::cli::HasControls("a\n", true));
}

TEST(MaskTest, HeadsShowNoCredential) {
  kiv::Result<kiv::HttpRequest> request =
      kiv::NewHttpRequest("POST", "https://user:password@api.example/1.0/vps/?a=1", "{\"x\":1}");
  ASSERT_TRUE(request.ok());
  const std::pair<std::string, std::string> secret_headers[] = {
      {"Authorization", "Bearer bearer-token-value-0001"},
      {"X-Kiv-Application", "application-key-value-0002"},
      {"X-Kiv-Consumer", "consumer-key-value-0003"},
      {"X-Kiv-Signature", "$1$0123456789abcdef0123456789abcdef01230004"},
      {"Proxy-Authorization", "Basic dXNlcjpwYXNzd29yZA==0005"},
      {"Authorization", "basic Y2xpZW50OnNlY3JldC12YWx1ZQ=="},
      {"Cookie", "session=cookie-value-0006"},
      {"X-Api-Key", "custom-key-value-0007"},
      {"x-kiv-consumer", "consumer-key-lower-0008"},
  };
  for (const auto& [name, value] : secret_headers) request->headers.Add(name, value);
  request->headers.Add("Accept", "application/json");
  request->headers.Add("X-Kiv-Timestamp", "1700000000");
  const std::string text = kiv::cli::RequestHeadText(*request);
  EXPECT_THAT(text, HasSubstr("> POST https://api.example/1.0/vps/?a=1\n"));
  EXPECT_THAT(text, HasSubstr("> Accept: application/json\n"));
  EXPECT_THAT(text, HasSubstr("> X-Kiv-Timestamp: 1700000000\n"));
  EXPECT_THAT(text, HasSubstr("> Authorization: Bearer ****0001\n"));
  // The end of a Basic credential encodes the end of its password: none of it shows.
  EXPECT_THAT(text, HasSubstr("> Proxy-Authorization: Basic ****\n"));
  EXPECT_THAT(text, HasSubstr("> Authorization: basic ****\n"));
  EXPECT_THAT(text, HasSubstr("> X-Kiv-Signature: ****0004\n"));
  EXPECT_THAT(text, HasSubstr("> (body: 7 bytes)\n"));
  for (const auto& [name, value] : secret_headers) {
    EXPECT_THAT(text, Not(HasSubstr(value.substr(0, value.size() - 4)))) << name;
  }
  EXPECT_THAT(text, Not(HasSubstr("password")));
  EXPECT_THAT(text, Not(HasSubstr("\"x\"")));  // the body is not shown

  kiv::HttpResponse response;
  response.status = "200 O\x1b[2JK\xc2\x9b";
  response.headers.Add("Set-Cookie", "session=server-cookie-0009; Secure");
  response.headers.Add("X-Odd", "bell\a\x9b");
  response.headers.Add("X-\x1b]0;t\x07", "name");
  const std::string answer = kiv::cli::ResponseHeadText(response);
  EXPECT_TRUE(answer.starts_with("< 200 O\\x1b[2JK\\u009b\n")) << answer;
  EXPECT_THAT(answer, Not(HasSubstr("server-cookie")));
  EXPECT_THAT(answer, HasSubstr("< X-Odd: bell\\x07\\x9b\n"));
  EXPECT_THAT(answer, HasSubstr("< X-\\x1b]0;t\\x07: name\n"));
  EXPECT_FALSE(kiv::cli::HasControls(answer));
  const std::string included = kiv::cli::IncludedHeadText(
      {.version = "HTTP/1.1", .status = response.status, .headers = response.headers});
  EXPECT_TRUE(included.starts_with("HTTP/1.1 200 O\\x1b[2JK\\u009b\n")) << included;
  // HTTP/2 has no reason phrase: the one the library makes up is not shown.
  EXPECT_TRUE(
      kiv::cli::IncludedHeadText({.version = "HTTP/2", .status = "404 Not Found", .headers = {}})
          .starts_with("HTTP/2 404\n"));
  EXPECT_FALSE(kiv::cli::HasControls(included));
}

TEST(MaskTest, UrlsLoseOnlyTheirUserInformation) {
  EXPECT_EQ(kiv::cli::WithoutUserInfo("https://u:p@h:1/x@y?z=@"), "https://h:1/x@y?z=@");
  EXPECT_EQ(kiv::cli::WithoutUserInfo("https://h/x"), "https://h/x");
  EXPECT_EQ(kiv::cli::WithoutUserInfo("https://a@b@h"), "https://h");
  // Passwords holding an unencoded "/", "#" or "?", which no URL parser takes.
  EXPECT_EQ(kiv::cli::WithoutUserInfo("https://u:pa/ss@h/1.0"), "https://h/1.0");
  EXPECT_EQ(kiv::cli::WithoutUserInfo("https://u:pa#ss@h/1.0"), "https://h/1.0");
  EXPECT_EQ(kiv::cli::WithoutUserInfo("https://u:pa?ss@h/1.0"), "https://h/1.0");
  EXPECT_EQ(kiv::cli::WithoutUserInfo("https://h/\x1b[2J"), "https://h/\\x1b[2J");
}

}  // namespace
