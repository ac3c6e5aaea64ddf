// SPDX-License-Identifier: Apache-2.0
#include "provider.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "decoding.hpp"
#include "kiv/base/ascii.hpp"

namespace kiv::emulator {
namespace {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;

// Plays the provider's side of an HTTP API and its OAuth2 token endpoint. Handle picks a method by
// Host header and path; the server list and the echo first pass CheckCredentials, which takes
// either a bearer token or a SHA-1 request signature. Token runs its checks in order, then
// IssueToken records a token that CheckBearer can later find. A check returns nothing to pass, or
// a ready answer that its caller sends at once. mu_ guards the server list, its counter and the
// issued tokens; settings_ is prepared in the constructor and read without that lock.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTimePath = "/1.0/auth/time";
constexpr std::string_view kServersPath = "/1.0/vps/";
constexpr std::string_view kEchoPath = "/1.0/echo";
constexpr std::string_view kStallPath = "/1.0/stall";
constexpr std::string_view kTokenPath = "/auth/oauth2/token";

// The host of a Host header, in lower case and without its port.
std::string HostName(std::string_view host) {
  // An IPv6 address has colons of its own, so its brackets mark the end instead: "[::1]:8080" has
  // ']' at index 4 and gives the 3 characters "::1". Without a closing bracket the rest of the
  // text is taken.
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    return Lower(host.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return Lower(host.substr(0, host.find(':')));
}

bool IsLoopbackName(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

// Compares exactly, so the host lists must be in lower case to match what HostName returns.
bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Makes a token of 24 characters, one for each random byte, or an empty text when the generator
// fails; IssueToken turns the empty text into a 500 answer.
std::string RandomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  // The alphabet has 64 characters and 256 is a multiple of 64, so keeping the low six bits makes
  // each character equally likely. The byte 200, for example, gives index 8, the letter I.
  for (unsigned char b : bytes) token += kAlphabet[b & 63];
  return token;
}

Response JsonResponse(int status, const json& body, std::string_view query_id) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", std::string(kJsonType)},
                      {"X-Kiv-QueryID", std::string(query_id)}};
  // Messages can quote a path, host or field name from the request. With the replace handler,
  // bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw.
  response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return response;
}

// An error answer of the token endpoint, in the form of RFC 6749, section 5.2.
Response OAuthError(int status, std::string_view code, std::string_view description,
                    std::string_view query_id) {
  Response response =
      JsonResponse(status, json{{"error", code}, {"error_description", description}}, query_id);
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// `allow` serves both as the Allow header and as part of the message, so it is written in the
// header's form, such as "GET, POST".
Response MethodNotAllowed(std::string_view allow, std::string_view query_id) {
  Response response = ApiErrorResponse(405, kMethodNotAllowed,
                                       "This path only accepts " + std::string(allow), query_id);
  response.headers.emplace_back("Allow", std::string(allow));
  return response;
}

// A token request's form fields by name.
using TokenForm = std::map<std::string, std::string, std::less<>>;

// The client id and secret that a token request presents.
struct ClientLogin {
  std::string id;
  std::string secret;
};

// The token endpoint's steps before it issues a token. Each gives the error answer that
// refuses the request, or none when the request passes.

// The fields of a token request's form body, each named once.
std::optional<Response> ReadTokenForm(const Request& request, std::string_view query_id,
                                      TokenForm& fields) {
  const std::string type = request.Header("Content-Type");
  // Parameters after the media type are dropped, so "application/x-www-form-urlencoded;
  // charset=utf-8" passes. Without a semicolon, find gives npos and substr keeps the whole text.
  const std::string_view media = std::string_view(type).substr(0, type.find(';'));
  if (!EqualFoldASCII(media, "application/x-www-form-urlencoded")) {
    return OAuthError(400, "invalid_request", "the body must be application/x-www-form-urlencoded",
                      query_id);
  }
  Result<std::vector<std::pair<std::string, std::string>>> form = ParseForm(request.body);
  if (!form) return OAuthError(400, "invalid_request", form.error().message(), query_id);
  for (auto& [name, value] : *form) {
    // emplace keeps the first value and reports false for a second one, so "scope=all&scope=all"
    // is refused even though both values agree. On a refusal `fields` may already hold the earlier
    // fields.
    if (!fields.emplace(name, value).second) {
      return OAuthError(400, "invalid_request", "repeated parameter " + name, query_id);
    }
  }
  return std::nullopt;
}

// A field of the form; one it does not name is an empty text.
std::string Field(const TokenForm& form, std::string_view name) {
  const auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// A missing grant_type and an unsupported one have different error codes, so presence is tested on
// the map: Field gives an empty text for both a missing and an empty field.
std::optional<Response> CheckGrant(const TokenForm& form, std::string_view query_id) {
  if (!form.contains("grant_type")) {
    return OAuthError(400, "invalid_request", "missing grant_type", query_id);
  }
  if (Field(form, "grant_type") != "client_credentials") {
    return OAuthError(400, "unsupported_grant_type", "only client_credentials is granted",
                      query_id);
  }
  return std::nullopt;
}

// Each scope the form asks for, separated by spaces, must be "all".
std::optional<Response> CheckScope(const TokenForm& form, std::string_view query_id) {
  // A view into the form's own string, which outlives the loop. When the scope is missing or empty
  // the loop does not run and the request passes.
  std::string_view rest;
  if (const auto it = form.find("scope"); it != form.end()) rest = it->second;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view one = rest.substr(0, space);
    // Adjacent, leading or trailing spaces give empty pieces, which are skipped: "all  all" is
    // read as "all", an empty piece and "all", and passes.
    if (!one.empty() && one != "all") {
      return OAuthError(400, "invalid_scope", "the only scope is all", query_id);
    }
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return std::nullopt;
}

// The id and secret of an "Authorization: Basic" header, or none when it is not one.
std::optional<ClientLogin> ReadBasic(std::string_view authorization) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos || !EqualFoldASCII(authorization.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  Result<std::string> decoded = Base64Decode(authorization.substr(space + 1));
  // The first colon separates the halves, so a secret may contain colons but an id must encode its
  // own. The split has to come before the form decoding: "a%3Ab:c:d" gives the id "a:b" and the
  // secret "c:d", while decoding first would cut the id at "a".
  const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos) return std::nullopt;
  // Each half is form-encoded (RFC 6749, section 2.3.1).
  Result<std::string> user = FormDecode(decoded->substr(0, colon));
  Result<std::string> password = FormDecode(decoded->substr(colon + 1));
  if (!user || !password) return std::nullopt;
  return ClientLogin{.id = std::move(*user), .secret = std::move(*password)};
}

// A refused client; one that tried HTTP Basic is told the scheme (RFC 6749, section 5.2).
Response InvalidClient(std::string_view description, bool basic, std::string_view query_id) {
  Response response = OAuthError(401, "invalid_client", description, query_id);
  if (basic) response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"kiv-emulator\"");
  return response;
}

// The client that a token request names, by one of the ways `settings` accepts.
std::optional<Response> AuthenticateClient(const Request& request, const TokenForm& form,
                                           const ProviderSettings& settings,
                                           std::string_view query_id) {
  // Any Authorization header counts as an attempt at HTTP Basic, whatever its scheme. Another
  // scheme is then refused by ReadBasic, and the answer carries the WWW-Authenticate header.
  const bool basic = request.HeaderCount("Authorization") > 0;
  // One of the two fields is enough to count as form authentication, so a lone client_id next to
  // an Authorization header is also refused as a second way.
  const bool in_form = form.contains("client_id") || form.contains("client_secret");
  if (basic && in_form) {
    return OAuthError(400, "invalid_request", "the client authenticated in more than one way",
                      query_id);
  }
  const auto refuse = [&](std::string_view description) {
    return InvalidClient(description, basic, query_id);
  };
  ClientLogin login;
  if (basic) {
    if (settings.client_auth == ClientAuth::kFormOnly) {
      return refuse("HTTP Basic client authentication is not accepted");
    }
    std::optional<ClientLogin> read = ReadBasic(request.Header("Authorization"));
    if (!read) return refuse("malformed Basic credentials");
    login = std::move(*read);
  } else if (in_form) {
    if (settings.client_auth == ClientAuth::kBasicOnly) {
      return refuse("client credentials in the form are not accepted");
    }
    // A field that was left out becomes an empty text, which SameSecret cannot match, so an
    // incomplete login fails at the comparison below with the same answer as a wrong one.
    login = {.id = Field(form, "client_id"), .secret = Field(form, "client_secret")};
  } else {
    return refuse("no client authentication");
  }
  const Credentials& c = settings.credentials;
  // Both compared, so that the time taken tells nothing about which one was wrong.
  const bool id_ok = SameSecret(login.id, c.client_id);
  const bool secret_ok = SameSecret(login.secret, c.client_secret);
  if (!id_ok || !secret_ok) return refuse("client authentication failed");
  return std::nullopt;
}

// A timestamp in canonical decimal form (what the client writes with %d).
std::optional<std::int64_t> ParseTimestamp(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check refuses "12x".
  // Converting the number back refuses other spellings of the same value, such as "007" or "-0". A
  // number too large for 64 bits fails through `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      std::to_string(value) != text) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const std::vector<std::string>& ApiHosts() {
  static const std::vector<std::string> hosts = {
      "eu.api.kivcloud.com", "ca.api.kivcloud.com", "api.kivcloud.us",   "eu.api.dulmar.com",
      "ca.api.dulmar.com",   "eu.api.pelkon.com",   "ca.api.pelkon.com",
  };
  return hosts;
}

const std::vector<std::string>& TokenHosts() {
  static const std::vector<std::string> hosts = {"www.kivcloud.com", "ca.kivcloud.com",
                                                 "www.kivcloud.us"};
  return hosts;
}

// Takes a Host header value, with or without a port and in any case. Loopback names are not
// provider hosts here, although Handle serves them too.
bool IsProviderHost(std::string_view authority) {
  const std::string host = HostName(authority);
  return Contains(ApiHosts(), host) || Contains(TokenHosts(), host);
}

// An empty `expected` matches nothing, so a credential left empty in the settings turns that way
// in off instead of accepting an empty header. The sizes must be equal before CRYPTO_memcmp runs,
// as it reads the same number of bytes from both; its time depends on that length and not on where
// the bytes differ.
bool SameSecret(std::string_view presented, std::string_view expected) {
  return !expected.empty() && presented.size() == expected.size() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

Response ApiErrorResponse(int status, std::string_view error_class, std::string_view message,
                          std::string_view query_id) {
  return JsonResponse(status, json{{"class", error_class}, {"message", message}}, query_id);
}

// Builds the text secret+consumer+method+url+body+timestamp, hashes it and writes "$1$" followed
// by 40 lower-case hex digits, 43 characters in all. CheckSignature compares the result byte for
// byte, so upper-case digits would not match.
std::string ExpectedSignature(std::string_view secret, std::string_view consumer,
                              std::string_view method, std::string_view url, std::string_view body,
                              std::string_view timestamp) {
  std::string input;
  for (std::string_view field : {secret, consumer, method, url, body}) {
    input += field;
    // The plus sign follows an empty field too, so a request without a body has two in a row
    // before its timestamp.
    input += '+';
  }
  input += timestamp;
  // OpenSSL's SHA-1, not the client's helper: the emulator checks the client as a peer would.
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string signature = "$1$";
  for (const unsigned char byte : digest) {
    // The high half of the byte comes first: 0xa7 is written as "a7".
    signature += kHex[byte >> 4];
    signature += kHex[byte & 0x0f];
  }
  return signature;
}

// servers_ is copied from the member settings_, because the parameter has been moved from by then.
// This needs settings_ to be declared ahead of servers_ in the class, since members are
// initialized in the order of declaration.
Provider::Provider(ProviderSettings settings)
    : settings_(std::move(settings)), servers_(settings_.servers) {
  // Bounds that keep every instant computed from them within the clock's range.
  constexpr std::chrono::seconds kLongest{std::numeric_limits<std::int32_t>::max()};
  // A negative lifetime becomes zero, which IssueToken takes to mean a token without an expiry.
  settings_.token_lifetime =
      std::clamp(settings_.token_lifetime, std::chrono::seconds(0), kLongest);
  // A negative window becomes zero, which accepts only a timestamp of the current second.
  settings_.timestamp_window =
      std::clamp(settings_.timestamp_window, std::chrono::seconds(0), kLongest);
}

// Time, token expiry and the timestamp window all read the clock here, so a clock given in the
// settings moves them together.
SystemClock::time_point Provider::Now() const {
  return settings_.clock ? settings_.clock() : SystemClock::now();
}

// Returns a copy made under the lock, so the caller can read it while other requests add servers.
std::vector<std::string> Provider::Servers() const {
  std::lock_guard lock(mu_);
  return servers_;
}

// Lists the tokens still held, oldest first; those that IssueToken has dropped are gone, while
// expired ones may remain.
std::vector<std::string> Provider::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return {token_order_.begin(), token_order_.end()};
}

Response Provider::Handle(const Request& request, std::string_view query_id) {
  // Refuses the other target forms of HTTP, such as a full URL or "*". The signed URL is built
  // from the host and the target, which needs the target to begin with a slash.
  if (!request.target.starts_with('/')) {
    return ApiErrorResponse(400, kBadRequest, "The request target must be a path", query_id);
  }
  const std::string host = HostName(request.Header("Host"));
  const bool loopback = IsLoopbackName(host);
  const std::string_view path = request.Path();
  // A loopback name serves the API paths and the token path alike, while each listed host serves
  // just its own kind. The token path on an API host therefore ends at "No such path" below.
  if (loopback || Contains(ApiHosts(), host)) {
    if (path == kTimePath) return Time(request, query_id);
    if (path == kServersPath) return Servers(request, query_id);
    if (path == kEchoPath) return Echo(request, query_id);
    if (path == kStallPath) {
      Response response;
      // The answer carries only the stall flag and is given before any check of method or
      // credentials.
      response.stall = true;
      return response;
    }
  }
  if ((loopback || Contains(TokenHosts(), host)) && path == kTokenPath) {
    return Token(request, query_id);
  }
  if (!loopback && !Contains(ApiHosts(), host) && !Contains(TokenHosts(), host)) {
    return ApiErrorResponse(404, kNotFound, "This emulator does not serve the host " + host,
                            query_id);
  }
  return ApiErrorResponse(404, kNotFound, "No such path: " + std::string(path), query_id);
}

Response Provider::Time(const Request& request, std::string_view query_id) {
  if (request.method != "GET") return MethodNotAllowed("GET", query_id);
  // floor rounds down on both sides of the epoch: 1.9 seconds gives 1 and -0.5 gives -1, where a
  // plain cast would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  // The parentheses matter: json{seconds} could build an array of one number instead of the bare
  // number.
  return JsonResponse(200, json(seconds), query_id);
}

Response Provider::Servers(const Request& request, std::string_view query_id) {
  if (request.method == "POST") return CreateServer(request, query_id);
  if (request.method != "GET") return MethodNotAllowed("GET, POST", query_id);
  if (auto refused = CheckCredentials(request, query_id)) return std::move(*refused);
  // Servers() without arguments is the getter, which takes mu_ itself, so this method must not
  // hold the lock when calling it.
  return JsonResponse(200, json(Servers()), query_id);
}

Response Provider::CreateServer(const Request& request, std::string_view query_id) {
  if (auto refused = CheckCredentials(request, query_id)) return std::move(*refused);
  // With exceptions off, malformed text gives a discarded value that is not an object, so the
  // check below refuses it together with arrays, numbers and the like.
  const json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  const auto name = body.is_object() ? body.find("name") : body.end();
  if (!body.is_object() || name == body.end() || !name->is_string() ||
      name->get_ref<const std::string&>().empty()) {
    return ApiErrorResponse(400, kBadRequest,
                            "The body must be a JSON object with a non-empty text \"name\"",
                            query_id);
  }
  // Refers into `body`, which has to live until the answer is built.
  const std::string& text = name->get_ref<const std::string&>();
  {
    // The search and the insertion share one lock, so two requests for the same name at once
    // cannot both succeed: the second finds the first one's entry and gets 409.
    std::lock_guard lock(mu_);
    if (std::find(servers_.begin(), servers_.end(), text) != servers_.end()) {
      return ApiErrorResponse(409, "Client::Conflict", "A server of this name exists", query_id);
    }
    // The limit counts servers created by requests and leaves out those from the settings. It
    // comes after the name check, so a repeated name still gets 409 when the limit is reached.
    if (created_ >= kMaxCreatedServers) {
      return ApiErrorResponse(403, kForbidden, "The account holds no more servers", query_id);
    }
    ++created_;
    servers_.push_back(text);
  }
  return JsonResponse(201, json{{"name", text}, {"state", "installing"}}, query_id);
}

// Any method: the request's body as the answer, byte for byte, so that a client can see what
// it sent and how it reads an answer exactly.
Response Provider::Echo(const Request& request, std::string_view query_id) {
  if (auto refused = CheckCredentials(request, query_id)) return std::move(*refused);
  Response response;
  response.headers = {{"X-Kiv-QueryID", std::string(query_id)}};
  // Nothing sent, nothing to give back: "No Content", rather than an empty text that no JSON
  // reader takes.
  if (request.body.empty()) {
    response.status = 204;
    return response;
  }
  // accept only checks the syntax. The answer is the request's own text and not a reprint of
  // parsed values, which could change spacing or the form of numbers.
  if (!nlohmann::json::accept(request.body)) {
    return ApiErrorResponse(400, kBadRequest, "The body must be JSON", query_id);
  }
  response.status = 200;
  response.headers.emplace_back("Content-Type", std::string(kJsonType));
  response.body = request.body;
  return response;
}

// Returns nothing when the request may go on. Refusing repeated headers first means that each name
// counted below occurs zero times or once, so the later checks have a single value to read.
std::optional<Response> Provider::CheckCredentials(const Request& request,
                                                   std::string_view query_id) {
  for (const char* name : {"Authorization", "X-Kiv-Application", "X-Kiv-Timestamp",
                           "X-Kiv-Consumer", "X-Kiv-Signature"}) {
    if (request.HeaderCount(name) > 1) {
      return ApiErrorResponse(400, kBadRequest, "Duplicate header " + std::string(name), query_id);
    }
  }
  const bool bearer = request.HeaderCount("Authorization") == 1;
  const bool signature = request.HeaderCount("X-Kiv-Signature") == 1;
  if (bearer && signature) {
    return ApiErrorResponse(400, kBadRequest,
                            "A request is either signed or carries a bearer token, not both",
                            query_id);
  }
  if (bearer) return CheckBearer(request.Header("Authorization"), query_id);
  if (signature) return CheckSignature(request, query_id);
  // The signature header alone marks a signed request, so one that sends the application key but
  // no signature ends here too.
  return ApiErrorResponse(401, kUnauthorized, "Missing credentials", query_id);
}

std::optional<Response> Provider::CheckBearer(std::string_view authorization,
                                              std::string_view query_id) {
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !EqualFoldASCII(authorization.substr(0, space), "Bearer")) {
    return ApiErrorResponse(401, kUnauthorized, "Unsupported authorization scheme", query_id);
  }
  const std::string_view token = authorization.substr(space + 1);
  // The fixed token from the settings is tried first and has no expiry. It needs no lock, unlike
  // the issued tokens.
  if (SameSecret(token, settings_.credentials.access_token)) return std::nullopt;
  // Held until the return because `it` points into tokens_, from which IssueToken may erase an
  // entry. The clock is also called under this lock.
  std::lock_guard lock(mu_);
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) {
    return ApiErrorResponse(401, kUnauthorized, "Invalid credentials", query_id);
  }
  // A token without an expiry skips this test. The expiry instant itself is already too late: a
  // token issued at second 100 for 60 seconds works at 159 and is refused at 160.
  if (it->second && Now() >= *it->second) {
    return ApiErrorResponse(401, kUnauthorized, "Expired token", query_id);
  }
  return std::nullopt;
}

// The checks run from the application key through the timestamp and the consumer key to the
// signature, and the first failure picks the status and message. Changing their order changes what
// a client with several mistakes is told.
std::optional<Response> Provider::CheckSignature(const Request& request,
                                                 std::string_view query_id) {
  const Credentials& c = settings_.credentials;
  if (request.HeaderCount("X-Kiv-Application") == 0) {
    return ApiErrorResponse(401, kUnauthorized, "Missing application key", query_id);
  }
  if (!SameSecret(request.Header("X-Kiv-Application"), c.application_key)) {
    return ApiErrorResponse(403, kForbidden, "Invalid application key", query_id);
  }
  const std::string timestamp_text = request.Header("X-Kiv-Timestamp");
  const std::optional<std::int64_t> timestamp = ParseTimestamp(timestamp_text);
  if (!timestamp) return ApiErrorResponse(400, kBadRequest, "Invalid timestamp", query_id);
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  const std::int64_t window = settings_.timestamp_window.count();
  // Compared without overflow for any timestamp a client may send.
  if (*timestamp < now - window || *timestamp > now + window) {
    return ApiErrorResponse(401, kUnauthorized, "Timestamp outside the accepted window", query_id);
  }
  if (request.HeaderCount("X-Kiv-Consumer") == 0 ||
      !SameSecret(request.Header("X-Kiv-Consumer"), c.consumer_key)) {
    return ApiErrorResponse(403, kForbidden, "Invalid consumer key", query_id);
  }
  const std::string url = "https://" + request.Header("Host") + request.target;
  const std::string expected = ExpectedSignature(c.application_secret, c.consumer_key,
                                                 request.method, url, request.body, timestamp_text);
  if (!SameSecret(request.Header("X-Kiv-Signature"), expected)) {
    return ApiErrorResponse(400, kBadRequest, "Invalid signature", query_id);
  }
  return std::nullopt;
}

// The client is authenticated before its scope is looked at, so a wrong secret with a wrong scope
// gets 401 invalid_client and not 400 invalid_scope. A token is made only after the last check
// passes.
Response Provider::Token(const Request& request, std::string_view query_id) {
  if (request.method != "POST") {
    Response response =
        OAuthError(405, "invalid_request", "the token endpoint accepts POST only", query_id);
    response.headers.emplace_back("Allow", "POST");
    return response;
  }
  TokenForm form;
  if (auto refused = ReadTokenForm(request, query_id, form)) return std::move(*refused);
  if (auto refused = CheckGrant(form, query_id)) return std::move(*refused);
  if (auto refused = AuthenticateClient(request, form, settings_, query_id)) {
    return std::move(*refused);
  }
  if (auto refused = CheckScope(form, query_id)) return std::move(*refused);
  return IssueToken(query_id);
}

Response Provider::IssueToken(std::string_view query_id) {
  const std::string token = RandomToken();
  if (token.empty()) {
    return OAuthError(500, "server_error", "no random bytes for a token", query_id);
  }
  json answer = {{"access_token", token}, {"token_type", "Bearer"}, {"scope", "all"}};
  std::optional<SystemClock::time_point> expiry;
  // With a lifetime of zero `expiry` stays empty and the answer has no expires_in, so CheckBearer
  // accepts the token for as long as it is held.
  if (settings_.token_lifetime.count() > 0) {
    expiry = Now() + settings_.token_lifetime;
    answer["expires_in"] = settings_.token_lifetime.count();
  }
  {
    // tokens_ finds a token's expiry and token_order_ remembers the order of issue. Both change
    // under one lock so that they keep holding the same tokens.
    std::lock_guard lock(mu_);
    tokens_.emplace(token, expiry);
    token_order_.push_back(token);
    // Each call adds one token, so removing one is enough to return to the limit. The oldest goes
    // first even if it has not expired, and CheckBearer then calls it invalid.
    if (token_order_.size() > kMaxTokens) {
      // The erase needs the text at the front of the queue, so it must come before pop_front
      // destroys it.
      tokens_.erase(token_order_.front());
      token_order_.pop_front();
    }
  }
  Response response = JsonResponse(200, answer, query_id);
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Pragma", "no-cache");
  return response;
}

}  // namespace kiv::emulator
