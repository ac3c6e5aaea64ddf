// SPDX-License-Identifier: Apache-2.0
// The masking helpers that a Logger of the caller's own uses on the requests it sees.
#include "kiv/mask.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

namespace {

using kiv::testing::PrintTo;

struct HeaderCase {
  const char* name;
  std::string header;
  std::string value;
  std::string shown;
};

class MaskHeaderValueTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MaskHeaderValueTest, ShowsWhatALogMayShow) {
  EXPECT_EQ(kiv::MaskHeaderValue(GetParam().header, GetParam().value), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MaskHeaderValueTest,
    ::testing::Values(
        HeaderCase{"bearer keeps its scheme", "Authorization", "Bearer abcdefghijklmnopqrstuvwx",
                   "Bearer ****uvwx"},
        HeaderCase{"basic is masked whole", "authorization",
                   "Basic aWQ6c2VjcmV0LXNlY3JldA==", "Basic ****"},
        HeaderCase{"a short secret shows nothing", "X-Kiv-Consumer", "0123456789abcde", "****"},
        HeaderCase{"a quarter at most", "X-Kiv-Signature", "0123456789abcdef", "****cdef"},
        HeaderCase{"a split character is left out", "X-Kiv-Application",
                   "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                   "****\xc3\xa9\xc3\xa9"},
        HeaderCase{"raw bytes are written as escapes", "X-Api-Token",
                   std::string(12, 'a') + "\xe9\xe9\xe9\xe9", "****\\xe9\\xe9\\xe9\\xe9"},
        HeaderCase{"a timestamp is shown", "X-Kiv-Timestamp", "1700000000", "1700000000"},
        HeaderCase{"other headers are shown", "Accept", "application/json", "application/json"},
        HeaderCase{"an empty secret stays empty", "Cookie", "", ""}),
    kiv::testing::ByCaseName());

// Names that mention a credential anywhere in them carry one; letter case does not matter.
TEST(IsSecretHeaderTest, NamesThatMentionACredential) {
  for (const char* name :
       {"Authorization", "proxy-authorization", "Cookie", "Set-Cookie2", "X-Kiv-Signature",
        "X-Auth-Token", "X-Api-Key", "X-Client-Secret", "X-Session-Id", "X-Credentials",
        "Credential", "X-Passwd", "X-User-Password", "X-Cookie-Jar", "X-SECRET-VALUE"}) {
    EXPECT_TRUE(kiv::IsSecretHeader(name)) << name;
  }
  for (const char* name :
       {"Accept", "Content-Type", "X-Kiv-QueryID", "X-Request-Id", "User-Agent", "X-Pass"}) {
    EXPECT_FALSE(kiv::IsSecretHeader(name)) << name;
  }
}

TEST(RedactURLTest, RemovesUserInformationAlsoWhereTheURLDoesNotParse) {
  EXPECT_EQ(kiv::RedactURL("https://user:pa/ss@eu.api.kivcloud.com/1.0"),
            "https://eu.api.kivcloud.com/1.0");
  EXPECT_EQ(kiv::RedactURL("https://eu.api.kivcloud.com/1.0"), "https://eu.api.kivcloud.com/1.0");
}

}  // namespace
