// SPDX-License-Identifier: Apache-2.0
// How the built-in client takes in a response body: a body read whole is sized once from an
// honest Content-Length and never from a hostile one, and a body read in pieces goes straight
// into the reader's buffer, whatever arrived together with the headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "compression_bombs.hpp"
#include "kiv/http.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ByCaseName;
using kiv::testing::PrintTo;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// Bytes that do not compress, so that a gzip of them is larger than they are.
std::string Noise(std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return text;
}

std::string Head(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
}

std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

struct WholeCase {
  std::string name{};
  std::string method = "GET";
  std::string raw{};  // what the server sends, then it closes the connection
  std::size_t limit = 64 * kMiB;
  std::string body{};         // expected when error is empty
  std::string error{};        // a part of the expected error
  std::size_t most_room = 0;  // the most that the body read may hold beyond its size
};

class ReadAllSizingTest : public ::testing::TestWithParam<WholeCase> {};

TEST_P(ReadAllSizingTest, KeepsTheBodyAndNoMoreRoomThanItNeeds) {
  const WholeCase& c = GetParam();
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
    x.SendRaw(c.raw);
    x.Close();
  });
  auto client = kiv::NewHttpClient({.max_body_bytes = c.limit});
  auto request = kiv::NewHttpRequest(c.method, server.url() + "/");
  ASSERT_TRUE(request) << request.error().message();
  request->timeout = 20s;
  const auto start = std::chrono::steady_clock::now();
  auto response = client->Send(std::move(*request));
  ASSERT_TRUE(response) << response.error().message();
  kiv::Result<std::string> body = response->body->ReadAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // never the time-out
  if (!c.error.empty()) {
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, c.body);
  // std::string holds a few bytes in itself.
  EXPECT_LE(body->capacity(), std::max(body->size() + c.most_room, std::string().capacity()))
      << "capacity " << body->capacity() << " for " << body->size() << " bytes";
}

std::vector<WholeCase> WholeCases() {
  const std::string mib = Noise(kMiB + 7);
  const std::string gzipped = kiv::testing::Gzip(mib);
  std::vector<WholeCase> cases = {
      // Grown by doubling, 1 MiB would end with up to 1 MiB of room to spare.
      {.name = "exact length",
       .raw = Head("Content-Length: " + std::to_string(mib.size()) + "\r\n") + mib,
       .body = mib},
      {.name = "exact length without a limit",
       .raw = Head("Content-Length: " + std::to_string(mib.size()) + "\r\n") + mib,
       .limit = 0,
       .body = mib},
      {.name = "empty body", .raw = Head("Content-Length: 0\r\n"), .body = ""},
      // The reservation of the announcement goes with the failure.
      {.name = "length announced at the limit, the connection closed after 10 bytes",
       .raw = Head("Content-Length: " + std::to_string(64 * kMiB) + "\r\n") + "0123456789",
       .error = "transfer closed with 67108854 bytes remaining to read"},
      {.name = "length above the limit",
       .raw = Head("Content-Length: " + std::to_string(64 * kMiB + 1) + "\r\n") + "0123456789",
       .error = "response body larger than 67108864 bytes"},
      {.name = "length far above the limit",
       .raw = Head("Content-Length: 9223372036854775807\r\n") + "0123456789",
       .error = "response body larger than 67108864 bytes"},
      // Content-Length counts the encoded bytes: the decoded body is larger here, and the
      // encoded one larger than the limit that the decoded one keeps.
      {.name = "gzip answer larger than the limit it decodes within",
       .raw = Head("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped.size()) +
                   "\r\n") +
              gzipped,
       .limit = mib.size(),
       .body = mib,
       .most_room = mib.size()},
      // A chunked answer's Content-Length means nothing; reserving its 64 MiB would show.
      {.name = "chunked with a lying length",
       .raw = Head("Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(64 * kMiB) +
                   "\r\n") +
              Chunked("[\"a\"]"),
       .body = "[\"a\"]",
       .most_room = 64 * 1024},
      // HEAD announces the GET's length: no body follows, and none is reserved.
      {.name = "HEAD",
       .method = "HEAD",
       .raw = Head("Content-Length: " + std::to_string(50 * kMiB) + "\r\n"),
       .body = ""},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadAllSizingTest, ::testing::ValuesIn(WholeCases()),
                         ByCaseName());

// A body read whole after a part was read in pieces holds the rest, sized for the rest.
TEST(ReadAllSizingTest, AfterReadTheRestIsSizedForWhatIsLeft) {
  const std::string body = Noise(300 * 1024);
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json(body)); });
  auto client = kiv::NewHttpClient();
  auto response = client->Send(*kiv::NewHttpRequest("GET", server.url() + "/"));
  ASSERT_TRUE(response) << response.error().message();
  char first[100];
  kiv::Result<std::size_t> n = response->body->Read(first, sizeof first);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_GT(*n, 0u);
  kiv::Result<std::string> rest = response->body->ReadAll();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(std::string(first, *n) + *rest, body);
  EXPECT_EQ(rest->capacity(), rest->size());
}

// Reads in pieces of every size get the whole body, whether it came with the headers or after.
TEST(ReadInPiecesTest, GetsTheWholeBodyWhateverThePieceSize) {
  const std::string small = "[\"vps-1.kiv.example\"]";
  const std::string large = Noise(3 * kMiB + 11);
  TlsServer server([&](const ReceivedRequest& r, ServerExchange& x) {
    x.Send(Reply::Json(r.target == "/small" ? small : large));
  });
  auto client = kiv::NewHttpClient();
  for (const std::string* expected : {&small, &large}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                    std::size_t{1} << 20, std::size_t{8} << 20}) {
      SCOPED_TRACE(std::to_string(expected->size()) + " bytes in pieces of " +
                   std::to_string(piece));
      auto response = client->Send(
          *kiv::NewHttpRequest("GET", server.url() + (expected == &small ? "/small" : "/large")));
      ASSERT_TRUE(response) << response.error().message();
      std::string got;
      std::vector<char> buffer(piece);
      for (;;) {
        kiv::Result<std::size_t> n = response->body->Read(buffer.data(), buffer.size());
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_LE(*n, piece);
        if (*n == 0) break;
        got.append(buffer.data(), *n);
      }
      EXPECT_EQ(got, *expected);
    }
  }
  EXPECT_EQ(server.connections(), 1);  // every body read to its end leaves the connection
}

// A body held back for its reader and never read costs the connection, not the next request.
TEST(ReadInPiecesTest, AnUnreadBodyLeavesTheNextRequestWorking) {
  TlsServer server([&](const ReceivedRequest& r, ServerExchange& x) {
    x.Send(Reply::Json("[\"" + r.target + "\"]"));
  });
  auto client = kiv::NewHttpClient();
  {
    auto unread = client->Send(*kiv::NewHttpRequest("GET", server.url() + "/first"));
    ASSERT_TRUE(unread) << unread.error().message();
    unread->body->Close();
    char byte;
    EXPECT_FALSE(unread->body->Read(&byte, 1));
  }
  auto response = client->Send(*kiv::NewHttpRequest("GET", server.url() + "/second"));
  ASSERT_TRUE(response) << response.error().message();
  kiv::Result<std::string> body = response->body->ReadAll();
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "[\"/second\"]");
}

// StringBody, the body of HTTP clients of one's own, hands over what is left.
TEST(StringBodyTest, ReadAllGivesWhatIsLeft) {
  kiv::StringBody whole("[\"a\",\"b\"]");
  kiv::Result<std::string> all = whole.ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "[\"a\",\"b\"]");
  kiv::Result<std::string> after = whole.ReadAll();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "");

  kiv::StringBody partly("[\"a\",\"b\"]");
  char first[3];
  kiv::Result<std::size_t> n = partly.Read(first, sizeof first);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(first, *n), "[\"a");
  kiv::Result<std::string> rest = partly.ReadAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "\",\"b\"]");
  char byte;
  kiv::Result<std::size_t> end = partly.Read(&byte, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

}  // namespace
