// SPDX-License-Identifier: Apache-2.0
// The public API through libkiv.so alone, which hides everything else: what the headers' templates
// call from the program's side links, the headers' classes can be derived from, and a typed error
// made inside the library is found with As<T>() outside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"

namespace {

// Builds an answer in memory, so no test here opens a connection. Each one carries the same query
// id header, which is where the error test's "query-7" comes from.
kiv::HttpResponse Answer(int status, std::string body) {
  kiv::HttpResponse response;
  response.status_code = status;
  response.status = std::to_string(status) + " " + kiv::StatusText(status);
  response.headers.Add("x-kiv-queryid", "query-7");
  response.body = std::make_unique<kiv::StringBody>(std::move(body));
  return response;
}

// The error is created behind the library boundary and then wrapped on this side, so As and Is
// both have to look through the outer "listing" layer to reach it.
TEST(SharedLibrary, AnAPIErrorMadeInsideIsFoundOutside) {
  kiv::HttpResponse response =
      Answer(404, R"({"class":"Client::NotFound","message":"no such server"})");
  std::vector<std::string> servers;
  const kiv::Error error =
      kiv::detail::UnmarshalResponse(response, kiv::detail::MakeDecoder(&servers));
  const kiv::Error wrapped = kiv::Error::Wrap("listing", error);

  const kiv::APIError* api = wrapped.As<kiv::APIError>();
  // An assertion rather than an expectation, because the lines below dereference the pointer.
  ASSERT_NE(api, nullptr) << wrapped.message();
  EXPECT_EQ(api->Code, 404);
  EXPECT_EQ(api->Class, "Client::NotFound");
  EXPECT_EQ(api->QueryID, "query-7");
  EXPECT_TRUE(wrapped.Is(error));
  EXPECT_EQ(wrapped.message(),
            "listing: DOVudidi API error (status code 404): Client::NotFound: \"no such server\" "
            "(X-KIV-Query-Id: query-7)");
  // The destination was handed to the decoder before the status was known. A failed answer must
  // leave it as it was.
  EXPECT_TRUE(servers.empty());
}

TEST(SharedLibrary, AnswersDecodeIntoDestinationsOfEveryKind) {
  std::vector<std::string> servers;
  kiv::HttpResponse listing = Answer(200, R"(["web-1","db-1"])");
  // An Error converts to true when it holds a failure, so false means success here. A Result reads
  // the other way round: true means it has a value.
  EXPECT_FALSE(kiv::detail::UnmarshalResponse(listing, kiv::detail::MakeDecoder(&servers)));
  EXPECT_EQ(servers, (std::vector<std::string>{"web-1", "db-1"}));

  kiv::JSON any;
  kiv::HttpResponse big = Answer(200, R"({"n":123456789012345678901234567890})");
  EXPECT_FALSE(kiv::detail::UnmarshalResponse(big, kiv::detail::MakeDecoder(&any)));
  // The number has 30 digits, far beyond 64 bits. It compares equal to its own digits as text, so
  // no precision was lost to a double.
  EXPECT_EQ(any["n"], "123456789012345678901234567890");

  // A signed 8-bit integer ends at 127, so 300 must be refused rather than cut down to 44. The
  // width in the message follows the destination's type.
  std::int8_t small = 0;
  kiv::HttpResponse too_big = Answer(200, "300");
  EXPECT_EQ(kiv::detail::UnmarshalResponse(too_big, kiv::detail::MakeDecoder(&small)).message(),
            "json: cannot unmarshal number 300 into an integer of 8 bits");

  kiv::Result<std::string> body = kiv::detail::EncodeJSON(kiv::JSON{{"name", "web-\xff"}});
  ASSERT_TRUE(body) << body.error().message();
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, and
  // the encoding still succeeds.
  EXPECT_EQ(*body, "{\"name\":\"web-\xEF\xBF\xBD\"}");
}

// Client's templates, instantiated as a program's calls instantiate them: this binary links only
// when libkiv.so exports every function that they call.
TEST(SharedLibrary, TheClientsTemplatesLink) {
  // Taking a member function's address instantiates its body without calling it, so no client
  // object or server is needed.
  const auto get = &kiv::Client::Get<std::vector<std::string>*>;
  const auto get_unauth = &kiv::Client::GetUnAuth<std::int64_t*>;
  const auto call = &kiv::Client::CallAPIWithContext<kiv::JSON, kiv::JSON*>;
  const auto request = &kiv::Client::NewRequest<const char*>;
  EXPECT_NE(get, nullptr);
  EXPECT_NE(get_unauth, nullptr);
  EXPECT_NE(call, nullptr);
  EXPECT_NE(request, nullptr);
}

// A transport of the program's own, from the header's base class.
class Recorder final : public kiv::HttpClient {
 public:
  kiv::Result<kiv::HttpResponse> Send(kiv::HttpRequest request) override {
    // The context is checked before answering, and the method becomes the prefix of the error:
    // "GET: context canceled".
    if (request.context.Err()) return kiv::Error::Wrap(request.method, request.context.Err());
    return Answer(200, "[]");
  }
};

TEST(SharedLibrary, TheHeadersClassesWorkFromOutside) {
  kiv::Result<kiv::HttpRequest> request = kiv::NewHttpRequest("GET", "https://u:p@example.com/x");
  ASSERT_TRUE(request) << request.error().message();
  request->headers.Set("Accept", "application/json");
  EXPECT_EQ(request->headers.Get("ACCEPT"), "application/json");
  EXPECT_EQ(kiv::NewHttpRequest("GE T", "https://example.com/").error().message(),
            "invalid method \"GE T\"");

  auto [ctx, cancel] = kiv::Context::WithCancel(kiv::Context::Background());
  // Cancelled before the request is sent, so the transport's first check already finds the error.
  cancel();
  request->context = ctx;
  // Held through the base class, so the call below goes through virtual dispatch.
  const std::shared_ptr<kiv::HttpClient> transport = std::make_shared<Recorder>();
  kiv::Result<kiv::HttpResponse> response = transport->Send(*request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(kiv::ErrCanceled()));
  EXPECT_EQ(kiv::Quote(response.error().message()), "\"GET: context canceled\"");
  EXPECT_NE(kiv::NewHttpClient(), nullptr);
}

// The library's version at run time is the headers' one it was built with, and the macros agree
// with their text and with the User-Agent product token.
TEST(SharedLibrary, TellsItsVersion) {
  EXPECT_EQ(kiv::Version(), KIV_VERSION_STRING);
  EXPECT_EQ(std::to_string(KIV_VERSION_MAJOR) + "." + std::to_string(KIV_VERSION_MINOR) + "." +
                std::to_string(KIV_VERSION_PATCH),
            KIV_VERSION_STRING);
  EXPECT_EQ(kiv::kUserAgentProduct, std::string("kiv-cpp/") + KIV_VERSION_STRING);
}

}  // namespace
