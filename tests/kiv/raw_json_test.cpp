// SPDX-License-Identifier: Apache-2.0
// JSON text through the client unchanged: a body sent byte for byte once it is known to be JSON,
// and an answer's first value handed over as its exact text.
#include "kiv/raw_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "kiv/kiv.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::PrintTo;

struct TextCase {
  const char* name;
  std::string text;
  std::string first;  // the first value; "!" when the text has none
  bool whole;         // whether the whole text is one value
};

class RawJSONTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(RawJSONTextTest, FindsTheFirstValueAndChecksTheWhole) {
  const TextCase& c = GetParam();
  kiv::Result<std::string_view> first = kiv::FirstJSONValue(c.text);
  if (c.first == "!") {
    ASSERT_FALSE(first.ok()) << *first;
    EXPECT_TRUE(first.error().message().starts_with("json: ")) << first.error().message();
  } else {
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(*first, c.first);
  }
  EXPECT_EQ(kiv::CheckJSONText(c.text).ok(), c.whole);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RawJSONTextTest,
    ::testing::Values(
        TextCase{"number", " 1.10 ", "1.10", true},
        TextCase{"number then text", "12]", "12", false},
        TextCase{"number then string", "12\"x\"", "12", false},
        TextCase{"literal", "\n\ttrue\n", "true", true},
        TextCase{"string with brackets", R"("a]\"}" tail)", R"("a]\"}")", false},
        TextCase{"object", R"( {"a":[1,{"b":"}"}]} )", R"({"a":[1,{"b":"}"}]})", true},
        TextCase{"two values", "[1] [2]", "[1]", false}, TextCase{"empty", "", "!", false},
        TextCase{"white space only", "  \n", "!", false}, TextCase{"unclosed", "[1, 2", "!", false},
        TextCase{"bad literal", "nul", "!", false},
        // As every decoder of the library, beyond a double's range.
        TextCase{"number overflow", "[1e400]", "!", false},
        TextCase{"invalid UTF-8 in a string", "\"\xff\"", "!", false},
        TextCase{"too deep", std::string(1001, '[') + std::string(1001, ']'), "!", false},
        TextCase{"deep enough", std::string(1000, '[') + std::string(1000, ']'),
                 std::string(1000, '[') + std::string(1000, ']'), true}),
    kiv::testing::ByCaseName());

TEST(RawJSONTest, TravelsThroughTheClientUnchanged) {
  std::string received;
  kiv::testing::TlsServer server(
      [&](const kiv::testing::ReceivedRequest& r, kiv::testing::ServerExchange& x) {
        received = r.body;
        x.Send(kiv::testing::Reply::Json(R"( {"b":1.10,"a":1e300,"n":123456789012345678901} x)"));
      });
  auto client = kiv::NewClient(server.url() + "/1.0", "", "", "consumer");
  ASSERT_TRUE(client.ok()) << client.error().message();
  const kiv::RawJSON body{"{\"z\": 1.10, \"a\": -0}\n"};
  kiv::RawJSON answer{"before"};
  ASSERT_TRUE((*client)->CallAPI("POST", "/vps/", body, &answer, true).ok());
  EXPECT_EQ(received, body.text);
  EXPECT_EQ(answer.text, R"({"b":1.10,"a":1e300,"n":123456789012345678901})");

  // An answer null is handed over as such; an empty one leaves the destination.
  server.SetHandler([](const kiv::testing::ReceivedRequest&, kiv::testing::ServerExchange& x) {
    x.Send(kiv::testing::Reply::Json("null"));
  });
  ASSERT_TRUE((*client)->CallAPI("GET", "/vps/", nullptr, &answer, true).ok());
  EXPECT_EQ(answer.text, "null");
}

TEST(RawJSONTest, ABodyThatIsNoJSONIsNotSent) {
  int requests = 0;
  kiv::testing::TlsServer server(
      [&](const kiv::testing::ReceivedRequest&, kiv::testing::ServerExchange& x) {
        ++requests;
        x.Send(kiv::testing::Reply::Json("{}"));
      });
  auto client = kiv::NewClient(server.url() + "/1.0", "", "", "consumer");
  ASSERT_TRUE(client.ok());
  const kiv::Error e =
      (*client)->CallAPI("POST", "/vps/", kiv::RawJSON{"{\"a\": 1} {"}, nullptr, true);
  EXPECT_TRUE(e.message().starts_with("json: parse error")) << e.message();
  EXPECT_EQ(requests, 0);
}

}  // namespace
