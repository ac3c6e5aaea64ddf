// SPDX-License-Identifier: Apache-2.0
// A gMock mock of kiv::HttpClient, for tests written with gMock. Header-only: a test that
// includes it links GoogleMock itself (gmock, gtest), and libkiv does not.
//
//   auto mock = std::make_shared<kiv::testing::MockHttpClient>();
//   client->HTTPClient = mock;
//   EXPECT_CALL(*mock, Send(::testing::Field(&kiv::HttpRequest::method, "DELETE")))
//       .WillOnce(kiv::testing::Respond(kiv::testing::FakeAnswer::Status(204)));
//
// Result<HttpResponse> has no default value that gMock could return: give every expected call
// an action (Respond, or a function of the request).
#pragma once

#include <gmock/gmock.h>

#include <utility>

#include "kiv/http.hpp"
#include "kiv/testing.hpp"

namespace kiv::testing {

// An HttpClient whose Send is a gMock method.
class MockHttpClient : public HttpClient {
 public:
  // The mocked HttpClient::Send: set expectations and actions on it with EXPECT_CALL.
  MOCK_METHOD(Result<HttpResponse>, Send, (HttpRequest request), (override));
};

// A gMock action that answers a request with `answer` (see FakeAnswer), as often as it is used.
inline auto Respond(FakeAnswer answer) {
  return [answer = std::move(answer)](const HttpRequest& request) {
    return MakeResponse(answer, request);
  };
}

}  // namespace kiv::testing
