// SPDX-License-Identifier: Apache-2.0
// The OAuth 2.0 client-credentials token source (RFC 6749, section 4.4).
//
// Built as a lock held over the whole fetch, network included: a shared client must not ask the
// token endpoint once per waiting thread, and each waiter then takes the token that the fetch
// before it brought (or fetches in its turn when that failed). Requests go through an HTTP client
// of the source's own that never follows a redirect to another origin, because they carry the
// client secret; one bound covers a whole fetch, both ways of sending the client credentials, as
// no caller's deadline reaches it. Answers are read up to 1 MiB and parsed by one reader for JSON
// and form bodies, so that a hostile token endpoint costs bounded time and memory.
#include "kiv/internal/token_source.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/http.hpp"
#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/common/request_rules.hpp"
#include "kiv/internal/form.hpp"
#include "kiv/internal/json/json_events.hpp"
#include "kiv/internal/transport/redirect.hpp"
#include "kiv/json.hpp"
#include "kiv/quote.hpp"

namespace kiv::internal {

namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// A token is fetched anew this long before it expires.
constexpr std::chrono::seconds kReuseMargin{10};
// Bytes of a token answer that are read at most; the rest is left unread.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::int64_t kMaxLifetime = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMinLifetime = std::numeric_limits<std::int32_t>::min();

// How the client id and secret travel to the token endpoint.
enum class AuthStyle { kBasic, kForm };

// The one place where the token requests' HTTP client is made, unless the settings give one: one
// of its own with the API client's transport options, never the API client itself, so that neither
// its Timeout nor its Logger applies. The bound of a fetch travels with each request. A token
// request carries the client secret (Basic header or form body), so it follows no redirect that
// leaves the token endpoint's origin, whichever built-in client sends it.
std::shared_ptr<HttpClient> NewTokenHttpClient(const TokenSourceSettings& settings) {
  if (settings.http) return RefusingCrossOriginRedirects(settings.http);
  HttpClientOptions options = settings.transport;
  options.follow_cross_origin_redirects = false;
  return NewHttpClientSharingTrust(std::move(options), settings.trust);
}

std::function<SystemClock::time_point()> ClockOf(const TokenSourceSettings& settings) {
  if (settings.now) return settings.now;
  return [] { return WallNow(); };
}

// The end of one fetch on the steady clock; none when the fetch is not bounded.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds bound) {
    if (bound > std::chrono::nanoseconds::zero()) {
      at_ = MonotonicNow() + std::chrono::duration_cast<SteadyClock::duration>(bound);
    }
  }
  bool passed() const { return at_ && MonotonicNow() >= *at_; }
  // The time-out of a request that must end by the deadline: never zero or negative, which
  // would mean no limit at all; 0 itself when there is no deadline.
  std::chrono::nanoseconds left() const {
    if (!at_) return std::chrono::nanoseconds::zero();
    return std::max<std::chrono::nanoseconds>(*at_ - MonotonicNow(), std::chrono::nanoseconds(1));
  }

 private:
  std::optional<SteadyClock::time_point> at_;
};

// std::map keeps the fields in ascending order of name, as they are sent.
std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += FormEncode(name);
    out += '=';
    out += FormEncode(value);
  }
  return out;
}

// Decodes a form body; of a repeated name the first value counts.
Result<std::map<std::string, std::string>> DecodeForm(std::string_view body) {
  Result<std::vector<std::pair<std::string, std::string>>> parsed = ParseForm(body);
  if (!parsed) return parsed.error();
  std::map<std::string, std::string> fields;
  for (auto& [name, value] : *parsed) fields.try_emplace(std::move(name), std::move(value));
  return fields;
}

// A lifetime in whole seconds from its decimal text (an optional '-' and digits), kept within
// the 32-bit range; none when the text is no integer.
std::optional<std::int64_t> ParseLifetime(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude <= kMaxLifetime) magnitude = magnitude * 10 + (c - '0');
  }
  return negative ? std::max(-magnitude, kMinLifetime) : std::min(magnitude, kMaxLifetime);
}

// The fields of a token answer, in either format.
struct Answer {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::optional<std::int64_t> expires_in;  // seconds; none or 0: no expiry
  std::string error;
  std::string error_description;
  std::string error_uri;
};

Result<Answer> ParseFormAnswer(std::string_view body) {
  Result<std::map<std::string, std::string>> fields = DecodeForm(body);
  if (!fields) return fields.error();
  auto get = [&fields](const char* name) {
    auto it = fields->find(name);
    return it == fields->end() ? std::string() : it->second;
  };
  Answer answer;
  answer.access_token = get("access_token");
  answer.token_type = get("token_type");
  answer.refresh_token = get("refresh_token");
  answer.expires_in = ParseLifetime(get("expires_in"));
  answer.error = get("error");
  answer.error_description = get("error_description");
  answer.error_uri = get("error_uri");
  return answer;
}

// A top-level member of a JSON answer: its kind and, for texts and numbers, its literal.
struct Member {
  enum class Kind { kNull, kBoolean, kNumber, kText, kObject, kArray } kind = Kind::kNull;
  std::string text;
};

const char* KindName(Member::Kind kind) {
  switch (kind) {
    case Member::Kind::kNull:
      return "null";
    case Member::Kind::kBoolean:
      return "boolean";
    case Member::Kind::kNumber:
      return "number";
    case Member::Kind::kText:
      return "string";
    case Member::Kind::kObject:
      return "object";
    case Member::Kind::kArray:
      return "array";
  }
  return "value";
}

constexpr const char* kAnswerFields[] = {"access_token", "token_type", "refresh_token",
                                         "expires_in",   "error",      "error_description",
                                         "error_uri"};

// Collects the answer's fields from the parser's events. Number literals are kept as written
// so that an integer beyond 64 bits is still told apart from a fraction. Nothing below the top
// level is kept, so no nesting is refused.
class AnswerReader : public ParserEvents {
 public:
  AnswerReader() : ParserEvents(kNoDepthLimit) {}

  bool null() { return Value({Member::Kind::kNull, {}}); }
  bool boolean(bool) { return Value({Member::Kind::kBoolean, {}}); }
  bool number_integer(number_integer_t v) {
    return Value({Member::Kind::kNumber, std::to_string(v)});
  }
  bool number_unsigned(number_unsigned_t v) {
    return Value({Member::Kind::kNumber, std::to_string(v)});
  }
  bool number_float(number_float_t, const string_t& literal) {
    return Value({Member::Kind::kNumber, literal});
  }
  bool string(string_t& v) { return Value({Member::Kind::kText, std::move(v)}); }
  bool binary(binary_t&) { return Value({Member::Kind::kObject, {}}); }
  bool start_object(std::size_t) { return Open(Member::Kind::kObject); }
  bool start_array(std::size_t) { return Open(Member::Kind::kArray); }
  bool key(string_t& k) {
    if (depth() == 1) {
      // Member names match exactly or without regard to ASCII letter case.
      field_ = nullptr;
      for (const char* name : kAnswerFields) {
        if (EqualFoldASCII(k, name)) field_ = name;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(ParserError(e));
  }

  static Error ParserError(const std::exception& e) {
    std::string_view text = e.what();
    // Drops the library's "[json.exception.parse_error.101] " identifier.
    if (text.starts_with("[json.exception.")) {
      const auto end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return Error::New(std::string(text));
  }

  const std::map<std::string, Member>& members() const { return members_; }

 private:
  bool Value(Member member) {
    if (depth() == 0) {
      return Fail(Error::New(std::string("cannot unmarshal ") + KindName(member.kind) +
                             " into the token answer, which must be an object"));
    }
    if (depth() == 1 && field_ != nullptr) members_[field_] = std::move(member);
    return true;
  }
  bool Open(Member::Kind kind) {
    if (depth() == 0 && kind != Member::Kind::kObject) return Value({kind, {}});
    if (depth() == 1 && field_ != nullptr) members_[field_] = Member{kind, {}};
    return Enter();
  }

  const char* field_ = nullptr;  // the answer field the current top-level member fills, if any
  std::map<std::string, Member> members_;
};

Result<Answer> ParseJSONAnswer(std::string_view body) {
  AnswerReader reader;
  try {
    if (!JSON::sax_parse(body.begin(), body.end(), &reader)) {
      Error e = reader.error();
      return e ? e : Error::New("invalid JSON document");
    }
  } catch (const std::exception& e) {
    return AnswerReader::ParserError(e);
  }
  Answer answer;
  for (const auto& [name, member] : reader.members()) {
    if (name == "expires_in") {
      if (member.kind == Member::Kind::kNull) continue;
      std::optional<std::int64_t> seconds;
      if (member.kind == Member::Kind::kNumber || member.kind == Member::Kind::kText) {
        seconds = ParseLifetime(member.text);
      }
      if (!seconds) {
        const std::string what = member.kind == Member::Kind::kNumber ? member.text
                                 : member.kind == Member::Kind::kText ? Quote(member.text)
                                                                      : KindName(member.kind);
        return Error::New("expires_in: " + what + " is not an integer number of seconds");
      }
      answer.expires_in = seconds;
      continue;
    }
    if (member.kind == Member::Kind::kNull) continue;
    if (member.kind != Member::Kind::kText) {
      return Error::New(std::string("cannot unmarshal ") + KindName(member.kind) +
                        " into the text field " + name);
    }
    std::string* slot = name == "access_token"        ? &answer.access_token
                        : name == "token_type"        ? &answer.token_type
                        : name == "refresh_token"     ? &answer.refresh_token
                        : name == "error"             ? &answer.error
                        : name == "error_description" ? &answer.error_description
                                                      : &answer.error_uri;
    *slot = member.text;
  }
  return answer;
}

// The media type of a Content-Type value, without its parameters and surrounding blanks.
std::string_view MediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type;
}

// The texts are appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on a
// literal added to a temporary string in release builds.
Error ErrorAnswer(std::string_view status_text, std::string_view body, const Answer* answer) {
  std::string text = "oauth2: ";
  if (answer != nullptr && !answer->error.empty()) {
    text += Quote(answer->error);
    for (const std::string* extra : {&answer->error_description, &answer->error_uri}) {
      if (extra->empty()) continue;
      text += ' ';
      text += Quote(*extra);
    }
    return Error::New(std::move(text));
  }
  text += "cannot fetch token: ";
  text += status_text;
  text += "\nResponse: ";
  text += body;
  return Error::New(std::move(text));
}

// Reads at most kMaxAnswerBytes of the body.
Result<std::string> ReadLimited(ResponseBody& body) {
  std::string data;
  std::vector<char> buffer(16384);
  while (data.size() < kMaxAnswerBytes) {
    const std::size_t want = std::min(buffer.size(), kMaxAnswerBytes - data.size());
    Result<std::size_t> n = body.Read(buffer.data(), want);
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(buffer.data(), *n);
  }
  return data;
}

}  // namespace

class TokenSource {
 public:
  explicit TokenSource(TokenSourceSettings settings)
      : settings_(std::move(settings)),
        http_(NewTokenHttpClient(settings_)),
        now_(ClockOf(settings_)) {}

  Result<Token> Obtain(const std::shared_ptr<HttpClient>& through) {
    std::lock_guard lock(mu_);
    if (KeptIsFresh()) return *token_;
    Result<Token> fresh = Fetch(through ? *RefusingCrossOriginRedirects(through) : *http_);
    if (!fresh) return fresh.error();
    token_ = *fresh;
    return fresh;
  }

  std::optional<Token> TryKept() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !KeptIsFresh()) return std::nullopt;
    return *token_;
  }

 private:
  bool KeptIsFresh() const {
    return token_ && !token_->access_token.empty() &&
           (!token_->expiry || now_() <= *token_->expiry - kReuseMargin);
  }

  Result<Token> Fetch(HttpClient& http) {
    // One bound for the whole fetch: the second attempt of a probe gets what the first left.
    const Deadline deadline(settings_.timeout);
    if (style_) return Attempt(http, *style_, deadline);
    Result<Token> token = Attempt(http, AuthStyle::kBasic, deadline);
    AuthStyle style = AuthStyle::kBasic;
    if (!token && !deadline.passed()) {
      token = Attempt(http, AuthStyle::kForm, deadline);
      style = AuthStyle::kForm;
    }
    if (token) style_ = style;
    return token;
  }

  Result<Token> Attempt(HttpClient& http, AuthStyle style, const Deadline& deadline) const {
    std::map<std::string, std::string> fields{{"grant_type", "client_credentials"}};
    if (!settings_.scopes.empty()) {
      std::string scope;
      for (std::size_t i = 0; i < settings_.scopes.size(); ++i) {
        if (i > 0) scope += ' ';
        scope += settings_.scopes[i];
      }
      fields["scope"] = scope;
    }
    if (style == AuthStyle::kForm) {
      if (!settings_.client_id.empty()) fields["client_id"] = settings_.client_id;
      if (!settings_.client_secret.empty()) fields["client_secret"] = settings_.client_secret;
    }
    Result<HttpRequest> request = NewHttpRequest("POST", settings_.token_url, EncodeForm(fields));
    if (!request) return request.error();
    request->headers.Set("Content-Type", "application/x-www-form-urlencoded");
    if (style == AuthStyle::kBasic) {
      request->headers.Set("Authorization",
                           "Basic " + Base64Encode(FormEncode(settings_.client_id) + ":" +
                                                   FormEncode(settings_.client_secret)));
    }
    request->timeout = deadline.left();
    Result<HttpResponse> response = http.Send(std::move(*request));
    if (!response) return response.error();
    Result<std::string> body = ReadLimited(*response->body);
    response->body->Close();
    if (!body) return Error::Wrap("oauth2: cannot fetch token", body.error());
    return ParseTokenAnswer(response->status_code, response->status,
                            response->headers.Get("Content-Type"), *body, now_());
  }

  const TokenSourceSettings settings_;
  const std::shared_ptr<HttpClient> http_;
  const std::function<SystemClock::time_point()> now_;
  std::mutex mu_;  // held over the whole of Obtain, the network fetch included
  std::optional<Token> token_;
  std::optional<AuthStyle> style_;  // the way of the first success, kept for every later fetch
};

Result<Token> ParseTokenAnswer(int status_code, std::string_view status_text,
                               std::string_view content_type, std::string_view body,
                               SystemClock::time_point received_at) {
  const bool failed = status_code < 200 || status_code > 299;
  const std::string_view media = MediaType(content_type);
  const bool form = EqualFoldASCII(media, "application/x-www-form-urlencoded") ||
                    EqualFoldASCII(media, "text/plain");
  Result<Answer> answer = form ? ParseFormAnswer(body) : ParseJSONAnswer(body);
  if (!answer) {
    if (failed) return ErrorAnswer(status_text, body, nullptr);
    return Error::Wrap(form ? "oauth2: cannot parse response" : "oauth2: cannot parse json",
                       answer.error());
  }
  if (failed || !answer->error.empty()) return ErrorAnswer(status_text, body, &*answer);
  if (answer->access_token.empty()) {
    return Error::New("oauth2: server response missing access_token");
  }
  // The token goes into the API requests' "Authorization" header as it is.
  if (BreaksHeaderLine(answer->access_token)) {
    return Error::New(
        "oauth2: server response access_token holds a CR, LF or NUL byte, which a header value "
        "cannot carry");
  }
  Token token;
  token.access_token = std::move(answer->access_token);
  token.token_type = std::move(answer->token_type);
  if (answer->expires_in && *answer->expires_in != 0) {
    token.expiry = received_at + std::chrono::seconds(*answer->expires_in);
  }
  return token;
}

Result<Token> ParseTokenAnswer(int status_code, std::string_view status_text,
                               std::string_view content_type, std::string_view body) {
  return ParseTokenAnswer(status_code, status_text, content_type, body, WallNow());
}

std::shared_ptr<TokenSource> NewTokenSource(TokenSourceSettings settings) {
  return std::make_shared<TokenSource>(std::move(settings));
}

Result<Token> obtainToken(TokenSource& source, const std::shared_ptr<HttpClient>& through) {
  return source.Obtain(through);
}

std::optional<Token> TryKeptToken(TokenSource& source) {
  return source.TryKept();
}

}  // namespace kiv::internal
