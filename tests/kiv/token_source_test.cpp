// SPDX-License-Identifier: Apache-2.0
// The OAuth 2.0 client-credentials token source: its answers parsed directly, and its exchanges
// with a real HTTPS token endpoint on loopback.
#include "kiv/internal/token_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/http.hpp"
#include "net/socket.hpp"
#include "tls_server.hpp"

namespace kiv::internal {
namespace {

using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 1,048,576 bytes. The size tests build bodies that end exactly on this count or just past it, so
// it has to equal the amount the token source reads from an answer.
constexpr std::size_t kMiB = 1 << 20;
// A client id and secret holding bytes that form encoding must escape.
constexpr char kClientID[] = "client id:1";
// Each special character here takes a different path through form encoding: "&", "/" and "+"
// become percent escapes, the space becomes "+", and "~" stays as it is.
constexpr char kClientSecret[] = "s3cr&t ~/+";
// The colon matters most in the id. Basic credentials are split at their first colon, so a raw one
// here would move part of the id into the secret. Encoded as %3A it leaves the separator as the
// first colon.
constexpr char kEncodedID[] = "client+id%3A1";
// The plus sign must become %2B, since a bare "+" already stands for the space before the tilde.
constexpr char kEncodedSecret[] = "s3cr%26t+~%2F%2B";

// The header is left out altogether when no content type is given, instead of being sent without a
// value. The format tests tell these answers apart from ones that name a type.
Reply Answer(int status, std::string reason, std::string content_type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  if (!content_type.empty()) reply.headers = {{"Content-Type", std::move(content_type)}};
  reply.body = std::move(body);
  return reply;
}

Reply Json(std::string body) {
  return Answer(200, "OK", "application/json", std::move(body));
}

// The handler keeps its own copy of the reply, so it can be called for any number of requests
// after the argument is gone.
kiv::testing::Handler Always(Reply reply) {
  return [reply](const ReceivedRequest&, ServerExchange& x) { x.Send(reply); };
}

// Refuses the Basic way with `refusal` and answers the form way with `reply`.
kiv::testing::Handler FormOnly(Reply reply,
                               Reply refusal = Answer(401, "Unauthorized", "application/json",
                                                      R"({"error":"invalid_client"})")) {
  // The presence of an Authorization header is what tells the two ways apart. The credentials
  // themselves are not checked here, so tests that care about them must look at the recorded
  // requests.
  return [reply, refusal](const ReceivedRequest& r, ServerExchange& x) {
    x.Send(r.HasHeader("Authorization") ? refusal : reply);
  };
}

// Leaves the clock, the HTTP client and the timeout at their defaults. Tests that need other
// values change the returned settings before they build the source. The path is also the one that
// the redirect test's handler matches on.
TokenSourceSettings Settings(const TlsServer& server, std::vector<std::string> scopes = {"all"}) {
  return {.client_id = kClientID,
          .client_secret = kClientSecret,
          .token_url = server.url() + "/oauth2/token",
          .scopes = std::move(scopes)};
}

// A moment well after the epoch, so that negative lifetimes stay within the clock's range.
const system_clock::time_point kReceivedAt{seconds(1'800'000'000)};

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  explicit ManualClock(system_clock::time_point start)
      : at_(std::make_shared<std::atomic<system_clock::time_point>>(start)) {}
  // The returned function shares ownership of the time instead of pointing at this object. It
  // stays valid for as long as a token source holds it, and later calls to Set reach every
  // function already handed out.
  std::function<system_clock::time_point()> Now() const {
    return [at = at_] { return at->load(); };
  }
  void Set(system_clock::time_point t) { at_->store(t); }

 private:
  // Atomic, so the test can move the time without a lock even if a source reads it on another
  // thread.
  std::shared_ptr<std::atomic<system_clock::time_point>> at_;
};

// What the token source makes of `reply`, received at kReceivedAt.
Result<Token> Parse(const Reply& reply) {
  // Stays empty when the reply has no such header, which is how the parser is told that the type
  // is missing. If several headers match, the last one is used.
  std::string content_type;
  for (const auto& [name, value] : reply.headers) {
    if (EqualFoldASCII(name, "Content-Type")) content_type = value;
  }
  // Passes the status both as a number and as the text that error messages quote, such as "401
  // Unauthorized". The fixed moment of receipt makes every expiry exact: a lifetime of 60 must
  // give kReceivedAt plus 60 seconds.
  return ParseTokenAnswer(reply.status, std::to_string(reply.status) + " " + reply.reason,
                          content_type, reply.body, kReceivedAt);
}

// The error text of an answer that must fail.
std::string ParseError(const Reply& reply) {
  Result<Token> token = Parse(reply);
  // An unexpected success is turned into text that no expected error equals. The comparison in the
  // test then fails and shows the token, and error() is not asked of a result that holds a value.
  if (token) return "<no error; token " + token->access_token + ">";
  return token.error().message();
}

// EVP_DecodeBlock writes three bytes for every four characters, so a buffer as long as the input
// is large enough. It counts padding as decoded zero bytes, which have to be cut off afterwards.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "<invalid base64>";
  // Base64 ends in at most two "=" signs, so only the last two characters are searched, or fewer
  // when the text is shorter. For "aWQ=" the decoder reports 3 bytes, one sign is found, and the
  // result is the 2 bytes "id".
  const auto padding =
      std::count(text.end() - std::min<std::ptrdiff_t>(2, text.size()), text.end(), '=');
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(padding));
  return out;
}

// The error text of a fetch that must fail.
std::string FetchError(TokenSource& source) {
  // Does for a whole fetch what ParseError does for a single answer: success becomes a text that
  // fails the caller's comparison.
  Result<Token> token = obtainToken(source);
  if (token) return "<no error; token " + token->access_token + ">";
  return token.error().message();
}

// Basic is the way tried first. When the endpoint accepts it, the form way must cost nothing,
// hence exactly one recorded request.
TEST(TokenSourceTest, BasicWayAcceptedCostsOneRequest) {
  TlsServer server(Always(Json(R"({"access_token":"tok-1","token_type":"bearer"})")));
  auto source = NewTokenSource(Settings(server));

  Result<Token> token = obtainToken(*source);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->access_token, "tok-1");
  EXPECT_EQ(token->token_type, "bearer");
  EXPECT_FALSE(token->expiry.has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Refers into the local copy of the request list, so it stays valid whatever the server records
  // later.
  const ReceivedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oauth2/token");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string authorization = r.Header("Authorization");
  // Must hold before the next line cuts off the first six characters, the length of "Basic " with
  // its space.
  ASSERT_THAT(authorization, StartsWith("Basic "));
  // The id and the secret are encoded separately and then joined by a raw colon. Comparing with
  // the encoded forms would catch a source that put the plain values into the header.
  EXPECT_EQ(DecodeBase64(authorization.substr(6)), std::string(kEncodedID) + ":" + kEncodedSecret);
  // With the credentials in the header, the body carries neither client_id nor client_secret.
  EXPECT_EQ(r.body, "grant_type=client_credentials&scope=all");
  // Nothing of the API client's own requests travels here.
  for (const char* name : {"User-Agent", "Accept", "X-Kiv-Application", "X-Kiv-Consumer"}) {
    EXPECT_FALSE(r.HasHeader(name)) << name;
  }
}

TEST(TokenSourceTest, BasicRefusedThenFormAcceptedAndRemembered) {
  // A lifetime under the reuse margin makes every obtainToken a new fetch.
  TlsServer server(FormOnly(Json(R"({"access_token":"tok","expires_in":5})")));
  auto source = NewTokenSource(Settings(server, {"all", "vps:read"}));

  // One call, two requests: the Basic attempt gets the 401, and the form attempt that follows gets
  // the token.
  ASSERT_TRUE(obtainToken(*source));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].HasHeader("Authorization"));
  // Scopes are joined by one space and then encoded as a single value, so "all" and "vps:read"
  // become all+vps%3Aread.
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials&scope=all+vps%3Aread");
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The parameters come in alphabetical order of their names. The comparison is with the whole
  // body, so a change of order fails this test even though a server would read the same values.
  EXPECT_EQ(requests[1].body, std::string("client_id=") + kEncodedID +
                                  "&client_secret=" + kEncodedSecret +
                                  "&grant_type=client_credentials&scope=all+vps%3Aread");

  // Later fetches go the remembered way at once: one request each.
  ASSERT_TRUE(obtainToken(*source));
  ASSERT_TRUE(obtainToken(*source));
  requests = server.requests();
  // Two requests for the first fetch and one for each of the two after it. Probing Basic again
  // would have made six.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[2].HasHeader("Authorization"));
  EXPECT_FALSE(requests[3].HasHeader("Authorization"));
  EXPECT_EQ(requests[3].body, requests[1].body);
}

TEST(TokenSourceTest, EmptyScopesAndSecretAreLeftOut) {
  TlsServer server(FormOnly(Json(R"({"access_token":"tok"})")));
  auto source = NewTokenSource({"id", "", server.url() + "/token", {}});

  ASSERT_TRUE(obtainToken(*source));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The credentials keep their colon with nothing after it, because Basic needs the separator even
  // without a secret.
  EXPECT_EQ(DecodeBase64(requests[0].Header("Authorization").substr(6)), "id:");
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials");
  // A parameter without a value is dropped with its name, so neither "client_secret=" nor "scope="
  // appears.
  EXPECT_EQ(requests[1].body, "client_id=id&grant_type=client_credentials");
}

TEST(TokenSourceTest, BothWaysRefusedRemembersNothing) {
  // Each way gets its own error code, so the reported text shows which attempt it came from.
  TlsServer server([](const ReceivedRequest& r, ServerExchange& x) {
    const char* code = r.HasHeader("Authorization") ? "basic_refused" : "form_refused";
    x.Send(Answer(401, "Unauthorized", "application/json",
                  std::string(R"({"error":")") + code + R"("})"));
  });
  auto source = NewTokenSource(Settings(server));

  // The second attempt's outcome is the fetch's.
  EXPECT_EQ(FetchError(*source), R"(oauth2: "form_refused")");
  EXPECT_EQ(FetchError(*source), R"(oauth2: "form_refused")");
  const auto requests = server.requests();
  // Two fetches of two attempts each. A refused form attempt must not be remembered, or the second
  // fetch would have sent one request and the total would be three.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[2].HasHeader("Authorization")) << "the next fetch probes again";
  EXPECT_FALSE(requests[3].HasHeader("Authorization"));
}

TEST(TokenSourceTest, FailedFetchKeepsTheWayAndFetchesAgainNextTime) {
  TlsServer server(Always(Json(R"({"access_token":"first","expires_in":5})")));
  auto source = NewTokenSource(Settings(server));
  // Settles the source on the Basic way. The 5 second lifetime is below the 10 second margin, so
  // this token is not reused and the next call has to go to the server.
  ASSERT_EQ(obtainToken(*source)->access_token, "first");

  // Swapping the handler on the running server leaves the source untouched, along with the way it
  // has already chosen.
  server.SetHandler(Always(Answer(503, "Service Unavailable", "text/plain", "busy")));
  EXPECT_EQ(FetchError(*source),
            "oauth2: cannot fetch token: 503 Service Unavailable\nResponse: busy");
  // One request for each fetch so far. Had the 503 set off a new probe, the form attempt would
  // have made it three.
  EXPECT_EQ(server.requests().size(), 2u) << "a remembered way is not probed again";

  server.SetHandler(Always(Json(R"({"access_token":"second"})")));
  Result<Token> token = obtainToken(*source);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->access_token, "second");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The failure was not kept as the source's answer, and it did not make the source forget the
  // way: the third request carries Basic credentials again.
  EXPECT_TRUE(requests[2].HasHeader("Authorization"));
}

TEST(TokenSourceTest, ReusedUntilTenSecondsBeforeExpiry) {
  TlsServer server(Always(Json(R"({"access_token":"tok","expires_in":11})")));
  ManualClock clock(kReceivedAt);
  TokenSourceSettings settings = Settings(server);
  // Set before the source is built, because the source takes its clock from these settings.
  settings.now = clock.Now();
  auto source = NewTokenSource(settings);

  Result<Token> token = obtainToken(*source);
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_TRUE(token->expiry.has_value());
  EXPECT_EQ(*token->expiry, kReceivedAt + seconds(11));

  // 11 s of lifetime leave 1 s of reuse.
  ASSERT_TRUE(obtainToken(*source));
  EXPECT_EQ(server.requests().size(), 1u);
  // Received at 0 s with 11 s to live, the token expires at 11 s, and 10 s before that is 1 s. The
  // limit itself still counts as reuse.
  const auto last_reuse = *token->expiry - seconds(10);
  clock.Set(last_reuse);
  ASSERT_TRUE(obtainToken(*source));
  EXPECT_EQ(server.requests().size(), 1u) << "reused at expiry - 10 s";

  // One tick is the smallest step this clock can represent, so the two checks pin the limit from
  // both sides with no gap between them.
  clock.Set(last_reuse + system_clock::duration(1));
  token = obtainToken(*source);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(server.requests().size(), 2u) << "fetched again just after";
  // The second token's lifetime counts from the moved clock, not from the first answer.
  EXPECT_EQ(*token->expiry, last_reuse + system_clock::duration(1) + seconds(11));
}

TEST(TokenSourceTest, TokenWithoutExpiryIsReusedForTheSourcesLifetime) {
  // A null lifetime is read as no lifetime at all, not as an error or as zero seconds.
  TlsServer server(Always(Json(R"({"access_token":"tok","expires_in":null})")));
  ManualClock clock(kReceivedAt);
  TokenSourceSettings settings = Settings(server);
  settings.now = clock.Now();
  auto source = NewTokenSource(settings);
  for (int i = 0; i < 5; ++i) {
    Result<Token> token = obtainToken(*source);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_FALSE(token->expiry.has_value());
    // Moves the clock after each call, so the calls happen at 0, 1, 2, 3 and 4 years of 365 days.
    // All but the first must be served without a request.
    clock.Set(kReceivedAt + std::chrono::hours(24 * 365) * (i + 1));
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

// Over the wire: the answer's Content-Type header picks the format, and without a clock in the
// settings the lifetime counts from the system clock.
TEST(TokenSourceTest, FormAnswerOverTheWireCountsFromTheSystemClock) {
  TlsServer server(Always(Answer(200, "OK", "application/x-www-form-urlencoded",
                                 "access_token=a%2Fb+c&token_type=bearer&expires_in=60")));
  auto source = NewTokenSource(Settings(server));
  // The moment the source reads its clock is not known exactly, but it lies between these two
  // readings. The expiry must therefore fall between 60 seconds after the first and 60 seconds
  // after the second.
  const auto before = system_clock::now();
  Result<Token> token = obtainToken(*source);
  const auto after = system_clock::now();
  ASSERT_TRUE(token) << token.error().message();
  // Form decoding turns %2F into a slash and "+" into a space. Read as JSON, this body would have
  // failed to parse.
  EXPECT_EQ(token->access_token, "a/b c");
  EXPECT_EQ(token->token_type, "bearer");
  ASSERT_TRUE(token->expiry.has_value());
  EXPECT_GE(*token->expiry, before + seconds(60));
  EXPECT_LE(*token->expiry, after + seconds(60));
}

// Answers every token request with `body` as JSON, and keeps the requests it was given.
class CannedHttpClient : public HttpClient {
 public:
  explicit CannedHttpClient(std::string body) : body_(std::move(body)) {}
  // The lock guards the request list, as Send may run on a thread other than the one that reads
  // the list. Each call makes a new body object from the fixed text, so the client can answer more
  // than once.
  Result<HttpResponse> Send(HttpRequest request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    HttpResponse response;
    response.status_code = 200;
    response.status = "200 OK";
    response.headers.Set("Content-Type", "application/json");
    response.body = std::make_unique<StringBody>(body_);
    return response;
  }
  // Returns a copy made under the lock, so the caller can look through it while further requests
  // arrive.
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  const std::string body_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

TEST(TokenSourceTest, SendsThroughTheHttpClientOfItsSettings) {
  auto http = std::make_shared<CannedHttpClient>(R"({"access_token":"canned","expires_in":60})");
  ManualClock clock(kReceivedAt);
  // No server listens at this address: only the given client can answer.
  TokenSourceSettings settings{.client_id = kClientID,
                               .client_secret = kClientSecret,
                               .token_url = "https://token.invalid/oauth2/token",
                               .scopes = {"all"},
                               .http = http,
                               .now = clock.Now()};
  // Differs from the default of 30 seconds, so the check on the request's timeout below shows that
  // this setting is the one in use.
  settings.timeout = seconds(7);
  auto source = NewTokenSource(settings);

  Result<Token> token = obtainToken(*source);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->access_token, "canned");
  // Compares the optional with a plain time, which also fails when the expiry is missing.
  EXPECT_EQ(token->expiry, kReceivedAt + seconds(60));
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "https://token.invalid/oauth2/token");
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials&scope=all");
  ASSERT_TRUE(requests[0].timeout.has_value());
  // A range, not an exact value, because time spent before the request is sent may already have
  // been taken off the seven seconds.
  EXPECT_GT(*requests[0].timeout, std::chrono::nanoseconds::zero());
  EXPECT_LE(*requests[0].timeout, seconds(7)) << "the fetch's bound travels with the request";
}

// One token answer and the lifetime it must give. A negative lifetime is a real value, an expiry
// in the past, and differs from having none.
struct LifetimeCase {
  const char* name;
  const char* content_type;
  std::string body;
  std::optional<long long> lifetime;  // seconds; none: no expiry
};

TEST(TokenAnswerTest, ExpiresInForms) {
  // The largest signed 32-bit value, 2^31 - 1. Longer lifetimes are cut down to it, so 2147483648
  // is the first number that changes, and digits beyond 64 bits end at the same cap instead of
  // overflowing.
  constexpr long long kCap = 2147483647;
  // Zero means no expiry, as a missing or null lifetime does, while -30 gives an expiry 30 seconds
  // before receipt. The two formats part ways on text that is no integer: a form answer with
  // "soon" or "1.5" still yields a token without expiry, while JSON with the same values is
  // refused, as the next test shows.
  const LifetimeCase cases[] = {
      {.name = "number",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":3600})",
       .lifetime = 3600},
      {.name = "text",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":"3600"})",
       .lifetime = 3600},
      {.name = "above the cap",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":2147483648})",
       .lifetime = kCap},
      {.name = "beyond 64 bits",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":123456789012345678901234567890})",
       .lifetime = kCap},
      {.name = "text above the cap",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":"99999999999"})",
       .lifetime = kCap},
      {.name = "zero",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":0})",
       .lifetime = std::nullopt},
      {.name = "zero text",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":"0"})",
       .lifetime = std::nullopt},
      {.name = "null",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":null})",
       .lifetime = std::nullopt},
      {.name = "absent",
       .content_type = "application/json",
       .body = R"({"access_token":"t"})",
       .lifetime = std::nullopt},
      {.name = "negative: already expired",
       .content_type = "application/json",
       .body = R"({"access_token":"t","expires_in":-30})",
       .lifetime = -30},
      {.name = "member name in other case",
       .content_type = "application/json",
       .body = R"({"access_token":"t","Expires_In":60})",
       .lifetime = 60},
      {.name = "form",
       .content_type = "application/x-www-form-urlencoded",
       .body = "access_token=t&expires_in=60",
       .lifetime = 60},
      {.name = "form above the cap",
       .content_type = "application/x-www-form-urlencoded",
       .body = "access_token=t&expires_in=2147483648",
       .lifetime = kCap},
      {.name = "form not an integer",
       .content_type = "application/x-www-form-urlencoded",
       .body = "access_token=t&expires_in=soon",
       .lifetime = std::nullopt},
      {.name = "form fraction",
       .content_type = "application/x-www-form-urlencoded",
       .body = "access_token=t&expires_in=1.5",
       .lifetime = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Token> token = Parse(Answer(200, "OK", c.content_type, c.body));
    ASSERT_TRUE(token) << token.error().message();
    // Cases without a lifetime end here, since the checks below would dereference an empty
    // optional.
    if (!c.lifetime) {
      EXPECT_FALSE(token->expiry.has_value());
      continue;
    }
    ASSERT_TRUE(token->expiry.has_value());
    EXPECT_EQ(*token->expiry, kReceivedAt + seconds(*c.lifetime));
  }
}

TEST(TokenAnswerTest, ExpiresInThatIsNoIntegerMakesTheJSONUnparsable) {
  // Each value is pasted into the document as it stands, so the escaped quotes make JSON strings.
  // Being numerically whole is not enough: 1e3 is refused. A leading space spoils a text that
  // would pass as "60".
  for (const char* value :
       {"1.5", "\"1.5\"", "1e3", "true", "\"soon\"", "\"\"", "{}", "[60]", "\" 60\""}) {
    SCOPED_TRACE(value);
    // Only the beginning is compared, as the rest of the message depends on the detail of the
    // parse failure.
    EXPECT_THAT(ParseError(Json(std::string(R"({"access_token":"t","expires_in":)") + value + "}")),
                StartsWith("oauth2: cannot parse json: "));
  }
}

// One successful answer and the two text fields it must give. A token type missing from the body
// is expected to come out empty, not to fail the parse.
struct FormatCase {
  const char* name;
  const char* content_type;  // empty: no Content-Type header
  const char* body;
  const char* access_token;
  const char* token_type;
};

TEST(TokenAnswerTest, AnswerFormatFollowsTheMediaType) {
  // Two media types are read as a form: application/x-www-form-urlencoded and text/plain. The
  // other types here, and an answer with no type, are read as JSON. The type is matched without
  // regard to case, surrounding spaces or parameters after the semicolon. When a form repeats a
  // parameter, the first value wins, so "p" is expected and not "second".
  const FormatCase cases[] = {
      {.name = "JSON",
       .content_type = "application/json",
       .body = R"({"access_token":"a/b c","token_type":"Bearer"})",
       .access_token = "a/b c",
       .token_type = "Bearer"},
      {.name = "JSON with parameters",
       .content_type = "application/json; charset=utf-8",
       .body = R"({"access_token":"j","token_type":"mac","refresh_token":"r","other":[1,{"x":2}]})",
       .access_token = "j",
       .token_type = "mac"},
      {.name = "no Content-Type",
       .content_type = "",
       .body = R"({"access_token":"j"})",
       .access_token = "j",
       .token_type = ""},
      {.name = "another media type",
       .content_type = "text/html",
       .body = R"({"access_token":"j"})",
       .access_token = "j",
       .token_type = ""},
      {.name = "JSON member names in other case",
       .content_type = "application/json",
       .body = R"({"ACCESS_TOKEN":"j","Token_Type":"bearer"})",
       .access_token = "j",
       .token_type = "bearer"},
      {.name = "form",
       .content_type = "application/x-www-form-urlencoded",
       .body = "access_token=a%2Fb+c&token_type=bearer&expires_in=60",
       .access_token = "a/b c",
       .token_type = "bearer"},
      {.name = "form, odd case and parameters",
       .content_type = " Application/X-WWW-Form-URLencoded ; charset=UTF-8",
       .body = "token_type=bearer&access_token=f",
       .access_token = "f",
       .token_type = "bearer"},
      {.name = "text/plain is form",
       .content_type = "TEXT/Plain",
       .body = "access_token=p&access_token=second",
       .access_token = "p",
       .token_type = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Token> token = Parse(Answer(200, "OK", c.content_type, c.body));
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->access_token, c.access_token);
    EXPECT_EQ(token->token_type, c.token_type);
  }
}

// One answer that must fail and its error text. Replies are built in full here, since the status
// and reason are part of several messages.
struct ErrorCase {
  const char* name;
  Reply reply;
  std::string error;  // the exact text, or its beginning when `prefix_only`
  // Off unless a case asks for it, so a new case is compared exactly by default.
  bool prefix_only = false;
};

TEST(TokenAnswerTest, ErrorAnswers) {
  // An access token is later sent in a header, where CR LF would end the line and begin another
  // header. The bytes are looked for after decoding, so %0D%0A in a form and \r\n in JSON give the
  // same error.
  const std::string kBrokenToken =
      "oauth2: server response access_token holds a CR, LF or NUL byte, which a header value "
      "cannot carry";
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  // The cases also fix the order of the checks. An error code in the body wins over everything
  // else, even a 200 status or a broken access token. Next comes a failure status, which quotes
  // the body without needing to parse it, so a 302 with a token still fails. Only a successful
  // status leads to the parse errors, then to the missing token, then to the forbidden bytes.
  const ErrorCase cases[] = {
      {.name = "code alone",
       .reply = Answer(401, "Unauthorized", json, R"({"error":"invalid_client"})"),
       .error = R"(oauth2: "invalid_client")"},
      {.name = "code, description and URI",
       .reply = Answer(400, "Bad Request", json,
                       R"({"error":"invalid_scope","error_description":"no \"vps\" scope",)"
                       R"("error_uri":"https://kiv.example/e"})"),
       .error = R"(oauth2: "invalid_scope" "no \"vps\" scope" "https://kiv.example/e")"},
      {.name = "code and URI",
       .reply = Answer(400, "Bad Request", json,
                       R"({"error":"invalid_request","error_uri":"https://kiv.example/e"})"),
       .error = R"(oauth2: "invalid_request" "https://kiv.example/e")"},
      {.name = "code quoted",
       .reply = Answer(400, "Bad Request", json, R"({"error":"bad\ncode\u0007"})"),
       .error = R"(oauth2: "bad\ncode\a")"},
      {.name = "form code",
       .reply = Answer(403, "Forbidden", form, "error=access_denied&error_description=go+away"),
       .error = R"(oauth2: "access_denied" "go away")"},
      {.name = "code with success status",
       .reply = Answer(200, "OK", json, R"({"access_token":"t","error":"slow_down"})"),
       .error = R"(oauth2: "slow_down")"},
      {.name = "no code",
       .reply = Answer(401, "Unauthorized", json, R"({"error_description":"bad"})"),
       .error = "oauth2: cannot fetch token: 401 Unauthorized\nResponse: "
                "{\"error_description\":\"bad\"}"},
      {.name = "unparsable body with failure status",
       .reply = Answer(500, "Internal Server Error", "text/html", "<h1>down</h1>"),
       .error = "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: <h1>down</h1>"},
      {.name = "failure status with a token",
       .reply = Answer(302, "Found", json, R"({"access_token":"t"})"),
       .error = "oauth2: cannot fetch token: 302 Found\nResponse: {\"access_token\":\"t\"}"},
      {.name = "empty body with failure status",
       .reply = Answer(404, "Not Found", "", ""),
       .error = "oauth2: cannot fetch token: 404 Not Found\nResponse: "},
      {.name = "missing access token",
       .reply = Answer(200, "OK", json, R"({"token_type":"bearer"})"),
       .error = "oauth2: server response missing access_token"},
      {.name = "empty access token",
       .reply = Answer(200, "OK", json, R"({"access_token":""})"),
       .error = "oauth2: server response missing access_token"},
      {.name = "null access token",
       .reply = Answer(200, "OK", json, R"({"access_token":null})"),
       .error = "oauth2: server response missing access_token"},
      {.name = "form without access token",
       .reply = Answer(200, "OK", "text/plain", R"({"access_token":"t"})"),
       .error = "oauth2: server response missing access_token"},
      {.name = "access token with CR LF",
       .reply = Answer(200, "OK", json, R"({"access_token":"t\r\nX-Injected: 1"})"),
       .error = kBrokenToken},
      {.name = "access token with LF",
       .reply = Answer(200, "OK", json, R"({"access_token":"t\nX"})"),
       .error = kBrokenToken},
      {.name = "access token with CR",
       .reply = Answer(200, "OK", json, R"({"access_token":"t\r"})"),
       .error = kBrokenToken},
      {.name = "access token with NUL",
       .reply = Answer(200, "OK", json, R"({"access_token":"t\u0000x"})"),
       .error = kBrokenToken},
      {.name = "form access token with CR LF",
       .reply = Answer(200, "OK", form, "access_token=t%0D%0AX-Injected%3A+1"),
       .error = kBrokenToken},
      {.name = "form access token with NUL",
       .reply = Answer(200, "OK", form, "access_token=%00"),
       .error = kBrokenToken},
      {.name = "error code before a broken access token",
       .reply =
           Answer(400, "Bad Request", json, R"({"access_token":"t\n","error":"invalid_request"})"),
       .error = R"(oauth2: "invalid_request")"},
      {.name = "not JSON",
       .reply = Answer(200, "OK", json, "access_token=t"),
       .error = "oauth2: cannot parse json: ",
       .prefix_only = true},
      {.name = "empty JSON body",
       .reply = Answer(200, "OK", json, ""),
       .error = "oauth2: cannot parse json: ",
       .prefix_only = true},
      {.name = "JSON not an object",
       .reply = Answer(200, "OK", json, R"(["t"])"),
       .error = "oauth2: cannot parse json: ",
       .prefix_only = true},
      {.name = "JSON null",
       .reply = Answer(200, "OK", json, "null"),
       .error = "oauth2: cannot parse json: ",
       .prefix_only = true},
      {.name = "text field of another type",
       .reply = Answer(200, "OK", json, R"({"access_token":42})"),
       .error = "oauth2: cannot parse json: ",
       .prefix_only = true},
      {.name = "JSON with trailing bytes",
       .reply = Answer(200, "OK", json, R"({"access_token":"t"} x)"),
       .error = "oauth2: cannot parse json: ",
       .prefix_only = true},
      {.name = "bad form escape",
       .reply = Answer(200, "OK", form, "access_token=%zz"),
       .error = R"(oauth2: cannot parse response: invalid URL escape "%zz")"},
      {.name = "truncated form escape",
       .reply = Answer(200, "OK", form, "access_token=t%4"),
       .error = R"(oauth2: cannot parse response: invalid URL escape "%4")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parse failures are followed by detail that these cases leave open, so just their fixed
    // beginning is compared.
    if (c.prefix_only) {
      EXPECT_THAT(ParseError(c.reply), StartsWith(c.error));
    } else {
      EXPECT_EQ(ParseError(c.reply), c.error);
    }
  }
}

TEST(TokenSourceTest, ReadsAtMostOneMebibyte) {
  // This first answer is a placeholder. Each step below installs its own handler before it
  // fetches.
  TlsServer server(Always(Json("{}")));
  // An answer of exactly the limit is read whole.
  const std::string head = R"({"access_token":"big","pad":")";
  // The 2 taken off is the closing quote and brace, so the head, the padding and the ending add up
  // to exactly 1,048,576 bytes.
  const std::string exact = head + std::string(kMiB - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMiB);
  server.SetHandler(Always(Json(exact)));
  // Each step uses a new source, so no token or chosen way carries over from the step before. The
  // temporary lives until the end of the full expression, which covers the call.
  Result<Token> token = obtainToken(*NewTokenSource(Settings(server)));
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->access_token, "big");

  // One byte more and the end of the document is never seen.
  server.SetHandler(Always(Json(head + std::string(kMiB - head.size() - 1, 'x') + "\"}")));
  // Subtracting 1 instead of 2 makes the body 1,048,577 bytes long, which puts the closing brace
  // just outside the part that is read. What remains is a cut-off document, reported as a parse
  // error.
  EXPECT_THAT(FetchError(*NewTokenSource(Settings(server))),
              StartsWith("oauth2: cannot parse json: "));

  // The body embedded in an error text is the part that was read.
  server.SetHandler(Always(Answer(500, "Internal Server Error", "text/html",
                                  std::string(kMiB, 'a') + std::string(4096, 'b'))));
  // The letters change exactly at the limit, so a single "b" in the message would show that
  // reading went too far, and a missing "a" that it stopped early.
  EXPECT_EQ(
      FetchError(*NewTokenSource(Settings(server))),
      "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: " + std::string(kMiB, 'a'));
}

TEST(TokenSourceTest, StopsAtTheLimitWithoutWaitingForTheRest) {
  // The server promises 2 MiB, sends a little over 1 MiB and then stalls.
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) {
    // Written by hand because the declared length must be larger than what is sent. The extra 100
    // bytes put the data past the limit, so the client has all it needs before the stall.
    x.SendRaw(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
        "Content-Length: " +
        std::to_string(2 * kMiB) + "\r\n\r\n" + std::string(kMiB + 100, 'z'));
    x.Hang();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string error = FetchError(*NewTokenSource(Settings(server)));
  // Well below the default bound of 30 seconds. A client that waited for the promised rest would
  // run into that bound, so finishing within 10 seconds shows that it stopped at the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(error, "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: " +
                       std::string(kMiB, 'z'));
}

TEST(TokenSourceTest, UnreachableServerFailsWithTheTransportError) {
  // A port on loopback with no listener, so the connection itself fails and there is no HTTP
  // answer to parse.
  const std::string url =
      "https://127.0.0.1:" + std::to_string(kiv::net::UnusedLoopbackPort()) + "/oauth2/token";
  auto source = NewTokenSource({kClientID, kClientSecret, url, {"all"}});
  const std::string error = FetchError(*source);
  // A transport failure names the method and the URL and is passed on as it is. The "oauth2:"
  // prefix belongs to errors drawn from an answer.
  EXPECT_THAT(error, StartsWith("POST \"" + url + "\": "));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("oauth2:")));
}

TEST(TokenSourceTest, UntrustedServerNeverSeesTheSecret) {
  // The server's certificate comes from an authority that the client does not trust, so the TLS
  // handshake must fail before any HTTP is sent.
  TlsServer server(Always(Json(R"({"access_token":"t"})")),
                   kiv::testing::TestPKI::Get().unknown_ca);
  auto source = NewTokenSource(Settings(server));
  const std::string error = FetchError(*source);
  EXPECT_THAT(error, StartsWith("POST \"" + server.url() + "/oauth2/token\": "));
  EXPECT_THAT(error, ::testing::Not(HasSubstr(kClientSecret)));
  // A transport failure of the Basic attempt does not end the fetch: the form way is tried on a
  // second connection, which fails in the same manner.
  EXPECT_EQ(server.connections(), 2) << "Basic, then the form way";
  // The server counted connections but recorded no request, so neither the header nor the body
  // with the secret arrived.
  EXPECT_TRUE(server.requests().empty());
}

// The secret travels in the Basic header or the form body: it never follows a redirect out of
// the token endpoint's origin, nor down to plain HTTP.
struct TokenRedirectCase {
  // Also becomes part of the test's name, where GoogleTest accepts letters, digits and
  // underscores.
  std::string name;
  std::string location;  // {other} is the second server's port
  std::string error;     // empty: the fetch succeeds through the redirect
};

// GoogleTest finds this function by the parameter's type and prints the case's name with it.
// Without it, a failure would show the raw bytes of the struct.
void PrintTo(const TokenRedirectCase& c, std::ostream* out) {
  *out << c.name;
}

class TokenRedirectTest : public ::testing::TestWithParam<TokenRedirectCase> {};

TEST_P(TokenRedirectTest, StaysWithTheTokenEndpointsOrigin) {
  const TokenRedirectCase& c = GetParam();
  // Would hand out a usable token if it were reached, so following the redirect would show up as a
  // success with the wrong token.
  TlsServer other(Always(Json(R"({"access_token":"stolen"})")));
  std::string location = c.location;
  // The port is known only once the second server is running, so it is filled in here. The 7 is
  // the length of "{other}". The location on the same origin has no such mark and stays as it is.
  if (const auto at = location.find("{other}"); at != std::string::npos) {
    location.replace(at, 7, std::to_string(other.port()));
  }
  TlsServer server([location](const ReceivedRequest& r, ServerExchange& x) {
    // Only the token endpoint redirects. Any other target gets a token, so a redirect to
    // /oauth2/token2 ends there instead of going round in a loop.
    if (r.target == "/oauth2/token") {
      // A 307 makes the client repeat the same method and body at the new address. Following it
      // therefore takes the credentials along, which is why the origin matters.
      Reply moved = Answer(307, "Temporary Redirect", "", "");
      moved.headers = {{"Location", location}};
      x.Send(moved);
    } else {
      x.Send(Json(R"({"access_token":"tok"})"));
    }
  });
  auto source = NewTokenSource(Settings(server));
  Result<Token> token = obtainToken(*source);
  if (c.error.empty()) {
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token->access_token, "tok");
    // The redirected request and its repetition. The redirect is followed within the Basic
    // attempt, so the form way is not tried.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].body, server.requests()[0].body) << "307 keeps the form";
  } else {
    ASSERT_FALSE(token.ok());
    EXPECT_THAT(token.error().message(), HasSubstr(c.error));
    EXPECT_THAT(token.error().message(), ::testing::Not(HasSubstr(kClientSecret)));
  }
  // Connections are counted rather than requests. This is the stricter check: the redirect must be
  // refused before the client even connects.
  EXPECT_EQ(other.connections(), 0) << "the other origin never sees the secret";
}

// The last target differs from the token endpoint in both scheme and port, yet the expected error
// names the scheme. The closing function names each test after its case, where GoogleTest would
// otherwise number them.
INSTANTIATE_TEST_SUITE_P(
    Targets, TokenRedirectTest,
    ::testing::Values(
        TokenRedirectCase{.name = "same_origin", .location = "/oauth2/token2", .error = ""},
        TokenRedirectCase{.name = "other_port",
                          .location = "https://127.0.0.1:{other}/oauth2/token",
                          .error = "redirect to another origin"},
        TokenRedirectCase{.name = "plain_http",
                          .location = "http://127.0.0.1:{other}/oauth2/token",
                          .error = "redirect from https to http"}),
    [](const ::testing::TestParamInfo<TokenRedirectCase>& info) { return info.param.name; });

struct StallCase {
  const char* name;
  bool refuse_basic;    // the Basic way is refused at once; every other attempt stalls
  bool remember_form;   // a first fetch succeeds the form way before the endpoint stalls
  // The count covers every request of the measured fetch, including a Basic attempt that is
  // refused at once. That is why the middle case expects 2 although only its form attempt stalls.
  std::size_t stalled;  // attempts that reach the stalled endpoint
};

TEST(TokenSourceTest, OneBoundCoversTheWholeFetch) {
  // Pins the default, since the loop below uses a shorter bound to keep the test quick.
  EXPECT_EQ(TokenSourceSettings{}.timeout, seconds(30));
  constexpr auto kBound = seconds(1);
  const StallCase cases[] = {
      // The first attempt uses the whole bound: the form way is not tried at all.
      {.name = "both ways stall", .refuse_basic = false, .remember_form = false, .stalled = 1},
      // The form attempt gets what the refused Basic attempt left.
      {.name = "Basic refused, form stalls",
       .refuse_basic = true,
       .remember_form = false,
       .stalled = 2},
      {.name = "remembered way stalls", .refuse_basic = true, .remember_form = true, .stalled = 1},
  };
  const Reply refusal =
      Answer(401, "Unauthorized", "application/json", R"({"error":"invalid_client"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts out working, so that a source can learn the form way first. The 5 second lifetime
    // keeps that token from being reused, and the measured call has to go to the server.
    TlsServer server(FormOnly(Json(R"({"access_token":"t","expires_in":5})"), refusal));
    TokenSourceSettings settings = Settings(server);
    settings.timeout = kBound;
    auto source = NewTokenSource(settings);
    if (c.remember_form) {
      ASSERT_TRUE(obtainToken(*source));
    }
    // The learning fetch leaves two requests behind, the other cases none. Subtracting this count
    // leaves the requests of the measured fetch.
    const std::size_t before = server.requests().size();
    // The case is captured by reference, which is valid because the server ends with this turn of
    // the loop, before the case does.
    server.SetHandler([&c, refusal](const ReceivedRequest& r, ServerExchange& x) {
      if (c.refuse_basic && r.HasHeader("Authorization")) {
        x.Send(refusal);
      } else {
        x.Hang();
      }
    });

    const auto start = std::chrono::steady_clock::now();
    Result<Token> token = obtainToken(*source);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(token);
    // The time limit must be recognisable through whatever layers wrap it, so the error is checked
    // by kind and not by text.
    EXPECT_TRUE(token.error().Is(kiv::ErrTimeout())) << token.error().message();
    // A stalled attempt must use up the whole second. With a separate bound for each attempt, two
    // stalls would take 2 seconds, and 1.8 lies below that while leaving room for a slow machine.
    EXPECT_GE(elapsed, kBound);
    // A bound per attempt would let a probe take twice the bound.
    EXPECT_LT(elapsed, kBound * 1.8) << "took " << std::chrono::duration<double>(elapsed).count();
    EXPECT_EQ(server.requests().size() - before, c.stalled);
  }
}

// Counts the exchanges in progress at once on the server.
struct InFlight {
  std::atomic<int> now{0};
  // The highest value that the running count has reached. It does not go down when exchanges end,
  // so it can be read after all threads have finished.
  std::atomic<int> most{0};
  void Enter() {
    const int n = ++now;
    int seen = most.load();
    // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the
    // current value and the condition is tested again. With n = 2 and seen = 1, if another thread
    // stores 3 first, the exchange fails, seen becomes 3, and the loop ends without lowering the
    // maximum.
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void Leave() { --now; }
};

// What each of `callers` threads, released together, gets from one source: the access token or
// the error text.
std::vector<std::string> ObtainTogether(TokenSource& source, int callers) {
  // Each thread counts down and then waits, so none calls the source until the last one has
  // started. Otherwise the first could finish its fetch before the others exist.
  std::latch start(callers);
  // Sized before the threads start. Each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<std::string> results(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    // The index is captured by value because the loop changes it while threads are starting. The
    // rest is captured by reference, which the joins below keep valid.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<Token> token = obtainToken(source);
      results[static_cast<std::size_t>(i)] = token ? token->access_token : token.error().message();
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

TEST(TokenSourceTest, ConcurrentCallersShareOneFetch) {
  constexpr int kThreads = 16;
  InFlight in_flight;
  TlsServer server([&in_flight](const ReceivedRequest&, ServerExchange& x) {
    in_flight.Enter();
    // Slow enough that every caller arrives while the fetch is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Counted out before the answer is sent. Once a client has its answer, the next exchange may
    // begin, and a late decrement would then show two in progress where there was one.
    in_flight.Leave();
    x.Send(Json(R"({"access_token":"shared","expires_in":3600})"));
  });
  auto source = NewTokenSource(Settings(server));

  for (const auto& r : ObtainTogether(*source, kThreads)) EXPECT_EQ(r, "shared");
  // One request serves all 16 callers: those that waited take the token that the first one
  // fetched, whose hour of lifetime is well above the reuse margin.
  EXPECT_EQ(server.requests().size(), 1u);
  // Checked along with the total, since the peak shows overlap and the total shows repetition.
  EXPECT_EQ(in_flight.most.load(), 1);
}

TEST(TokenSourceTest, ConcurrentCallersFetchInTurnAfterFailures) {
  constexpr int kThreads = 6;
  InFlight in_flight;
  TlsServer server([&in_flight](const ReceivedRequest&, ServerExchange& x) {
    in_flight.Enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    in_flight.Leave();
    x.Send(Answer(401, "Unauthorized", "application/json", R"({"error":"invalid_client"})"));
  });
  auto source = NewTokenSource(Settings(server));

  // Every caller gets the error of its own form attempt, so a failure reaches each of them as an
  // ordinary result.
  for (const auto& r : ObtainTogether(*source, kThreads)) {
    EXPECT_EQ(r, R"(oauth2: "invalid_client")");
  }
  // Six callers with two attempts each make 12 requests. A failed fetch leaves no token to share
  // and no way to remember, so each waiting caller starts again with Basic.
  EXPECT_EQ(server.requests().size(), 2u * kThreads) << "each caller probes both ways in turn";
  // With 12 exchanges and never more than one at a time, the callers must have waited for each
  // other instead of probing side by side.
  EXPECT_EQ(in_flight.most.load(), 1);
}

}  // namespace
}  // namespace kiv::internal
