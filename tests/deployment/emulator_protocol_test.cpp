// SPDX-License-Identifier: Apache-2.0
// The emulator's protocol checks, request by request against the provider logic with a fixed
// clock, and its HTTP message parsing on bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "case_name.hpp"
#include "decoding.hpp"
#include "http_message.hpp"
#include "kiv/base/ascii.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/form.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/kiv.hpp"
#include "provider.hpp"

namespace {

using kiv::emulator::Provider;
using kiv::emulator::ProviderSettings;
using kiv::emulator::Request;
using kiv::emulator::Response;
using kiv::testing::PrintTo;
using nlohmann::json;
using std::chrono::seconds;

// The instant each fixture's clock starts from, in seconds since the Unix epoch. The expected
// bodies of the time routes further down spell the same number out as text, so a change here has
// to be carried over to them. Signed requests take their timestamps relative to it, which keeps
// the results independent of the machine's real time.
constexpr std::int64_t kNow = 1'700'000'000;

// A provider whose clock stands at kNow plus whatever a test moves it by.
struct Fixture {
  // The offset is held by shared pointer because the clock stored inside the provider and the test
  // both need it. A test moves time with `*f.moved = ...`; pointing `moved` at a new object would
  // leave the clock reading the old one. It must stay declared before `provider`, since members
  // are initialised in declaration order and the provider's settings capture it.
  std::shared_ptr<seconds> moved = std::make_shared<seconds>(0);
  Provider provider;

  // Builds the settings in a lambda run on the spot, so the provider can be initialised directly
  // from a finished object. `adjust` lets a test override single settings.
  explicit Fixture(std::function<void(ProviderSettings&)> adjust = nullptr)
      : provider([&] {
          ProviderSettings s;
          // The client id contains a space on purpose: it has to travel as "my+id" or "my%20id" in
          // forms and Basic credentials, so the token tests notice when decoding is skipped.
          s.credentials = {.application_key = "app-key",
                           .application_secret = "secret",
                           .consumer_key = "consumer",
                           .client_id = "my id",
                           .client_secret = "s3cret",
                           .access_token = "fixed-token"};
          s.servers = {"alpha", "beta"};
          // Captures a copy of the shared pointer, not the fixture itself, so the clock reads the
          // current offset at each call and does not depend on the fixture's address.
          s.clock = [moved = moved] {
            return std::chrono::system_clock::time_point(seconds(kNow) + *moved);
          };
          // Runs after all the defaults are in place, so whatever a test sets wins. The default
          // argument is a null function, which must not be called.
          if (adjust) adjust(s);
          return s;
        }()) {}

  // Passes a constant query id, which lets tests compare whole error texts ending in "[qid-1]" and
  // check that the id comes back in the response headers.
  Response Handle(const Request& r) { return provider.Handle(r, "qid-1"); }
};

// An unsigned request with no body, on an API host unless told otherwise. The token tests pass
// another host, because the provider chooses the paths it serves by host as well as by target.
// Callers change method, body and headers afterwards, and must do so before signing if the
// signature is to match.
Request Get(std::string target, std::string host = "eu.api.kivcloud.com") {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  r.headers = {{"Host", std::move(host)}, {"Accept", "application/json"}};
  return r;
}

// Replaces the value of the first header with this name, compared without regard to case, and
// appends the header if there is none. Signing twice therefore overwrites the first signature and
// does not add a second. A test that wants a duplicate header has to call `emplace_back` on the
// list directly.
void Set(Request& r, const std::string& name, const std::string& value) {
  for (auto& [key, v] : r.headers) {
    if (kiv::EqualFoldASCII(key, name)) {
      v = value;
      return;
    }
  }
  r.headers.emplace_back(name, value);
}

// Erases each header of that name in whatever case, so none is left behind even when the name
// occurs more than once. An absent name is no error.
void Remove(Request& r, const std::string& name) {
  std::erase_if(r.headers, [&](const auto& h) { return kiv::EqualFoldASCII(h.first, name); });
}

// Signs `r` as the client does, over "https://" + Host + target.
void Sign(Request& r, std::int64_t timestamp, const std::string& secret = "secret") {
  // The same text goes into the header and into the signed string; formatting it once keeps the
  // two identical.
  const std::string ts = std::to_string(timestamp);
  Set(r, "X-Kiv-Application", "app-key");
  Set(r, "X-Kiv-Timestamp", ts);
  Set(r, "X-Kiv-Consumer", "consumer");
  // The signature covers the method, host, target and body as they are at this moment. Changing
  // one of them afterwards makes it stale, which several cases below rely on to provoke "Invalid
  // signature". The application key is not among the signed fields, so it can be changed without
  // touching the digest.
  Set(r, "X-Kiv-Signature",
      kiv::emulator::ExpectedSignature(secret, "consumer", r.method,
                                       "https://" + r.Header("Host") + r.target, r.body, ts));
}

// The class and message of an API error answer, with its query id.
std::string ErrorOf(const Response& response) {
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object. The
  // next line then returns the raw body as text, so the comparison in the test fails with
  // something readable and no exception is thrown.
  const json body = json::parse(response.body, nullptr, false);
  if (!body.is_object()) return "not an error object: " + response.body;
  // A missing field shows up as "?", and a missing query id as empty brackets, so each gap is
  // visible in the failure message. A typical result is "Client::NotFound: No such path: /1.0/vps
  // [qid-1]".
  return body.value("class", "?") + ": " + body.value("message", "?") + " [" +
         kiv::emulator::FindHeader(response.headers, "X-Kiv-QueryID") + "]";
}

// Pins the algorithm to a digest computed outside this code base, which matters because the other
// signature tests build their requests with the emulator's own function. The empty body still
// takes its place between separators, hence the two plus signs in a row before the timestamp. The
// expected text is "$1$" followed by the digest in lower-case hex.
TEST(EmulatorSignature, IsSha1OfTheSixFieldsJoinedByPlus) {
  // printf '%s' 'secret+consumer+GET+https://eu.api.kivcloud.com/1.0/vps/++1700000000' | sha1sum
  EXPECT_EQ(
      kiv::emulator::ExpectedSignature("secret", "consumer", "GET",
                                       "https://eu.api.kivcloud.com/1.0/vps/", "", "1700000000"),
      "$1$b2bb68ba3dcb2191f3eac58b4d5cd239b1522e4f");
}

// Compares two separate implementations on the same input. The emulator takes the timestamp as
// text, the way it arrives in the header, while the library takes an integer, so zero and a
// negative value check that both render it alike. The secret "s+e" contains the separator itself,
// which both must leave unescaped.
TEST(EmulatorSignature, AgreesWithTheClientLibrary) {
  struct Input {
    const char* method;
    const char* url;
    const char* body;
    std::int64_t timestamp;
  };
  for (const Input& in : {Input{.method = "GET",
                         .url = "https://eu.api.kivcloud.com/1.0/vps/",
                         .body = "",
                         .timestamp = kNow},
                          Input{.method = "POST",
                          .url = "https://127.0.0.1:8443/1.0/vps/?a=b%20c",
                          .body = R"({"x":"\u00e9"})",
                          .timestamp = 0},
                          Input{.method = "PUT",
                          .url = "https://api.kivcloud.us/1.0/x",
                          .body = "caf\xC3\xA9",
                          .timestamp = -5}}) {
    EXPECT_EQ(kiv::emulator::ExpectedSignature("s+e", "c", in.method, in.url, in.body,
                                               std::to_string(in.timestamp)),
              kiv::internal::Signature("s+e", "c", in.method, in.url, in.body, in.timestamp))
        << in.url;
  }
}

struct SignedCase {
  const char* name = "";
  // Left empty by the plain "valid" case, so the test checks it before calling. A change that
  // wants to stay correctly signed has to call `Sign` again as its last step.
  std::function<void(Request&)> change{};  // applied to a correctly signed request
  int status = 0;
  // Written without the query id; the test appends " [qid-1]" before comparing.
  std::string error{};  // "class: message", empty for a success
};

class EmulatorSignedTest : public ::testing::TestWithParam<SignedCase> {};

// Signs a correct request, damages it in one way and checks the answer. Starting from a valid
// request means that a refusal can be put down to the case's own change.
TEST_P(EmulatorSignedTest, ChecksEachPartOfTheSignature) {
  const SignedCase& c = GetParam();
  Fixture f;
  Request r = Get("/1.0/vps/");
  Sign(r, kNow);
  // Must come after `Sign`: applied earlier, a changed header would be overwritten and a changed
  // body would be signed along with the rest.
  if (c.change) c.change(r);
  const Response response = f.Handle(r);
  EXPECT_EQ(response.status, c.status);
  if (c.status == 200) {
    EXPECT_EQ(response.body, R"(["alpha","beta"])");
  } else {
    EXPECT_EQ(ErrorOf(response), c.error + " [qid-1]");
  }
  // Checked for successes and refusals alike, since a caller needs the id in both.
  EXPECT_EQ(kiv::emulator::FindHeader(response.headers, "X-Kiv-QueryID"), "qid-1");
}

// The cases also fix the order of checks. A bad timestamp or an unknown consumer key is set
// without signing again, yet the expected message names that field and not the signature, so those
// checks have to come first. The accepted window is 300 seconds to either side, ends included:
// 1699999700 passes and 1699999699 is refused. For the smallest 64-bit timestamp, a plain "now
// minus timestamp" would overflow, so the window has to be tested in a way that avoids this
// subtraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorSignedTest,
    ::testing::Values(
        SignedCase{.name = "valid", .status = 200},
        SignedCase{.name = "query and body are signed",
                   .change =
                       [](Request& r) {
                         // Target and body are changed first and signed last, so the new signature
                         // covers both.
                         r.target = "/1.0/vps/?a=1";
                         r.body = "{}";
                         Sign(r, kNow);
                       },
                   .status = 200},
        SignedCase{.name = "query left out of the signed URL",
                   .change = [](Request& r) { r.target = "/1.0/vps/?a=1"; },
                   .status = 400,
                   .error = "Client::BadRequest: Invalid signature"},
        SignedCase{.name = "body not signed",
                   .change = [](Request& r) { r.body = "{}"; },
                   .status = 400,
                   .error = "Client::BadRequest: Invalid signature"},
        SignedCase{.name = "other secret",
                   .change = [](Request& r) { Sign(r, kNow, "other"); },
                   .status = 400,
                   .error = "Client::BadRequest: Invalid signature"},
        SignedCase{.name = "upper-case digest",
                   .change =
                       [](Request& r) {
                         // Upper-casing leaves the "$1$" prefix as it is and alters only the hex
                         // letters, so the case shows that the digest is compared exactly, case
                         // included.
                         Set(r, "X-Kiv-Signature", kiv::ToUpperASCII(r.Header("X-Kiv-Signature")));
                       },
                   .status = 400,
                   .error = "Client::BadRequest: Invalid signature"},
        SignedCase{.name = "no application key",
                   .change = [](Request& r) { Remove(r, "X-Kiv-Application"); },
                   .status = 401,
                   .error = "Client::Unauthorized: Missing application key"},
        SignedCase{.name = "unknown application key",
                   .change = [](Request& r) { Set(r, "X-Kiv-Application", "app-kez"); },
                   .status = 403,
                   .error = "Client::Forbidden: Invalid application key"},
        SignedCase{.name = "unknown consumer key",
                   .change = [](Request& r) { Set(r, "X-Kiv-Consumer", "x"); },
                   .status = 403,
                   .error = "Client::Forbidden: Invalid consumer key"},
        SignedCase{.name = "empty consumer key",
                   .change = [](Request& r) { Set(r, "X-Kiv-Consumer", ""); },
                   .status = 403,
                   .error = "Client::Forbidden: Invalid consumer key"},
        SignedCase{.name = "timestamp not decimal",
                   .change = [](Request& r) { Set(r, "X-Kiv-Timestamp", "1.7e9"); },
                   .status = 400,
                   .error = "Client::BadRequest: Invalid timestamp"},
        SignedCase{.name = "timestamp with a plus sign",
                   .change = [](Request& r) { Set(r, "X-Kiv-Timestamp", "+1700000000"); },
                   .status = 400,
                   .error = "Client::BadRequest: Invalid timestamp"},
        SignedCase{.name = "timestamp beyond 64 bits",
                   .change = [](Request& r) { Set(r, "X-Kiv-Timestamp", "99999999999999999999"); },
                   .status = 400,
                   .error = "Client::BadRequest: Invalid timestamp"},
        SignedCase{.name = "timestamp at the window's start",
                   .change = [](Request& r) { Sign(r, kNow - 300); },
                   .status = 200},
        SignedCase{.name = "timestamp at the window's end",
                   .change = [](Request& r) { Sign(r, kNow + 300); },
                   .status = 200},
        SignedCase{.name = "timestamp too old",
                   .change = [](Request& r) { Sign(r, kNow - 301); },
                   .status = 401,
                   .error = "Client::Unauthorized: Timestamp outside the accepted window"},
        SignedCase{.name = "timestamp too new",
                   .change = [](Request& r) { Sign(r, kNow + 301); },
                   .status = 401,
                   .error = "Client::Unauthorized: Timestamp outside the accepted window"},
        SignedCase{.name = "smallest timestamp",
                   .change = [](Request& r) { Sign(r, std::numeric_limits<std::int64_t>::min()); },
                   .status = 401,
                   .error = "Client::Unauthorized: Timestamp outside the accepted window"},
        SignedCase{.name = "two signatures",
                   .change = [](Request& r) { r.headers.emplace_back("X-Kiv-Signature", "$1$00"); },
                   .status = 400,
                   .error = "Client::BadRequest: Duplicate header X-Kiv-Signature"},
        SignedCase{
            .name = "signature and bearer token",
            .change = [](Request& r) { Set(r, "Authorization", "Bearer fixed-token"); },
            .status = 400,
            .error = "Client::BadRequest: A request is either signed or carries a bearer token, "
                     "not both"},
        SignedCase{.name = "no credentials at all",
                   .change =
                       [](Request& r) {
                         // With all four headers gone the request counts as carrying no
                         // credentials. Removing just the application key, as in an earlier case,
                         // gives "Missing application key" instead, because the remaining headers
                         // still mark the request as signed.
                         for (const char* h : {"X-Kiv-Application", "X-Kiv-Timestamp",
                                               "X-Kiv-Consumer", "X-Kiv-Signature"}) {
                           Remove(r, h);
                         }
                       },
                   .status = 401,
                   .error = "Client::Unauthorized: Missing credentials"},
        SignedCase{.name = "consumer key alone",
                   .change =
                       [](Request& r) {
                         // Leaves only the consumer key, which is not enough to make a request
                         // count as signed; the answer is the same as with no headers at all.
                         for (const char* h :
                              {"X-Kiv-Application", "X-Kiv-Timestamp", "X-Kiv-Signature"}) {
                           Remove(r, h);
                         }
                       },
                   .status = 401,
                   .error = "Client::Unauthorized: Missing credentials"}),
    kiv::testing::ByCaseName());

// What "/auth/oauth2/token" answers, and what the token it issues then opens.
struct TokenCase {
  const char* name = "";
  std::string method = "POST";
  // The test sends no Content-Type header when this is empty, as in the GET case.
  std::string content_type = "application/x-www-form-urlencoded";
  std::string authorization{};  // empty: none
  std::string body{};
  int status = 0;
  // This field decides which branch the test takes: empty means a token is expected, and anything
  // else means a refusal with exactly this code.
  std::string error{};        // the OAuth 2.0 error code, empty for a success
  std::string description{};  // its error_description
  // Handed to the provider's settings before it is built. The default accepts credentials both in
  // the Authorization header and in the form; two cases narrow it to one way and expect the other
  // to be refused.
  kiv::emulator::ClientAuth client_auth = kiv::emulator::ClientAuth::kAny;
};

// "Basic " and base64 of the form-encoded id and secret.
std::string Basic(const std::string& user_colon_password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const std::string& in = user_colon_password;
  // Takes three bytes at a time into one 24-bit number and writes it as four characters of six
  // bits each. For the single byte "a" (0x61) the number is 0x610000: the top six bits are 24,
  // giving "Y", the next six are 16, giving "Q", and the two missing bytes become padding, so the
  // result is "YQ==".
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char keeps a byte above 0x7F from being sign-extended, which would set
    // bits outside its own eight.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    // Shift binds tighter than `&`, so this shifts first and then masks to six bits, which keeps
    // the index within the 64 characters.
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    // The third character holds bits of the second byte and the fourth holds bits of the third, so
    // each becomes "=" exactly when its byte is missing.
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return "Basic " + out;
}

// A `std::string` and not a literal, so that the cases can join it to literals with `+`.
const std::string kGrant = "grant_type=client_credentials&scope=all";

class EmulatorTokenTest : public ::testing::TestWithParam<TokenCase> {};

// Sends one token request to a fresh provider and checks the status, the JSON body, the caching
// headers and the list of issued tokens together. A refusal must leave that list empty, so an
// answer that looks like an error but still creates a token fails.
TEST_P(EmulatorTokenTest, AnswersTheGrant) {
  const TokenCase& c = GetParam();
  // Capturing by reference is fine here because the fixture's constructor calls the function
  // before it returns and does not keep it.
  Fixture f([&](ProviderSettings& s) { s.client_auth = c.client_auth; });
  Request r = Get("/auth/oauth2/token", "www.kivcloud.com");
  r.method = c.method;
  r.body = c.body;
  if (!c.content_type.empty()) Set(r, "Content-Type", c.content_type);
  if (!c.authorization.empty()) Set(r, "Authorization", c.authorization);
  const Response response = f.Handle(r);
  EXPECT_EQ(response.status, c.status) << response.body;
  // Expected on refusals as well as on successes, which is why it stands before the branch.
  EXPECT_EQ(kiv::emulator::FindHeader(response.headers, "Cache-Control"), "no-store");
  const json body = json::parse(response.body, nullptr, false);
  // Stops the test here if the body is no JSON object, because `value` throws on other JSON types.
  ASSERT_TRUE(body.is_object()) << response.body;
  if (c.error.empty()) {
    EXPECT_EQ(body.value("token_type", ""), "Bearer");
    // The fixture does not set a lifetime, so this is the default of the provider's settings.
    EXPECT_EQ(body.value("expires_in", 0), 3600);
    // Has to be an ASSERT: the next line indexes the list, and on an empty one that would be
    // undefined behaviour.
    ASSERT_EQ(f.provider.IssuedTokens().size(), 1u);
    EXPECT_EQ(body.value("access_token", ""), f.provider.IssuedTokens()[0]);
    EXPECT_EQ(kiv::emulator::FindHeader(response.headers, "Pragma"), "no-cache");
  } else {
    EXPECT_EQ(body.value("error", ""), c.error) << response.body;
    EXPECT_EQ(body.value("error_description", ""), c.description);
    EXPECT_TRUE(f.provider.IssuedTokens().empty());
  }
  // RFC 6749, section 5.2: a refused Basic client is told the scheme.
  const bool basic_refused = c.status == 401 && !c.authorization.empty();
  EXPECT_EQ(kiv::emulator::CountHeader(response.headers, "WWW-Authenticate"),
            basic_refused ? 1 : 0);
  // Only a 405 names the accepted method; in the other answers the header must be absent, which
  // `FindHeader` reports as empty text.
  EXPECT_EQ(kiv::emulator::FindHeader(response.headers, "Allow"), c.status == 405 ? "POST" : "");
}

// Three spellings of the id succeed: "my+id" and "my%20id" both decode to "my id", and a bare
// space passes through decoding unchanged. A wrong method is reported before anything is said
// about the missing body or client, and a wrong media type is refused even though the Basic
// credentials are right. The two cases with two faults at once show which fault is reported first.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorTokenTest,
    ::testing::Values(
        TokenCase{
            .name = "basic", .authorization = Basic("my+id:s3cret"), .body = kGrant, .status = 200},
        TokenCase{.name = "form",
                  .body = "client_id=my+id&client_secret=s3cret&" + kGrant,
                  .status = 200},
        TokenCase{.name = "without scope",
                  .authorization = Basic("my%20id:s3cret"),
                  .body = "grant_type=client_credentials",
                  .status = 200},
        TokenCase{.name = "media type parameters",
                  .content_type = "Application/X-WWW-Form-Urlencoded; charset=utf-8",
                  .authorization = Basic("my+id:s3cret"),
                  .body = kGrant,
                  .status = 200},
        TokenCase{.name = "both ways at once",
                  .authorization = Basic("my+id:s3cret"),
                  .body = "client_id=my+id&client_secret=s3cret&" + kGrant,
                  .status = 400,
                  .error = "invalid_request",
                  .description = "the client authenticated in more than one way"},
        TokenCase{.name = "no client authentication",
                  .body = kGrant,
                  .status = 401,
                  .error = "invalid_client",
                  .description = "no client authentication"},
        TokenCase{.name = "wrong secret basic",
                  .authorization = Basic("my+id:s3cres"),
                  .body = kGrant,
                  .status = 401,
                  .error = "invalid_client",
                  .description = "client authentication failed"},
        TokenCase{.name = "wrong secret form",
                  .body = "client_id=my+id&client_secret=x&" + kGrant,
                  .status = 401,
                  .error = "invalid_client",
                  .description = "client authentication failed"},
        TokenCase{.name = "id not form-decoded",
                  .authorization = Basic("my id:s3cret"),
                  .body = kGrant,
                  .status = 200},
        TokenCase{.name = "basic without colon",
                  .authorization = Basic("my+id"),
                  .body = kGrant,
                  .status = 401,
                  .error = "invalid_client",
                  .description = "malformed Basic credentials"},
        TokenCase{.name = "basic not base64",
                  .authorization = "Basic ***",
                  .body = kGrant,
                  .status = 401,
                  .error = "invalid_client",
                  .description = "malformed Basic credentials"},
        TokenCase{.name = "basic refused",
                  .authorization = Basic("my+id:s3cret"),
                  .body = kGrant,
                  .status = 401,
                  .error = "invalid_client",
                  .description = "HTTP Basic client authentication is not accepted",
                  .client_auth = kiv::emulator::ClientAuth::kFormOnly},
        TokenCase{.name = "form refused",
                  .body = "client_id=my+id&client_secret=s3cret&" + kGrant,
                  .status = 401,
                  .error = "invalid_client",
                  .description = "client credentials in the form are not accepted",
                  .client_auth = kiv::emulator::ClientAuth::kBasicOnly},
        TokenCase{.name = "GET",
                  .method = "GET",
                  .content_type = "",
                  .status = 405,
                  .error = "invalid_request",
                  .description = "the token endpoint accepts POST only"},
        TokenCase{.name = "JSON body",
                  .content_type = "application/json",
                  .authorization = Basic("my+id:s3cret"),
                  .body = "{}",
                  .status = 400,
                  .error = "invalid_request",
                  .description = "the body must be application/x-www-form-urlencoded"},
        TokenCase{.name = "other grant",
                  .authorization = Basic("my+id:s3cret"),
                  .body = "grant_type=password",
                  .status = 400,
                  .error = "unsupported_grant_type",
                  .description = "only client_credentials is granted"},
        TokenCase{.name = "no grant",
                  .authorization = Basic("my+id:s3cret"),
                  .body = "scope=all",
                  .status = 400,
                  .error = "invalid_request",
                  .description = "missing grant_type"},
        TokenCase{.name = "repeated parameter",
                  .authorization = Basic("my+id:s3cret"),
                  .body = kGrant + "&scope=all",
                  .status = 400,
                  .error = "invalid_request",
                  .description = "repeated parameter scope"},
        TokenCase{.name = "bad escape",
                  .authorization = Basic("my+id:s3cret"),
                  .body = kGrant + "&x=%zz",
                  .status = 400,
                  .error = "invalid_request",
                  .description = "invalid URL escape \"%zz\""},
        TokenCase{.name = "other scope",
                  .authorization = Basic("my+id:s3cret"),
                  .body = "grant_type=client_credentials&scope=all+admin",
                  .status = 400,
                  .error = "invalid_scope",
                  .description = "the only scope is all"},
        // The grant is checked before the client, the client before the scope.
        TokenCase{.name = "other grant, no client authentication",
                  .body = "grant_type=password",
                  .status = 400,
                  .error = "unsupported_grant_type",
                  .description = "only client_credentials is granted"},
        TokenCase{.name = "wrong secret, other scope",
                  .authorization = Basic("my+id:s3cres"),
                  .body = "grant_type=client_credentials&scope=admin",
                  .status = 401,
                  .error = "invalid_client",
                  .description = "client authentication failed"}),
    kiv::testing::ByCaseName());

// Follows one token from issue to expiry by moving the clock while the request stays the same. The
// token is issued at offset 0 with a lifetime of 3600 seconds, so it still works at 3599 and is
// refused at exactly 3600: the end of the lifetime is exclusive.
TEST(EmulatorBearer, IssuedTokensOpenTheApiUntilTheyExpire) {
  Fixture f;
  Request grant = Get("/auth/oauth2/token", "www.kivcloud.com");
  grant.method = "POST";
  Set(grant, "Content-Type", "application/x-www-form-urlencoded");
  grant.body = "client_id=my+id&client_secret=s3cret&" + kGrant;
  ASSERT_EQ(f.Handle(grant).status, 200);
  // `at` throws if no token was recorded, so the test fails cleanly where an index would read past
  // the end.
  const std::string token = f.provider.IssuedTokens().at(0);

  Request list = Get("/1.0/vps/");
  Set(list, "Authorization", "Bearer " + token);
  EXPECT_EQ(f.Handle(list).status, 200);
  *f.moved = seconds(3599);
  EXPECT_EQ(f.Handle(list).status, 200);
  *f.moved = seconds(3600);
  const Response expired = f.Handle(list);
  EXPECT_EQ(expired.status, 401);
  // Distinct from the "Invalid credentials" given for an unknown token, so the provider has to
  // remember an expired token at least long enough to tell the two apart.
  EXPECT_EQ(ErrorOf(expired), "Client::Unauthorized: Expired token [qid-1]");
}

// A lifetime of zero means no expiry, not immediate expiry. The answer must then leave
// "expires_in" out altogether, since a client that read 0 would take the token for already
// expired. Moving the clock by 50 years shows that the API check follows the same rule.
TEST(EmulatorBearer, TokensWithoutLifetimeNeverExpire) {
  Fixture f([](ProviderSettings& s) { s.token_lifetime = seconds(0); });
  Request grant = Get("/auth/oauth2/token", "www.kivcloud.com");
  grant.method = "POST";
  Set(grant, "Content-Type", "application/x-www-form-urlencoded");
  Set(grant, "Authorization", Basic("my+id:s3cret"));
  grant.body = kGrant;
  const Response answer = f.Handle(grant);
  ASSERT_EQ(answer.status, 200);
  EXPECT_FALSE(json::parse(answer.body).contains("expires_in"));
  Request list = Get("/1.0/vps/");
  Set(list, "Authorization", "Bearer " + f.provider.IssuedTokens().at(0));
  *f.moved = std::chrono::hours(24 * 365 * 50);
  EXPECT_EQ(f.Handle(list).status, 200);
}

struct BearerCase {
  const char* name = "";
  std::string authorization{};
  int status = 0;
  std::string error{};
};

class EmulatorBearerTest : public ::testing::TestWithParam<BearerCase> {};

// Sends the Authorization value as it stands, without any signature headers, so the outcome
// depends on the bearer check alone.
TEST_P(EmulatorBearerTest, ChecksTheToken) {
  Fixture f;
  Request r = Get("/1.0/vps/");
  Set(r, "Authorization", GetParam().authorization);
  const Response response = f.Handle(r);
  EXPECT_EQ(response.status, GetParam().status);
  if (GetParam().status != 200) {
    EXPECT_EQ(ErrorOf(response), GetParam().error + " [qid-1]");
  }
}

// The unknown token differs from the valid one in its last letter only, and another case sends
// just its beginning, so a comparison that stops early or accepts a prefix would fail. The scheme
// name is matched without regard to case, the token is not given that freedom by these cases. A
// value without a scheme gets the same answer as a foreign scheme.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorBearerTest,
    ::testing::Values(
        BearerCase{.name = "fixed token", .authorization = "Bearer fixed-token", .status = 200},
        BearerCase{
            .name = "scheme in any case", .authorization = "bEARER fixed-token", .status = 200},
        BearerCase{.name = "unknown token",
                   .authorization = "Bearer fixed-tokem",
                   .status = 401,
                   .error = "Client::Unauthorized: Invalid credentials"},
        BearerCase{.name = "prefix of the token",
                   .authorization = "Bearer fixed",
                   .status = 401,
                   .error = "Client::Unauthorized: Invalid credentials"},
        BearerCase{.name = "empty token",
                   .authorization = "Bearer ",
                   .status = 401,
                   .error = "Client::Unauthorized: Invalid credentials"},
        BearerCase{.name = "other scheme",
                   .authorization = "Basic Zm9vOmJhcg==",
                   .status = 401,
                   .error = "Client::Unauthorized: Unsupported authorization scheme"},
        BearerCase{.name = "no scheme",
                   .authorization = "fixed-token",
                   .status = 401,
                   .error = "Client::Unauthorized: Unsupported authorization scheme"}),
    kiv::testing::ByCaseName());

// Unlike the other case types, most fields here have no default, so a case states the whole
// request line, the host and the expected answer.
struct RouteCase {
  const char* name;
  std::string method;
  std::string host;
  std::string target;
  int status;
  // For a status of 400 or more this is the class, message and query id as `ErrorOf` joins them,
  // so the cases write " [qid-1]" themselves. Below 400 it is the exact response body.
  std::string body_or_error;
  std::string body{};  // of the request
};

class EmulatorRouteTest : public ::testing::TestWithParam<RouteCase> {};

// Each request carries a valid bearer token, so that a 404 or 405 comes from the routing and is
// not hidden behind a 401.
TEST_P(EmulatorRouteTest, Answers) {
  const RouteCase& c = GetParam();
  Fixture f;
  Request r = Get(c.target, c.host);
  r.method = c.method;
  Set(r, "Authorization", "Bearer fixed-token");
  r.body = c.body;
  const Response response = f.Handle(r);
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.status >= 400 ? ErrorOf(response) : response.body, c.body_or_error);
  // A 204 has no body, so it must not declare a type either; all other answers, errors included,
  // are JSON.
  EXPECT_EQ(kiv::emulator::FindHeader(response.headers, "Content-Type"),
            response.status == 204 ? "" : "application/json; charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorRouteTest,
    ::testing::Values(
        RouteCase{.name = "time",
                  .method = "GET",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/auth/time",
                  .status = 200,
                  .body_or_error = "1700000000"},
        RouteCase{.name = "time on another region",
                  .method = "GET",
                  .host = "API.KIVCLOUD.US",
                  .target = "/1.0/auth/time",
                  .status = 200,
                  .body_or_error = "1700000000"},
        RouteCase{.name = "time on loopback",
                  .method = "GET",
                  .host = "127.0.0.1:8443",
                  .target = "/1.0/auth/time",
                  .status = 200,
                  .body_or_error = "1700000000"},
        RouteCase{.name = "time by POST",
                  .method = "POST",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/auth/time",
                  .status = 405,
                  .body_or_error = "Client::MethodNotAllowed: This path only accepts GET [qid-1]"},
        RouteCase{.name = "servers",
                  .method = "GET",
                  .host = "ca.api.pelkon.com",
                  .target = "/1.0/vps/",
                  .status = 200,
                  .body_or_error = R"(["alpha","beta"])"},
        RouteCase{.name = "servers with a query",
                  .method = "GET",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/vps/?x=1",
                  .status = 200,
                  .body_or_error = R"(["alpha","beta"])"},
        RouteCase{
            .name = "servers by DELETE",
            .method = "DELETE",
            .host = "eu.api.kivcloud.com",
            .target = "/1.0/vps/",
            .status = 405,
            .body_or_error = "Client::MethodNotAllowed: This path only accepts GET, POST [qid-1]"},
        RouteCase{.name = "server creation without a body",
                  .method = "POST",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/vps/",
                  .status = 400,
                  .body_or_error = "Client::BadRequest: The body must be a JSON object with a "
                                   "non-empty text \"name\" [qid-1]"},
        RouteCase{.name = "echo of no body",
                  .method = "DELETE",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/echo",
                  .status = 204,
                  .body_or_error = ""},
        RouteCase{.name = "echo of no body with a query",
                  .method = "GET",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/echo?a=1",
                  .status = 204,
                  .body_or_error = ""},
        RouteCase{.name = "echo of JSON",
                  .method = "PATCH",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/echo",
                  .status = 200,
                  .body_or_error = R"([1,"\u00e9"])",
                  .body = R"([1,"\u00e9"])"},
        RouteCase{.name = "echo of a body that is no JSON",
                  .method = "POST",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/echo",
                  .status = 400,
                  .body_or_error = "Client::BadRequest: The body must be JSON [qid-1]",
                  .body = "abc"},
        RouteCase{.name = "servers without the slash",
                  .method = "GET",
                  .host = "eu.api.kivcloud.com",
                  .target = "/1.0/vps",
                  .status = 404,
                  .body_or_error = "Client::NotFound: No such path: /1.0/vps [qid-1]"},
        RouteCase{.name = "token path on an API host",
                  .method = "POST",
                  .host = "eu.api.kivcloud.com",
                  .target = "/auth/oauth2/token",
                  .status = 404,
                  .body_or_error = "Client::NotFound: No such path: /auth/oauth2/token [qid-1]"},
        RouteCase{.name = "API path on a token host",
                  .method = "GET",
                  .host = "www.kivcloud.com",
                  .target = "/1.0/vps/",
                  .status = 404,
                  .body_or_error = "Client::NotFound: No such path: /1.0/vps/ [qid-1]"},
        RouteCase{
            .name = "another host",
            .method = "GET",
            .host = "example.com",
            .target = "/1.0/vps/",
            .status = 404,
            .body_or_error =
                "Client::NotFound: This emulator does not serve the host example.com [qid-1]"},
        RouteCase{
            .name = "absolute target",
            .method = "GET",
            .host = "eu.api.kivcloud.com",
            .target = "https://eu.api.kivcloud.com/1.0/vps/",
            .status = 400,
            .body_or_error = "Client::BadRequest: The request target must be a path [qid-1]"}),
    kiv::testing::ByCaseName());

// The emulator reads forms and base64 by itself: what the library writes, it reads back as the
// text the library was given, and it refuses what the standards do not allow.
TEST(EmulatorDecoding, ReadsWhatTheLibraryWrites) {
  // Lengths 0 to 3 go through each amount of base64 padding. The longer texts hold the characters
  // that have a meaning in forms, bytes outside printable ASCII, and a NUL, which needs the
  // explicit length of 6 because construction from a plain literal would stop at it.
  for (const std::string& text : {std::string(), std::string("a"), std::string("ab"),
                                  std::string("abc"), std::string("my id:s3cret"),
                                  std::string("x y&=+%\x01\x7f\xff"), std::string("nul\0in", 6)}) {
    EXPECT_EQ(*kiv::emulator::FormDecode(kiv::internal::FormEncode(text)), text) << text;
    EXPECT_EQ(*kiv::emulator::Base64Decode(kiv::internal::Base64Encode(text)), text) << text;
  }
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // One input shows the splitting rules: "+" becomes a space while "%2b" becomes a literal plus,
  // the empty piece between the two ampersands is dropped, and a name without "=" gets an empty
  // value just like "e=". The fields keep their order.
  EXPECT_EQ(*kiv::emulator::ParseForm("a=1&b=x+y&c=%41%2b&&d&e="),
            (Fields{{"a", "1"}, {"b", "x y"}, {"c", "A+"}, {"d", ""}, {"e", ""}}));
}

TEST(EmulatorDecoding, RefusesBadEscapesAndUnpaddedBase64) {
  // Covers an escape with no digits, with one digit and with a digit that is not hex, also in a
  // field's name and after a good field. One bad escape refuses the whole form; no partial result
  // comes back.
  for (const char* bad : {"a=%", "a=%4", "a=%G1", "%zz=1", "a=1&b=%%"}) {
    EXPECT_FALSE(kiv::emulator::ParseForm(bad).ok()) << bad;
  }
  // The message quotes the escape alone, without the "x" before it. If the text ends too early, as
  // in "x%4", it quotes just what is there.
  EXPECT_EQ(kiv::emulator::FormDecode("x%zz").error().message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(kiv::emulator::FormDecode("x%4").error().message(), R"(invalid URL escape "%4")");
  // These break the format in different ways: a length that is no multiple of four, too much
  // padding, padding followed by more data, a byte above ASCII, and a stray character or newline
  // after a complete group. A lenient decoder would accept some of them.
  for (const char* bad :
       {"YQ=", "Y===", "====", "YQ==YQ==", "YW=I", "Y\x80==", "YWJj!", "YWJj\n"}) {
    EXPECT_EQ(kiv::emulator::Base64Decode(bad).error().message(), "malformed base64") << bad;
  }
}

TEST(EmulatorHosts, ServeEveryEndpointOfTheClient) {
  for (const auto& [name, url] : kiv::Endpoints) {
    const std::string host = url.substr(8, url.find('/', 8) - 8);
    EXPECT_THAT(kiv::emulator::ApiHosts(), ::testing::Contains(host)) << name;
  }
  // Equal sizes complete the loop above: together they catch an endpoint the emulator lacks as
  // well as a host added to the emulator without an endpoint in the library.
  EXPECT_EQ(kiv::emulator::ApiHosts().size(), kiv::Endpoints.size());
}

// Request heads as a peer may send them; status 0 means accepted.
struct HeadCase {
  const char* name;
  // The text up to, but not including, the blank line that ends a request head, which is why no
  // case ends in a line break.
  std::string head;
  int status;
};

class EmulatorHeadTest : public ::testing::TestWithParam<HeadCase> {};

// Checks only whether a head is accepted and, if not, which HTTP status the peer should be told.
// The message text is printed on failure but not compared.
TEST_P(EmulatorHeadTest, ParsesOrRefuses) {
  auto request = kiv::emulator::ParseRequestHead(GetParam().head);
  if (GetParam().status == 0) {
    EXPECT_TRUE(request.ok()) << request.error().message();
  } else {
    ASSERT_FALSE(request.ok());
    // The status travels as a typed detail attached to the error. `As` gives a null pointer if the
    // error holds another type, so the check for null has to come before the status is read.
    const auto* fault = request.error().As<kiv::emulator::MessageFault>();
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->status, GetParam().status) << request.error().message();
  }
}

// Builds a head with n + 1 headers, because "Host" is already there before the numbered ones are
// added. The two limit cases therefore pass 99 for 100 headers and 100 for 101.
std::string ManyHeaders(int n) {
  std::string head = "GET / HTTP/1.1\r\nHost: a";
  for (int i = 0; i < n; ++i) head += "\r\nX-" + std::to_string(i) + ": v";
  return head;
}

// A Host header is required exactly once for HTTP/1.1, counted without regard to case, but
// HTTP/1.0 may omit it. An unsupported version gives 505 while a missing one is a malformed line
// and gives 400. Too many headers and too many bytes both give 431. The cases with a control byte
// or NUL pass the length 24 explicitly: 16 for the request line with its line break, 6 for "Host:
// " and 2 for the value. Without it, the text would end at the NUL and the case would test an
// empty value.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorHeadTest,
    ::testing::Values(
        HeadCase{.name = "plain",
                 .head = "GET /1.0/vps/ HTTP/1.1\r\nHost: a\r\nAccept: */*",
                 .status = 0},
        HeadCase{.name = "HTTP/1.0 without Host", .head = "GET / HTTP/1.0", .status = 0},
        HeadCase{.name = "empty value",
                 .head = "GET / HTTP/1.1\r\nHost: a\r\nX-Kiv-Consumer:",
                 .status = 0},
        HeadCase{.name = "no Host", .head = "GET / HTTP/1.1\r\nAccept: */*", .status = 400},
        HeadCase{
            .name = "two Hosts", .head = "GET / HTTP/1.1\r\nHost: a\r\nhost: b", .status = 400},
        HeadCase{.name = "HTTP/2", .head = "GET / HTTP/2\r\nHost: a", .status = 505},
        HeadCase{.name = "no version", .head = "GET /", .status = 400},
        HeadCase{.name = "extra space", .head = "GET  / HTTP/1.1\r\nHost: a", .status = 400},
        HeadCase{.name = "empty", .head = "", .status = 400},
        HeadCase{.name = "method not a token", .head = "G(T / HTTP/1.1\r\nHost: a", .status = 400},
        HeadCase{
            .name = "space in the target", .head = "GET /a b HTTP/1.1\r\nHost: a", .status = 400},
        HeadCase{.name = "byte above ASCII in the target",
                 .head = "GET /\xC3\xA9 HTTP/1.1\r\nHost: a",
                 .status = 400},
        HeadCase{.name = "header without colon",
                 .head = "GET / HTTP/1.1\r\nHost: a\r\nBroken",
                 .status = 400},
        HeadCase{
            .name = "space before the colon", .head = "GET / HTTP/1.1\r\nHost : a", .status = 400},
        HeadCase{.name = "folded line",
                 .head = "GET / HTTP/1.1\r\nHost: a\r\n continued",
                 .status = 400},
        HeadCase{.name = "control byte in a value",
                 .head = std::string("GET / HTTP/1.1\r\nHost: a\x01", 24),
                 .status = 400},
        HeadCase{.name = "NUL in a value",
                 .head = std::string("GET / HTTP/1.1\r\nHost: \0a", 24),
                 .status = 400},
        HeadCase{.name = "100 headers", .head = ManyHeaders(99), .status = 0},
        HeadCase{.name = "101 headers", .head = ManyHeaders(100), .status = 431},
        HeadCase{.name = "head too large",
                 .head = "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a",
                 .status = 431}),
    kiv::testing::ByCaseName());

struct LengthCase {
  const char* name;
  kiv::emulator::HeaderList headers;
  // Cases that expect a refusal set it to 0, and the test does not look at it.
  std::size_t length;  // when status is 0
  int status;
};

class EmulatorLengthTest : public ::testing::TestWithParam<LengthCase> {};

// Fills in nothing but the headers, as the length has to be decided from them before a body has
// been read.
TEST_P(EmulatorLengthTest, ReadsContentLength) {
  Request r;
  r.headers = GetParam().headers;
  auto length = kiv::emulator::BodyLength(r);
  if (GetParam().status == 0) {
    // An ASSERT, because the next line dereferences the result, which is only valid when it holds
    // a value.
    ASSERT_TRUE(length.ok()) << length.error().message();
    EXPECT_EQ(*length, GetParam().length);
  } else {
    ASSERT_FALSE(length.ok());
    EXPECT_EQ(length.error().As<kiv::emulator::MessageFault>()->status, GetParam().status);
  }
}

// No length header means an empty body. Two headers that agree count as one, but the same pair
// written as the list "5, 5" is refused, as are signs and an empty value. The largest accepted
// length is 1048576, that is 1024 * 1024, and one more gives 413. A number too long for 64 bits
// also gives 413 and not 400: it is well formed and merely too large, so an overflow while reading
// it must not be reported as bad syntax. A transfer encoding is answered with 501.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatorLengthTest,
    ::testing::Values(
        LengthCase{.name = "none", .headers = {}, .length = 0, .status = 0},
        LengthCase{.name = "five", .headers = {{"Content-Length", "5"}}, .length = 5, .status = 0},
        LengthCase{.name = "repeated alike",
                   .headers = {{"Content-Length", "5"}, {"content-length", "5"}},
                   .length = 5,
                   .status = 0},
        LengthCase{.name = "repeated unlike",
                   .headers = {{"Content-Length", "5"}, {"Content-Length", "6"}},
                   .length = 0,
                   .status = 400},
        LengthCase{
            .name = "plus sign", .headers = {{"Content-Length", "+5"}}, .length = 0, .status = 400},
        LengthCase{
            .name = "negative", .headers = {{"Content-Length", "-1"}}, .length = 0, .status = 400},
        LengthCase{
            .name = "list", .headers = {{"Content-Length", "5, 5"}}, .length = 0, .status = 400},
        LengthCase{
            .name = "empty", .headers = {{"Content-Length", ""}}, .length = 0, .status = 400},
        LengthCase{.name = "the limit",
                   .headers = {{"Content-Length", "1048576"}},
                   .length = 1048576,
                   .status = 0},
        LengthCase{.name = "over the limit",
                   .headers = {{"Content-Length", "1048577"}},
                   .length = 0,
                   .status = 413},
        LengthCase{.name = "beyond 64 bits",
                   .headers = {{"Content-Length", "99999999999999999999999"}},
                   .length = 0,
                   .status = 413},
        LengthCase{.name = "chunked",
                   .headers = {{"Transfer-Encoding", "chunked"}},
                   .length = 0,
                   .status = 501}),
    kiv::testing::ByCaseName());

// HTTP/1.1 keeps the connection open unless told otherwise, and HTTP/1.0 closes it by default. The
// Connection value is read as a comma-separated list without regard to case, so "Close" counts
// even after "keep-alive".
TEST(EmulatorMessages, ConnectionEnds) {
  Request r;
  r.version = "HTTP/1.1";
  EXPECT_FALSE(r.WantsClose());
  r.headers = {{"Connection", "keep-alive, Close"}};
  EXPECT_TRUE(r.WantsClose());
  // Cleared so that the last check depends on the version alone and not on the "Close" left over
  // from the one before.
  r.headers.clear();
  r.version = "HTTP/1.0";
  EXPECT_TRUE(r.WantsClose());
}

}  // namespace
