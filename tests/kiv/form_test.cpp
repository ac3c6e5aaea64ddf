// SPDX-License-Identifier: Apache-2.0
// The form encoding and base64 of the OAuth 2.0 exchanges.
#include "kiv/internal/form.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FormTest, EncodesUnreservedBytesOnly) {
  EXPECT_EQ(kiv::internal::FormEncode("AZaz09-._~"), "AZaz09-._~");
  // A space is written as "+", so a real plus has to become %2B, or decoding would turn it into a
  // space.
  EXPECT_EQ(kiv::internal::FormEncode("a b:c/d+e%\xff"), "a+b%3Ac%2Fd%2Be%25%FF");
  EXPECT_EQ(*kiv::internal::FormDecode(kiv::internal::FormEncode("x y&=\x01")), "x y&=\x01");
  EXPECT_EQ(kiv::internal::FormDecode("%zz").error().message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(kiv::internal::Base64Encode("my+id:my-secret"), "bXspsVU6cFllw5FeliP1");
}

TEST(FormTest, DecodesFieldsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The "+" of x+y becomes a space but the one from %2b stays a plus, so pluses must not be
  // replaced after the escapes are decoded. The empty piece in "&&" gives no pair, whereas "d" and
  // "e=" both give an empty value.
  EXPECT_EQ(*kiv::internal::ParseForm("a=1&b=x+y&c=%41%2b&&d&e="),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "A+"}, {"d", ""}, {"e", ""}}));
  for (const char* bad : {"a=%", "a=%4", "a=%G1", "%zz=1"}) {
    EXPECT_FALSE(kiv::internal::ParseForm(bad).ok()) << bad;
  }
}

TEST(FormTest, DecodesPaddedBase64Only) {
  EXPECT_EQ(*kiv::internal::Base64Decode("bXspsVU6cFllw5FeliP1"), "my+id:my-secret");
  EXPECT_EQ(*kiv::internal::Base64Decode("YQ=="), "a");
  EXPECT_EQ(*kiv::internal::Base64Decode("YWI="), "ab");
  EXPECT_EQ(*kiv::internal::Base64Decode(""), "");
  // In order: padding cut short, too much padding, data after padding, padding inside a group, a
  // byte beyond ASCII, and a stray character after a full group.
  for (const char* bad : {"YQ=", "Y===", "YQ==YQ==", "YW=I", "Y\x80==", "YWJj!"}) {
    EXPECT_FALSE(kiv::internal::Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
