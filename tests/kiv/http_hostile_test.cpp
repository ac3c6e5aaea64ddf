// SPDX-License-Identifier: Apache-2.0
// The built-in HTTP client against servers and proxies that misbehave on purpose. Each case ends
// in one error (or the one answer that must still work), and the servers and proxies show what
// did or did not reach them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "compression_bombs.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/form.hpp"
#include "kiv/quote.hpp"
#include "scoped_env.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ByCaseName;
using kiv::testing::ConnectProxy;
using kiv::testing::PrintTo;
using kiv::testing::ProxyOptions;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TestPKI;
using kiv::testing::TlsOptions;
using kiv::testing::TlsServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::size_t kLimit = 1 << 20;
constexpr std::uint64_t kMiB = 1 << 20;

kiv::HttpRequest Get(const std::string& url) {
  kiv::Result<kiv::HttpRequest> request = kiv::NewHttpRequest("GET", url);
  EXPECT_TRUE(request.ok()) << request.error().message();
  return std::move(request).value();
}

void Ok(const ReceivedRequest&, ServerExchange& x) {
  x.Send(Reply::Json(R"(["ok"])"));
}

// Where an exchange ended: the error of sending or of reading the body, and the bytes read.
struct Ending {
  kiv::Error send_error;
  kiv::Error read_error;
  std::size_t bytes = 0;

  kiv::Error error() const { return send_error ? send_error : read_error; }
};

Ending Exchange(kiv::HttpClient& client, kiv::HttpRequest request, bool in_pieces = false) {
  Ending ending;
  kiv::Result<kiv::HttpResponse> response = client.Send(std::move(request));
  if (!response) {
    ending.send_error = response.error();
    return ending;
  }
  if (!in_pieces) {
    kiv::Result<std::string> body = response->body->ReadAll();
    if (body) {
      ending.bytes = body->size();
    } else {
      ending.read_error = body.error();
    }
    return ending;
  }
  char buffer[4096];
  for (;;) {
    kiv::Result<std::size_t> n = response->body->Read(buffer, sizeof buffer);
    if (!n) {
      ending.read_error = n.error();
      return ending;
    }
    if (*n == 0) return ending;
    ending.bytes += *n;
  }
}

std::string Answer(const std::string& encoding, const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  if (!encoding.empty()) out += "Content-Encoding: " + encoding + "\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---------------------------------------------------------------------------------------------
// The body limit counts decoded bytes, whatever the encoding, and bounds what waits unread.

struct BombCase {
  std::string name{};
  std::string encoding{};  // as the server announces it
  std::function<std::string()> body{};
  bool in_pieces = false;  // read with Read in 4 KiB pieces instead of ReadAll
  std::string error{};     // after "GET \"URL/\": "; empty: the answer is read whole
  std::size_t size = 0;    // of the decoded answer, when it is read whole
};

class DecodedLimitTest : public ::testing::TestWithParam<BombCase> {};

TEST_P(DecodedLimitTest, EndsInTheLimitError) {
  const BombCase& c = GetParam();
  const std::string body = c.body();
  TlsServer server(
      [&](const ReceivedRequest&, ServerExchange& x) { x.SendRaw(Answer(c.encoding, body)); });
  auto client = kiv::NewHttpClient({.max_body_bytes = kLimit});
  const auto start = std::chrono::steady_clock::now();
  const Ending ending = Exchange(*client, Get(server.url() + "/"), c.in_pieces);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  if (c.error.empty()) {
    EXPECT_TRUE(ending.error().ok()) << ending.error().message();
    EXPECT_EQ(ending.bytes, c.size);
  } else {
    EXPECT_TRUE(ending.send_error.ok()) << ending.send_error.message();  // headers are fine
    EXPECT_EQ(ending.read_error.message(), "GET \"" + server.url() + "/\": " + c.error);
    EXPECT_LE(ending.bytes, c.in_pieces ? 64 * kMiB : kLimit);
  }
  ASSERT_EQ(server.requests().size(), 1u);
  // libcurl offers every encoding it undoes.
  const std::string accepted = server.requests()[0].Header("Accept-Encoding");
  for (const char* encoding : {"gzip", "deflate", "br", "zstd"}) {
    EXPECT_THAT(accepted, HasSubstr(encoding));
  }
}

// A JSON-like text of `size` bytes that compresses like a real answer, not like a bomb.
std::string Listing(std::size_t size) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i) {
    text += "{\"name\":\"vps-" + std::to_string(i * 2654435761u) + "\",\"zone\":\"eu-" +
            std::to_string(i % 7) + "\"},";
  }
  text.resize(size);
  return text;
}

std::vector<BombCase> BombCases() {
  using kiv::testing::BrotliZeros;
  using kiv::testing::Gzip;
  using kiv::testing::GzipZeros;
  using kiv::testing::ZlibZeros;
  using kiv::testing::ZstdZeros;
  const std::string limit_error = "response body larger than 1048576 bytes";
  // Read in pieces, 64 MiB may wait unread whatever the limit; these decode to 1 GiB, and each
  // 16 KiB of their wire to more than 64 MiB.
  const std::string unread_error = "more than 67108864 bytes of the response body waiting unread";
  return {
      {.name = "gzip 64 MiB",
       .encoding = "gzip",
       .body = [] { return GzipZeros(64 * kMiB); },
       .in_pieces = false,
       .error = limit_error},
      {.name = "deflate 64 MiB",
       .encoding = "deflate",
       .body = [] { return ZlibZeros(64 * kMiB); },
       .in_pieces = false,
       .error = limit_error},
      {.name = "br 64 MiB",
       .encoding = "br",
       .body = [] { return BrotliZeros(64 * kMiB); },
       .in_pieces = false,
       .error = limit_error},
      {.name = "zstd 64 MiB",
       .encoding = "zstd",
       .body = [] { return ZstdZeros(64 * kMiB); },
       .in_pieces = false,
       .error = limit_error},
      // A few KiB that decode to 1 GiB.
      {.name = "gzip twice 1 GiB",
       .encoding = "gzip, gzip",
       .body = [] { return Gzip(GzipZeros(1024 * kMiB)); },
       .in_pieces = false,
       .error = limit_error},
      {.name = "zstd then gzip 256 MiB",
       .encoding = "zstd, gzip",
       .body = [] { return Gzip(ZstdZeros(256 * kMiB)); },
       .in_pieces = false,
       .error = limit_error},
      {.name = "identity 2 MiB",
       .body = [] { return std::string(2 * kMiB, 'x'); },
       .in_pieces = false,
       .error = limit_error},
      {.name = "gzip exactly the limit",
       .encoding = "gzip",
       .body = [] { return GzipZeros(kLimit); },
       .in_pieces = false,
       .size = kLimit},
      {.name = "gzip twice in pieces",
       .encoding = "gzip, gzip",
       .body = [] { return Gzip(GzipZeros(1024 * kMiB)); },
       .in_pieces = true,
       .error = unread_error},
      {.name = "deflate then gzip in pieces",
       .encoding = "deflate, gzip",
       .body = [] { return Gzip(ZlibZeros(1024 * kMiB)); },
       .in_pieces = true,
       .error = unread_error},
      {.name = "br in pieces",
       .encoding = "br",
       .body = [] { return BrotliZeros(1024 * kMiB); },
       .in_pieces = true,
       .error = unread_error},
      {.name = "zstd in pieces",
       .encoding = "zstd",
       .body = [] { return ZstdZeros(1024 * kMiB); },
       .in_pieces = true,
       .error = unread_error},
      // Read in pieces has no total limit.
      {.name = "identity 8 MiB in pieces",
       .body = [] { return std::string(8 * kMiB, 'x'); },
       .in_pieces = true,
       .size = 8 * kMiB},
      {.name = "gzip text 8 MiB in pieces",
       .encoding = "gzip",
       .body = [] { return Gzip(Listing(8 * kMiB)); },
       .in_pieces = true,
       .size = 8 * kMiB},
  };
}

INSTANTIATE_TEST_SUITE_P(Encodings, DecodedLimitTest, ::testing::ValuesIn(BombCases()),
                         ByCaseName());

TEST(DecodedLimitTest, UnlimitedClientStillBoundsWhatWaitsUnread) {
  const std::string bomb = kiv::testing::Gzip(kiv::testing::GzipZeros(1024 * kMiB));
  TlsServer server(
      [&](const ReceivedRequest&, ServerExchange& x) { x.SendRaw(Answer("gzip, gzip", bomb)); });
  auto client = kiv::NewHttpClient({.max_body_bytes = 0});
  const Ending ending = Exchange(*client, Get(server.url() + "/"), /*in_pieces=*/true);
  EXPECT_EQ(ending.read_error.message(),
            "GET \"" + server.url() +
                "/\": more than 67108864 bytes of the response body waiting unread");
}

// ---------------------------------------------------------------------------------------------
// Response headers are bounded, with an error that says so.

struct HeaderCase {
  std::string name;
  std::string raw;
  bool fails_on_read = false;  // the headers arrive; the bound is hit afterwards (trailers)
};

class ResponseHeaderLimitTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ResponseHeaderLimitTest, EndsInTheHeaderError) {
  const HeaderCase& c = GetParam();
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
    x.SendRaw(c.raw);
    x.Hang();
  });
  auto client = kiv::NewHttpClient();
  kiv::HttpRequest request = Get(server.url() + "/");
  request.timeout = 20s;
  const auto start = std::chrono::steady_clock::now();
  const Ending ending = Exchange(*client, std::move(request));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the time-out
  const std::string expected =
      "GET \"" + server.url() + "/\": response headers larger than 65536 bytes";
  if (c.fails_on_read) {
    EXPECT_TRUE(ending.send_error.ok()) << ending.send_error.message();
    EXPECT_EQ(ending.read_error.message(), expected);
  } else {
    EXPECT_EQ(ending.send_error.message(), expected);
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

std::vector<HeaderCase> HeaderCases() {
  auto lines = [](int count, std::size_t size) {
    std::string out;
    for (int i = 0; i < count; ++i)
      out += "X-" + std::to_string(i) + ": " + std::string(size, 'h') + "\r\n";
    return out;
  };
  std::string interim;
  for (int i = 0; i < 2000; ++i) interim += "HTTP/1.1 102 Processing\r\nX-Pad: padding\r\n\r\n";
  return {
      // Longer than libcurl's own bound on one line (100 KiB).
      {.name = "one 200 KiB line", .raw = "HTTP/1.1 200 OK\r\n" + lines(1, 200 * 1024) + "\r\n"},
      {.name = "one 80 KiB line", .raw = "HTTP/1.1 200 OK\r\n" + lines(1, 80 * 1024) + "\r\n"},
      {.name = "1 MiB in 1 KiB lines", .raw = "HTTP/1.1 200 OK\r\n" + lines(1024, 1024) + "\r\n"},
      {.name = "endless interim answers", .raw = interim},
      {.name = "trailers",
       .raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
              lines(100, 1024) + "\r\n",
       .fails_on_read = true},
  };
}

INSTANTIATE_TEST_SUITE_P(Answers, ResponseHeaderLimitTest, ::testing::ValuesIn(HeaderCases()),
                         ByCaseName());

TEST(ResponseHeaderLimitTest, HeadersJustBelowTheBoundArrive) {
  std::string raw = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 60; ++i)
    raw += "X-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  raw += "Content-Length: 2\r\n\r\n[]";
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) { x.SendRaw(raw); });
  auto client = kiv::NewHttpClient();
  kiv::Result<kiv::HttpResponse> response = client->Send(Get(server.url() + "/"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->headers.Get("X-59"), std::string(1000, 'h'));
}

// ---------------------------------------------------------------------------------------------
// A request head that would break the framing, or that the transport cannot send, leaves nothing.

struct HeadCase {
  std::string name;
  std::function<void(kiv::HttpRequest&)> edit;
  std::string reason;  // after "METHOD \"URL\": "
};

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, IsRefusedBeforeAnythingIsSent) {
  const HeadCase& c = GetParam();
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  kiv::HttpRequest request = Get(server.url() + "/");
  request.timeout = 20s;
  c.edit(request);
  // A method that is no token is quoted.
  const std::string method =
      request.method.find('\r') == std::string::npos ? request.method : kiv::Quote(request.method);
  const std::string url = request.url;
  const auto start = std::chrono::steady_clock::now();
  const Ending ending = Exchange(*client, std::move(request));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // at once, not at the time-out
  EXPECT_EQ(ending.send_error.message(), method + " " + kiv::Quote(url) + ": " + c.reason);
  EXPECT_THAT(ending.send_error.message(), Not(HasSubstr("secret")));
  EXPECT_EQ(server.connections(), 0);
}

std::vector<HeadCase> HeadCases() {
  auto value = [](std::string name, std::string v) {
    return [name, v](kiv::HttpRequest& r) { r.headers.Set(name, v); };
  };
  const std::string bad_value = ": holds CR, LF or NUL";
  return {
      {.name = "CRLF injection",
       .edit = value("Authorization", "Bearer secret\r\nX-Injected: 1"),
       .reason = "invalid header field value for \"Authorization\"" + bad_value},
      {.name = "lone CR",
       .edit = value("X-Kiv-Signature", "$1$secret\r"),
       .reason = "invalid header field value for \"X-Kiv-Signature\"" + bad_value},
      {.name = "lone LF",
       .edit = value("X-Kiv-Consumer", "secret\nmore"),
       .reason = "invalid header field value for \"X-Kiv-Consumer\"" + bad_value},
      {.name = "NUL",
       .edit = value("X-Kiv-Application", std::string("sec\0ret", 7)),
       .reason = "invalid header field value for \"X-Kiv-Application\"" + bad_value},
      {.name = "CRLF in a name",
       .edit = value("X-A\r\nX-B", "v"),
       .reason = "invalid header field name \"X-A\\r\\nX-B\""},
      {.name = "colon in a name",
       .edit = value("X-A: b", "v"),
       .reason = "invalid header field name \"X-A: b\""},
      {.name = "empty name", .edit = value("", "v"), .reason = "invalid header field name \"\""},
      {.name = "value of 300 KiB",
       .edit = value("X-Big", std::string(300 * 1024, 'a')),
       .reason = "request line and headers larger than 65536 bytes"},
      {.name = "64 KiB spread over headers",
       .edit =
           [](kiv::HttpRequest& r) {
             for (int i = 0; i < 64; ++i)
               r.headers.Add("X-" + std::to_string(i), std::string(1024, 'a'));
           },
       .reason = "request line and headers larger than 65536 bytes"},
      {.name = "URL of 100 KiB",
       .edit = [](kiv::HttpRequest& r) { r.url += "?" + std::string(100 * 1024, 'q'); },
       .reason = "request line and headers larger than 65536 bytes"},
      {.name = "method with CRLF",
       .edit = [](kiv::HttpRequest& r) { r.method = "GET / HTTP/1.1\r\nX:"; },
       .reason = "invalid method \"GET / HTTP/1.1\\r\\nX:\""},
  };
}

INSTANTIATE_TEST_SUITE_P(Heads, RequestHeadTest, ::testing::ValuesIn(HeadCases()), ByCaseName());

TEST(RequestHeadTest, LargeHeadBelowTheBoundIsSentWhole) {
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  kiv::HttpRequest request = Get(server.url() + "/");
  const std::string value(60 * 1024, 'v');
  request.headers.Set("X-Large", value);
  request.headers.Set("X-Tab", "a\tb");  // a tab is a legal byte of a value
  const Ending ending = Exchange(*client, std::move(request));
  ASSERT_TRUE(ending.error().ok()) << ending.error().message();
  EXPECT_EQ(server.requests().at(0).Header("X-Large"), value);
  EXPECT_EQ(server.requests().at(0).Header("X-Tab"), "a\tb");
}

TEST(RequestHeadTest, UrlWithControlBytesIsRefused) {
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  kiv::HttpRequest request = Get(server.url() + "/");
  request.url = server.url() + "/x\r\nX-Injected: 1";
  const Ending ending = Exchange(*client, std::move(request));
  EXPECT_THAT(ending.send_error.message(), StartsWith("GET \"" + server.url() + "/x\\r\\n"));
  EXPECT_EQ(server.connections(), 0);
}

// ---------------------------------------------------------------------------------------------
// Redirects never downgrade, and credentials stay with their origin.

constexpr const char* kCredentialHeaders[] = {"Authorization",   "X-Kiv-Application",
                                              "X-Kiv-Consumer",  "X-Kiv-Timestamp",
                                              "X-Kiv-Signature", "Cookie"};

struct RedirectCase {
  std::string name{};
  std::string location{};  // "{main}" and "{other}" stand for the two servers' ports
  bool follow_cross_origin = false;
  std::string error{};  // "" for success; "{main}", "{other}" as above
  std::size_t main_requests = 0;
  std::size_t other_requests = 0;
  bool final_has_credentials = false;  // the last request received still carries them
};

std::string Fill(std::string text, const TlsServer& main, const TlsServer& other) {
  for (const auto& [mark, port] : {std::pair{std::string("{main}"), main.port()},
                                   std::pair{std::string("{other}"), other.port()}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), std::to_string(port));
    }
  }
  return text;
}

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, FollowsOnlyWhatIsSafe) {
  const RedirectCase& c = GetParam();
  std::unique_ptr<TlsServer> main_server;
  TlsServer other([&](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/back") {
      Reply reply;
      reply.status = 302;
      reply.headers = {{"Location", main_server->url() + "/final"}};
      x.Send(reply);
      return;
    }
    Ok(r, x);
  });
  std::string location;
  main_server = std::make_unique<TlsServer>([&](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target != "/start") return Ok(r, x);
    Reply reply;
    reply.status = 302;
    reply.headers = {{"Location", location}};
    x.Send(reply);
  });
  const TlsServer& main = *main_server;
  location = Fill(c.location, main, other);

  auto client = kiv::NewHttpClient({.follow_cross_origin_redirects = c.follow_cross_origin});
  kiv::HttpRequest request = Get(main.url() + "/start");
  for (const char* name : kCredentialHeaders) request.headers.Set(name, "secret");
  request.headers.Set("X-Trace", "kept");
  const Ending ending = Exchange(*client, std::move(request));

  EXPECT_EQ(ending.error().message(), Fill(c.error, main, other));
  const auto main_got = main.requests();
  const auto other_got = other.requests();
  ASSERT_EQ(main_got.size(), c.main_requests);
  ASSERT_EQ(other_got.size(), c.other_requests);
  if (c.other_requests == 0) {
    EXPECT_EQ(other.connections(), 0);
  }
  for (const char* name : kCredentialHeaders) {
    EXPECT_EQ(main_got[0].Header(name), "secret") << name;
  }
  // The requests after the first, in the order they were made.
  std::vector<ReceivedRequest> later(main_got.begin() + 1, main_got.end());
  if (!other_got.empty()) later.insert(later.begin(), other_got.begin(), other_got.end());
  for (std::size_t i = 0; i < later.size(); ++i) {
    const bool last = i + 1 == later.size();
    for (const char* name : kCredentialHeaders) {
      EXPECT_EQ(later[i].HasHeader(name), last && c.final_has_credentials)
          << name << " in request " << i + 2;
    }
    EXPECT_EQ(later[i].Header("X-Trace"), "kept");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RedirectTest,
    ::testing::Values(
        RedirectCase{.name = "same origin",
                     .location = "/next",
                     .follow_cross_origin = false,
                     .main_requests = 2,
                     .other_requests = 0,
                     .final_has_credentials = true},
        RedirectCase{.name = "same origin spelled differently",
                     .location = "HTTPS://127.0.0.1:{main}/next",
                     .follow_cross_origin = false,
                     .main_requests = 2,
                     .other_requests = 0,
                     .final_has_credentials = true},
        RedirectCase{.name = "other port",
                     .location = "https://127.0.0.1:{other}/next",
                     .follow_cross_origin = true,
                     .main_requests = 1,
                     .other_requests = 1,
                     .final_has_credentials = false},
        RedirectCase{.name = "other port not followed",
                     .location = "https://127.0.0.1:{other}/next",
                     .follow_cross_origin = false,
                     .error = "GET \"https://127.0.0.1:{main}/start\": redirect to another origin "
                              "\"https://127.0.0.1:{other}/next\" not followed",
                     .main_requests = 1,
                     .other_requests = 0,
                     .final_has_credentials = false},
        RedirectCase{.name = "other host same port",
                     .location = "https://localhost:{main}/next",
                     .follow_cross_origin = true,
                     .main_requests = 2,
                     .other_requests = 0,
                     .final_has_credentials = false},
        RedirectCase{.name = "other host not followed",
                     .location = "https://localhost:{main}/next",
                     .follow_cross_origin = false,
                     .error = "GET \"https://127.0.0.1:{main}/start\": redirect to another origin "
                              "\"https://localhost:{main}/next\" not followed",
                     .main_requests = 1,
                     .other_requests = 0,
                     .final_has_credentials = false},
        RedirectCase{.name = "cross origin and back",
                     .location = "https://127.0.0.1:{other}/back",
                     .follow_cross_origin = true,
                     .main_requests = 2,
                     .other_requests = 1,
                     .final_has_credentials = false},
        RedirectCase{.name = "downgrade to http",
                     .location = "http://127.0.0.1:{other}/next",
                     .follow_cross_origin = true,
                     .error = "GET \"https://127.0.0.1:{main}/start\": redirect from https to http "
                              "\"http://127.0.0.1:{other}/next\" refused",
                     .main_requests = 1,
                     .other_requests = 0,
                     .final_has_credentials = false},
        RedirectCase{.name = "downgrade on the same port",
                     .location = "http://127.0.0.1:{main}/next",
                     .follow_cross_origin = true,
                     .error = "GET \"https://127.0.0.1:{main}/start\": redirect from https to http "
                              "\"http://127.0.0.1:{main}/next\" refused",
                     .main_requests = 1,
                     .other_requests = 0,
                     .final_has_credentials = false},
        RedirectCase{.name = "downgrade not followed either",
                     .location = "http://127.0.0.1:{other}/next",
                     .follow_cross_origin = false,
                     .error = "GET \"https://127.0.0.1:{main}/start\": redirect from https to http "
                              "\"http://127.0.0.1:{other}/next\" refused",
                     .main_requests = 1,
                     .other_requests = 0,
                     .final_has_credentials = false},
        RedirectCase{.name = "another scheme",
                     .location = "ftp://127.0.0.1:{other}/next",
                     .follow_cross_origin = true,
                     .error = "GET \"https://127.0.0.1:{main}/start\": redirect from https to ftp "
                              "\"ftp://127.0.0.1:{other}/next\" refused",
                     .main_requests = 1,
                     .other_requests = 0,
                     .final_has_credentials = false}),
    ByCaseName());

// ---------------------------------------------------------------------------------------------
// TLS 1.2 and security level 2 are the floor, for the API and for an HTTPS proxy, and both are
// verified with the same trust settings.

TEST(TlsFloorTest, ServersBelowTheFloorAreRefused) {
  struct Case {
    const char* name;
    TlsOptions tls;
  };
  const Case cases[] = {
      {.name = "TLS 1.0 and 1.1 only",
       .tls = TlsOptions{.certificate = TestPKI::Get().server,
                         .min_version = TLS1_VERSION,
                         .max_version = TLS1_1_VERSION,
                         .security_level = 0}},
      // Accepted at upstream OpenSSL's default level 1 (Debian's builds default to 2).
      {.name = "1024-bit RSA key",
       .tls = TlsOptions{.certificate = TestPKI::Get().weak_key,
                         .min_version = 0,
                         .max_version = 0,
                         .security_level = 0}},
  };
  for (const Case& c : cases) {
    TlsServer server(Ok, c.tls);
    auto client = kiv::NewHttpClient();
    const Ending ending = Exchange(*client, Get(server.url() + "/"));
    EXPECT_THAT(ending.send_error.message(), StartsWith("GET \"" + server.url() + "/\": "))
        << c.name;
    EXPECT_EQ(server.connections(), 1) << c.name;  // it did connect, and gave up in the handshake
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST(TlsFloorTest, HttpsProxyIsVerifiedLikeTheApi) {
  const TestPKI& pki = TestPKI::Get();
  TlsServer server(Ok);
  struct Case {
    const char* name;
    kiv::testing::CertificatePair proxy_certificate;
    bool works;
  };
  const Case cases[] = {
      {.name = "trusted", .proxy_certificate = pki.server, .works = true},
      {.name = "unknown authority", .proxy_certificate = pki.unknown_ca, .works = false},
      {.name = "wrong host", .proxy_certificate = pki.wrong_host, .works = false},
      {.name = "expired", .proxy_certificate = pki.expired, .works = false},
      // libcurl raises the proxy's TLS context through the same callback.
      {.name = "1024-bit RSA key", .proxy_certificate = pki.weak_key, .works = false},
  };
  for (const Case& c : cases) {
    // The proxy's own security level lets it serve a weak key.
    ConnectProxy proxy(server.port(),
                       ProxyOptions{.refuse = false,
                                    .tls = TlsOptions{.certificate = c.proxy_certificate,
                                                      .min_version = 0,
                                                      .max_version = 0,
                                                      .security_level = 0}});
    kiv::testing::ScopedEnv env;
    env.Set("HTTPS_PROXY", proxy.url());
    auto client = kiv::NewHttpClient();
    const std::size_t before = server.requests().size();
    const Ending ending = Exchange(*client, Get("https://eu.api.kivcloud.com/1.0/vps/"));
    EXPECT_EQ(ending.error().ok(), c.works) << c.name << ": " << ending.error().message();
    EXPECT_EQ(proxy.connections(), 1) << c.name;
    EXPECT_EQ(proxy.authorities().size(), c.works ? 1u : 0u) << c.name;
    EXPECT_EQ(server.requests().size() - before, c.works ? 1u : 0u) << c.name;
  }
}

TEST(TlsFloorTest, HttpsProxyTrustComesFromSslCertDirToo) {
  TlsServer server(Ok);
  ConnectProxy proxy(server.port(), ProxyOptions{.refuse = false, .tls = TlsOptions{}});
  kiv::testing::ScopedEnv env;
  env.Set("HTTPS_PROXY", proxy.url())
      .Unset("SSL_CERT_FILE")
      .Set("SSL_CERT_DIR", TestPKI::Get().ca_dir);
  auto client = kiv::NewHttpClient();
  const Ending ending = Exchange(*client, Get("https://eu.api.kivcloud.com/1.0/vps/"));
  EXPECT_TRUE(ending.error().ok()) << ending.error().message();
  EXPECT_EQ(proxy.authorities(), std::vector<std::string>{"eu.api.kivcloud.com:443"});
}

// ---------------------------------------------------------------------------------------------
// Loopback is decided by address: only loopback hosts bypass the proxy.

TEST(ProxyRoutingTest, OnlyLoopbackAddressesBypassTheProxy) {
  TlsServer server(Ok);
  ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  env.Set("HTTPS_PROXY", proxy.url()).Set("HTTP_PROXY", proxy.url());
  auto client = kiv::NewHttpClient();
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url{};
    std::string proxied_as{};  // what the proxy was asked for; empty: it was not asked
  };
  const Case cases[] = {
      {.url = "https://127.attacker.example/x", .proxied_as = "127.attacker.example:443"},
      {.url = "https://127.0.0.1.attacker.example:" + port + "/x",
       .proxied_as = "127.0.0.1.attacker.example:" + port},
      {.url = "http://127.attacker.example/x", .proxied_as = "http://127.attacker.example/x"},
      {.url = "https://127.0.0.1:" + port + "/"},
      {.url = "https://localhost:" + port + "/"},
      {.url = "https://LocalHost:" + port + "/"},
      {.url = "https://127.0.0.2:" + port + "/"},
      {.url = "https://[::1]:" + port + "/"},
      {.url = "https://[0:0:0:0:0:0:0:1]:" + port + "/"},
      {.url = "https://[::ffff:127.0.0.1]:" + port + "/"},
  };
  for (const Case& c : cases) {
    const std::size_t before = proxy.authorities().size();
    kiv::HttpRequest request = Get(c.url);
    request.timeout = 10s;
    const Ending ending = Exchange(*client, std::move(request));
    const auto asked = proxy.authorities();
    if (c.proxied_as.empty()) {
      EXPECT_EQ(asked.size(), before) << c.url << ": " << asked.back();
    } else {
      ASSERT_EQ(asked.size(), before + 1) << c.url << ": " << ending.error().message();
      EXPECT_EQ(asked.back(), c.proxied_as);
    }
  }
  // The one that went through the proxy and the direct ones that had a server to reach.
  EXPECT_GE(server.requests().size(), 4u);
}

TEST(ProxyRoutingTest, ProxyCredentialsAreSentToTheProxyOnly) {
  TlsServer server(Ok);
  ConnectProxy proxy(server.port());
  kiv::testing::ScopedEnv env;
  env.Set("HTTPS_PROXY", "http://pxy%40user:pxy%3Apass@127.0.0.1:" + std::to_string(proxy.port()));
  auto client = kiv::NewHttpClient();
  const Ending ending = Exchange(*client, Get("https://eu.api.kivcloud.com/1.0/vps/"));
  ASSERT_TRUE(ending.error().ok()) << ending.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].Header("Proxy-Authorization"),
            "Basic " + kiv::internal::Base64Encode("pxy@user:pxy:pass"));
  EXPECT_FALSE(server.requests().at(0).HasHeader("Proxy-Authorization"));
  EXPECT_FALSE(server.requests().at(0).HasHeader("Authorization"));
}

// ---------------------------------------------------------------------------------------------
// User names and passwords of request and proxy URLs never reach an error text.

// The servers and the proxy a case may use, and the environment it may change.
struct Scene {
  const TlsServer& hanging;      // "/slow" never answers; the rest is answered
  const TlsServer& redirecting;  // "/downgrade", "/bad-location", anything else loops
  const TlsServer& untrusted;    // a certificate of an unknown authority
  const ConnectProxy& refusing;
  kiv::testing::ScopedEnv& env;
};

struct SecretCase {
  std::string name;
  std::function<kiv::HttpRequest(Scene&)> setup;  // returns the request to send
  std::string expected_start;  // with {hang}, {redirect}, {untrusted}, {proxy} for the ports
};

class SecretsTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretsTest, NeverAppearInErrors) {
  const SecretCase& c = GetParam();
  TlsServer hanging([](const ReceivedRequest& r, ServerExchange& x) {
    if (r.target == "/slow") return x.Hang();
    Ok(r, x);
  });
  TlsServer redirecting([](const ReceivedRequest& r, ServerExchange& x) {
    Reply reply;
    reply.status = 302;
    if (r.target == "/downgrade") {
      reply.headers = {{"Location", "http://127.0.0.1:1/x"}};
    } else if (r.target == "/bad-location") {
      reply.headers = {{"Location", "https://loc-user:loc-secret@[::1/x"}};
    } else {
      reply.headers = {{"Location", "loop"}};
    }
    x.Send(reply);
  });
  TlsServer untrusted(Ok, TestPKI::Get().unknown_ca);
  ConnectProxy refusing(hanging.port(), /*refuse=*/true);
  kiv::testing::ScopedEnv env;
  Scene scene{hanging, redirecting, untrusted, refusing, env};
  kiv::HttpRequest request = c.setup(scene);
  auto client = kiv::NewHttpClient({.timeout = 5s});
  const Ending ending = Exchange(*client, std::move(request));
  const std::string message = ending.error().message();
  std::string expected = c.expected_start;
  for (const auto& [mark, port] : {std::pair{std::string("{hang}"), hanging.port()},
                                   std::pair{std::string("{redirect}"), redirecting.port()},
                                   std::pair{std::string("{untrusted}"), untrusted.port()},
                                   std::pair{std::string("{proxy}"), refusing.port()}}) {
    for (std::size_t at; (at = expected.find(mark)) != std::string::npos;) {
      expected.replace(at, mark.size(), std::to_string(port));
    }
  }
  EXPECT_THAT(message, StartsWith(expected));
  for (const char* secret : {"secret", "url-user", "pxy-user", "loc-user"}) {
    EXPECT_THAT(message, Not(HasSubstr(secret)));
  }
}

const std::string kUserInfo = "url-user:url-secret@";

// A request to `base_url` + `path` whose URL carries a user name and password.
kiv::HttpRequest WithUserInfo(const std::string& base_url, const std::string& path) {
  kiv::HttpRequest request = Get(base_url + path);
  request.url.insert(std::strlen("https://"), kUserInfo);
  return request;
}

INSTANTIATE_TEST_SUITE_P(
    ErrorPaths, SecretsTest,
    ::testing::Values(
        SecretCase{
            .name = "connect failure",
            .setup = [](Scene&) { return Get("https://" + kUserInfo + "127.0.0.1:1/1.0/vps/"); },
            .expected_start = "GET \"https://127.0.0.1:1/1.0/vps/\": "},
        SecretCase{
            .name = "timeout",
            .setup =
                [](Scene& s) {
                  kiv::HttpRequest r = WithUserInfo(s.hanging.url(), "/slow");
                  r.timeout = 200ms;
                  return r;
                },
            .expected_start = "GET \"https://127.0.0.1:{hang}/slow\": client timeout exceeded"},
        SecretCase{.name = "tls failure",
                   .setup = [](Scene& s) { return WithUserInfo(s.untrusted.url(), "/1.0"); },
                   .expected_start = "GET \"https://127.0.0.1:{untrusted}/1.0\": "},
        SecretCase{
            .name = "redirect downgrade",
            .setup = [](Scene& s) { return WithUserInfo(s.redirecting.url(), "/downgrade"); },
            .expected_start =
                "GET \"https://127.0.0.1:{redirect}/downgrade\": redirect from https to http "
                "\"http://127.0.0.1:1/x\" refused"},
        SecretCase{.name = "redirect loop",
                   .setup = [](Scene& s) { return WithUserInfo(s.redirecting.url(), "/start"); },
                   .expected_start =
                       "GET \"https://127.0.0.1:{redirect}/loop\": stopped after 10 redirects"},
        SecretCase{
            .name = "bad location",
            .setup = [](Scene& s) { return WithUserInfo(s.redirecting.url(), "/bad-location"); },
            .expected_start =
                "GET \"https://127.0.0.1:{redirect}/bad-location\": failed to parse Location "
                "header \"https://[::1/x\": "},
        SecretCase{
            .name = "header refused",
            .setup =
                [](Scene& s) {
                  kiv::HttpRequest r = WithUserInfo(s.hanging.url(), "/");
                  r.headers.Set("Authorization", "Bearer secret\r\n");
                  return r;
                },
            .expected_start = "GET \"https://127.0.0.1:{hang}/\": invalid header field value"},
        SecretCase{.name = "proxy refuses",
                   .setup =
                       [](Scene& s) {
                         s.env.Set("HTTPS_PROXY", "http://pxy-user:pxy-secret@127.0.0.1:" +
                                                      std::to_string(s.refusing.port()));
                         return Get("https://" + kUserInfo + "eu.api.kivcloud.com/1.0");
                       },
                   .expected_start = "GET \"https://eu.api.kivcloud.com/1.0\": "},
        SecretCase{.name = "proxy unreachable",
                   .setup =
                       [](Scene& s) {
                         s.env.Set("HTTPS_PROXY", "pxy-user:pxy-secret@127.0.0.1:1");
                         return Get("https://eu.api.kivcloud.com/1.0");
                       },
                   .expected_start = "GET \"https://eu.api.kivcloud.com/1.0\": "},
        SecretCase{.name = "proxy does not parse",
                   .setup =
                       [](Scene& s) {
                         s.env.Set("HTTPS_PROXY", "http://pxy-user:pxy-secret@[::1:3128");
                         return Get("https://eu.api.kivcloud.com/1.0");
                       },
                   .expected_start =
                       "GET \"https://eu.api.kivcloud.com/1.0\": the proxy URL in HTTPS_PROXY does "
                       "not parse"},
        SecretCase{.name = "proxy scheme unknown",
                   .setup =
                       [](Scene& s) {
                         s.env.Set("https_proxy", "socks9://pxy-user:pxy-secret@127.0.0.1:1");
                         return Get("https://eu.api.kivcloud.com/1.0");
                       },
                   .expected_start = "GET \"https://eu.api.kivcloud.com/1.0\": "}),
    ByCaseName());

TEST(SecretsTest, ProxyRefusalIsStillReported) {
  TlsServer server(Ok);
  ConnectProxy refusing(server.port(), /*refuse=*/true);
  kiv::testing::ScopedEnv env;
  env.Set("HTTPS_PROXY", "http://pxy-user:pxy-secret@127.0.0.1:" + std::to_string(refusing.port()));
  auto client = kiv::NewHttpClient();
  const Ending ending = Exchange(*client, Get("https://eu.api.kivcloud.com/1.0"));
  EXPECT_THAT(ending.error().message(), HasSubstr("403"));
  ASSERT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(refusing.requests()[0].Header("Proxy-Authorization"),
            "Basic " + kiv::internal::Base64Encode("pxy-user:pxy-secret"));
}

TEST(SecretsTest, UrlCredentialsAreStillSentAsBasicAuthorization) {
  TlsServer server(Ok);
  auto client = kiv::NewHttpClient();
  const Ending ending = Exchange(*client, WithUserInfo(server.url(), "/1.0"));
  ASSERT_TRUE(ending.error().ok()) << ending.error().message();
  EXPECT_EQ(server.requests().at(0).Header("Authorization"),
            "Basic " + kiv::internal::Base64Encode("url-user:url-secret"));
  EXPECT_EQ(server.requests().at(0).target, "/1.0");
}

TEST(SecretsTest, ParseErrorsOfNewHttpRequestHideThem) {
  const kiv::Result<kiv::HttpRequest> bad =
      kiv::NewHttpRequest("GET", "https://url-user:url-secret@[::1/1.0");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("parse \"https://[::1/1.0\": "));
}

}  // namespace
