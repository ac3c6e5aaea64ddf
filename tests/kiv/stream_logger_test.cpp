// SPDX-License-Identifier: Apache-2.0
// StreamLogger: one line per hook, in the hooks' order, with credentials masked and whatever the
// server sent escaped before it reaches the stream.
#include "kiv/stream_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "kiv/kiv.hpp"
#include "kiv/testing.hpp"

namespace {

using kiv::testing::FakeAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* kSecret = "0123456789abcdef-secret";

TEST(StreamLoggerTest, WritesEveryHookMasked) {
  auto made = kiv::NewClientWithSettings(
      {.Endpoint = "https://user:password@eu.api.kivcloud.com/1.0", .AccessToken = kSecret},
      kiv::ConfigSources::None());
  ASSERT_TRUE(made.ok()) << made.error().message();
  kiv::Client& client = **made;
  auto fake = kiv::testing::UseFakeHttpClient(client);
  fake->Answer("GET", "/vps/", FakeAnswer::NotSent())
      .Answer("GET", "/vps/", FakeAnswer::Refused(503, "Server::Busy", "later", "q-1"))
      .Answer("GET", "/vps/", FakeAnswer::Json("[]"));
  std::ostringstream out;
  client.Logger = std::make_shared<kiv::StreamLogger>(out);
  client.Retry = kiv::RetryPolicy{.MaxAttempts = 3, .InitialBackoff = 0ns};
  ASSERT_TRUE(client.Get("/vps/", nullptr).ok());

  const std::string log = out.str();
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr("password")));
  const std::vector<std::string> lines = Lines(log);
  std::vector<std::string> hooks;  // the lines of the hooks, without the headers below them
  for (const std::string& line : lines) {
    if (!line.starts_with("   ")) hooks.push_back(line);
  }
  const std::string url = "https://eu.api.kivcloud.com/1.0/vps/";
  EXPECT_THAT(hooks,
              ElementsAre("-> GET " + url, MatchesRegex("!! fake connection refused.*"),
                          MatchesRegex("== took [0-9]+\\.[0-9] ms"), ".. attempt 2 after 0.0 ms",
                          "-> GET " + url,
                          "<- 503 Service Unavailable GET " + url + " (X-Kiv-QueryID: q-1)",
                          MatchesRegex("== took .*"), ".. attempt 3 after 0.0 ms", "-> GET " + url,
                          "<- 200 OK GET " + url, MatchesRegex("== took .*")));
  EXPECT_THAT(lines, ::testing::Contains("   Authorization: Bearer ****cret"));
  EXPECT_THAT(lines, ::testing::Contains("   Content-Type: application/json"));
}

TEST(StreamLoggerTest, EscapesWhatTheServerSent) {
  auto made = kiv::NewClientWithSettings({.AccessToken = "t"}, kiv::ConfigSources::None());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto fake = kiv::testing::UseFakeHttpClient(**made);
  FakeAnswer hostile = FakeAnswer::Json("[]");
  hostile.headers.Set("X-Kiv-QueryID", "q\x1b]0;owned\a");
  hostile.headers.Set("X-Note",
                      "\xe2\x80\xae"
                      "evil");  // a right-to-left override
  fake->Answer("GET", "/vps/", hostile);
  std::ostringstream out;
  (*made)->Logger = std::make_shared<kiv::StreamLogger>(out);
  ASSERT_TRUE((*made)->Get("/vps/", nullptr).ok());
  EXPECT_THAT(out.str(), Not(HasSubstr("\x1b")));
  EXPECT_THAT(out.str(), Not(HasSubstr("\xe2\x80\xae")));
  EXPECT_THAT(out.str(), HasSubstr("(X-Kiv-QueryID: \"q\\x1b]0;owned\\a\")"));
}

TEST(StreamLoggerTest, WithoutHeadersWritesOneLinePerHook) {
  auto made = kiv::NewClientWithSettings({.AccessToken = "t"}, kiv::ConfigSources::None());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto fake = kiv::testing::UseFakeHttpClient(**made);
  fake->AnswerWith("GET", "/vps/", [](const auto&) { return FakeAnswer::Json("[]"); });
  std::ostringstream out;
  (*made)->Logger = std::make_shared<kiv::StreamLogger>(out, /*headers=*/false);
  constexpr int kThreads = 4, kCalls = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) EXPECT_TRUE((*made)->Get("/vps/", nullptr).ok());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 3u * kThreads * kCalls);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex("(-> GET|<- 200 OK GET) https://eu\\.api\\.kivcloud\\.com/1\\.0/"
                                   "vps/|== took .* ms"));
  }
}

}  // namespace
