// SPDX-License-Identifier: Apache-2.0
#include "kiv/error.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "kiv/context.hpp"

namespace {

using kiv::testing::PrintTo;

// A default-constructed Error stands for success. It converts to false, so "if (e)" reads as "if
// it failed", and unwrapping it gives another success, which lets a loop over causes end without a
// special case.
TEST(ErrorTest, EmptyValueIsSuccess) {
  const kiv::Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_TRUE(none.Unwrap().ok());
}

// Wrap puts its text in front of the cause's, joined by ": ". Is looks from the outer error
// inwards only, so a cause does not match its own wrapper.
TEST(ErrorTest, WrapKeepsCauseReachable) {
  const kiv::Error cause = kiv::Error::New("open /etc/kiv.conf: permission denied");
  const kiv::Error wrapped = kiv::Error::Wrap("cannot load configuration", cause);
  EXPECT_EQ(wrapped.message(), "cannot load configuration: open /etc/kiv.conf: permission denied");
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(cause.Is(wrapped));
  EXPECT_EQ(wrapped.Unwrap().message(), cause.message());
  // Same text is not the same error.
  EXPECT_FALSE(wrapped.Is(kiv::Error::New(cause.message())));
  // With two layers around it the cause is found only if Is follows the whole chain. Since equal
  // text is not enough, both calls of ErrCanceled() must also give the same error.
  EXPECT_TRUE(kiv::Error::Wrap("outer", kiv::Error::Wrap("inner", kiv::ErrCanceled()))
                  .Is(kiv::ErrCanceled()));
}

TEST(ErrorTest, APIErrorIsFoundThroughWrapping) {
  kiv::APIError api;
  api.Code = 403;
  api.Class = "Client::Forbidden";
  api.Message = "nope";
  const kiv::Error wrapped = kiv::Error::Wrap("listing", kiv::MakeError(api));
  const kiv::APIError* found = wrapped.As<kiv::APIError>();
  // ASSERT ends the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, api);
  EXPECT_EQ(wrapped.message(), "listing: " + api.Error());
  // Null is the answer both for an error with no APIError in its chain and for the success value,
  // so As needs no check of ok() first.
  EXPECT_EQ(kiv::Error::New("plain").As<kiv::APIError>(), nullptr);
  EXPECT_EQ(kiv::Error().As<kiv::APIError>(), nullptr);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  kiv::Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // error() may also be asked of a Result that holds a value, and then reports success.
  EXPECT_TRUE(good.error().ok());
  kiv::Result<int> bad = kiv::Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  // Taking the value of a failed Result ends the process. The death test also matches "boom"
  // against what the dying process prints, so the error's text must reach standard error.
  EXPECT_DEATH((void)bad.value(), "boom");
}

struct APIErrorTextCase {
  const char* name;
  kiv::APIError error;
  std::string text;
};

class APIErrorTextTest : public ::testing::TestWithParam<APIErrorTextCase> {};

// Error(), String() and the message after MakeError must give one and the same text, so a change
// to the form has to reach all three.
TEST_P(APIErrorTextTest, HasFixedForm) {
  EXPECT_EQ(GetParam().error.Error(), GetParam().text);
  EXPECT_EQ(GetParam().error.String(), GetParam().text);
  EXPECT_EQ(kiv::MakeError(GetParam().error).message(), GetParam().text);
}

// An empty class vanishes together with its ": ", while an empty message still appears as "".
// Designated initializers must follow the order in which APIError declares its fields, which is
// why Code comes after Message and Details but before QueryID.
INSTANTIATE_TEST_SUITE_P(
    Cases, APIErrorTextTest,
    ::testing::Values(
        APIErrorTextCase{.name = "empty",
                         .error = {.Code = 500},
                         .text = R"(DOVudidi API error (status code 500): "")"},
        APIErrorTextCase{
            .name = "class and message",
            .error = {.Class = "Client::NotFound", .Message = "no such vps", .Code = 404},
            .text = R"(DOVudidi API error (status code 404): Client::NotFound: "no such vps")"},
        APIErrorTextCase{
            .name = "query id",
            .error = {.Message = "m", .Code = 401, .QueryID = "EU.ext-3.abc"},
            .text = R"(DOVudidi API error (status code 401): "m" (X-KIV-Query-Id: EU.ext-3.abc))"},
        APIErrorTextCase{.name = "details never shown",
                         .error = {.Message = "m", .Details = {{"k", "v"}}, .Code = 400},
                         .text = R"(DOVudidi API error (status code 400): "m")"},
        APIErrorTextCase{.name = "message escaped",
                         .error = {.Message = "say \"hi\"\nbye", .Code = 409},
                         .text = R"(DOVudidi API error (status code 409): "say \"hi\"\nbye")"},
        APIErrorTextCase{.name = "negative code",
                         .error = {.Code = -1},
                         .text = R"(DOVudidi API error (status code -1): "")"}),
    kiv::testing::ByCaseName());

}  // namespace
