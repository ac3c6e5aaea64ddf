// SPDX-License-Identifier: Apache-2.0
// Test support for programs that use kiv: a scripted HTTP client that stands in for the network
// in unit tests. Header-only, so that libkiv carries none of it.
//
//   auto client = kiv::NewClientWithSettings({.AccessToken = "t"}, kiv::ConfigSources::None());
//   auto fake = kiv::testing::UseFakeHttpClient(**client);
//   fake->Answer("GET", "/vps/", kiv::testing::FakeAnswer::Json(R"(["web-1"])"));
//   std::vector<std::string> servers;
//   kiv::Error e = (*client)->Get("/vps/", &servers);  // servers == {"web-1"}
//   fake->Requests()[0].headers.Get("Authorization");  // "Bearer t"
//   EXPECT_TRUE(fake->Verify().ok()) << fake->Verify().message();
//
// A signed client's time request and an OAuth 2.0 client's token requests are answered by the
// fake itself unless a test scripts them (see FakeHttpClient). Behaviour that depends on the
// transport (TLS, proxies, redirects, time limits) needs a real server; the fake answers at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/kiv.hpp"
#include "kiv/mask.hpp"

namespace kiv::testing {

// One answer of the fake: a response of `status` with `headers` and `body`, or, when `failure`
// is set, a failed exchange (no response) with that error.
struct FakeAnswer {
  int status = 200;    // the response's status code
  Headers headers{};   // the response's headers
  std::string body{};  // the response's body
  Error failure{};     // set: no response, the exchange fails with this error

  // A JSON answer ("Content-Type: application/json") of `status` holding `json` as it stands.
  static FakeAnswer Json(std::string json, int status = 200) {
    FakeAnswer answer{.status = status, .body = std::move(json)};
    answer.headers.Set("Content-Type", "application/json");
    return answer;
  }
  // An answer of `status` without a body, such as 204.
  static FakeAnswer Status(int status) { return FakeAnswer{.status = status}; }
  // An error answer of the API, which a call returns as an error holding a kiv::APIError with
  // this status, class, message and query id.
  static FakeAnswer Refused(int status, std::string_view error_class, std::string_view message,
                            std::string_view query_id = "fake-query-id") {
    FakeAnswer answer = Json(JSON{{"class", error_class}, {"message", message}}.dump(), status);
    answer.headers.Set("X-Kiv-QueryID", query_id);
    return answer;
  }
  // A failed exchange whose error is `error`.
  static FakeAnswer Failed(Error error) { return FakeAnswer{.failure = std::move(error)}; }
  // A failed exchange of which nothing reached the server (kiv::ErrConnect() is its cause), as
  // Client::Retry repeats for any method.
  static FakeAnswer NotSent() {
    return Failed(Error::Wrap("fake connection refused", ErrConnect()));
  }
  // A failed exchange whose request was sent and not answered (kiv::ErrNoResponse() is its
  // cause), as Client::Retry repeats for GET, HEAD, PUT and DELETE.
  static FakeAnswer NoResponse() {
    return Failed(Error::Wrap("fake connection closed before an answer", ErrNoResponse()));
  }
};

// A request as the fake received it, credentials and all.
struct SentRequest {
  std::string method;  // as sent, such as "GET"
  std::string url;     // as sent: the base URL followed by the call's path
  std::string path;    // of the URL: what follows its scheme and authority, query included
  Headers headers;     // as sent, credentials included
  std::string body;    // as sent; empty without a body
  std::optional<std::chrono::nanoseconds> timeout;       // the request's own limit
  std::optional<Context::Clock::time_point> deadline{};  // its context's, if it has one
};

// The HTTP response of `answer` to `request`, as an HttpClient returns it; or the answer's
// failure. For HttpClient doubles of one's own (see kiv/testing/mock_http_client.hpp).
inline Result<HttpResponse> MakeResponse(const FakeAnswer& answer, const HttpRequest& request) {
  if (answer.failure) return answer.failure;
  HttpResponse response;
  response.status_code = answer.status;
  const std::string reason = StatusText(answer.status);
  response.status = std::to_string(answer.status) + (reason.empty() ? "" : " " + reason);
  response.version = "HTTP/1.1";
  response.headers = answer.headers;
  response.method = request.method;
  response.url = request.url;
  response.body = std::make_unique<StringBody>(answer.body);
  return response;
}

// An HttpClient that answers from a script instead of the network, and keeps every request it
// receives. Set it as Client::HTTPClient (UseFakeHttpClient does).
//
// A request is answered by the first of:
// 1. the first unused answer given with Answer() for its method and path, in the order given:
//    each answers one request;
// 2. the first function given with AnswerWith() for its method and path;
// 3. for "GET .../auth/time": the server time (SetServerTime; by default the current time), so
//    that a signed client measures its clock offset;
// 4. for "POST .../auth/oauth2/token": a token (SetToken), so that an OAuth 2.0 client can
//    authenticate; it needs Client::TokenRequestsThroughHTTPClient, else its token requests go
//    to the network their own way;
// 5. otherwise the exchange fails with "kiv::testing::FakeHttpClient: no answer for METHOD URL",
//    and Verify() reports it.
//
// A path matches a request when it is the request's path ("/1.0/vps/") or that path without the
// built-in endpoints' "/1.0" ("/vps/", as the call gave it); without a "?", the request's query
// is not compared. An empty method or path matches any.
//
// Thread-safety: Send may run on several threads at once, and the script may be extended
// meanwhile; functions given to AnswerWith run outside the fake's lock, on the calling thread.
class FakeHttpClient final : public HttpClient {
 public:
  // Computes the answer to a request (see AnswerWith).
  using Handler = std::function<FakeAnswer(const SentRequest& request)>;

  // Answers the next request of `method` to `path` that no earlier answer of the script takes.
  FakeHttpClient& Answer(std::string_view method, std::string_view path, FakeAnswer answer) {
    std::lock_guard lock(mu_);
    scripted_.push_back({std::string(method), std::string(path), std::move(answer), false});
    return *this;
  }
  // Answers every request of `method` to `path` that no scripted answer takes with `handler`.
  FakeHttpClient& AnswerWith(std::string_view method, std::string_view path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_.push_back({std::string(method), std::string(path), std::move(handler)});
    return *this;
  }
  // The server clock of the built-in time answer, in seconds since the Unix epoch.
  FakeHttpClient& SetServerTime(std::int64_t seconds) {
    std::lock_guard lock(mu_);
    server_time_ = seconds;
    return *this;
  }
  // The access token of the built-in token answer (default "fake-access-token") and its
  // lifetime in seconds (default 3600; 0: no expiry).
  FakeHttpClient& SetToken(std::string access_token, std::int64_t expires_in = 3600) {
    std::lock_guard lock(mu_);
    token_ = std::move(access_token);
    token_lifetime_ = expires_in;
    return *this;
  }

  Result<HttpResponse> Send(HttpRequest request) override {
    SentRequest sent{.method = request.method,
                     .url = request.url,
                     .path = PathOf(request.url),
                     .headers = request.headers,
                     .body = request.body,
                     .timeout = request.timeout,
                     .deadline = request.context.Deadline()};
    std::optional<FakeAnswer> answer;
    Handler handler;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(sent);
      for (Scripted& s : scripted_) {
        if (!s.used && Matches(s.method, s.path, sent)) {
          s.used = true;
          answer = s.answer;
          break;
        }
      }
      if (!answer) {
        for (const Handled& h : handlers_) {
          if (Matches(h.method, h.path, sent)) {
            handler = h.handler;
            break;
          }
        }
      }
      if (!answer && !handler) answer = BuiltIn(sent);
    }
    if (!answer) answer = handler(sent);
    return MakeResponse(*answer, request);
  }

  // Every request received so far, in order.
  std::vector<SentRequest> Requests() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The requests received so far that `method` and `path` match, in order.
  std::vector<SentRequest> Requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<SentRequest> matching;
    for (const SentRequest& s : sent_) {
      if (Matches(method, path, s)) matching.push_back(s);
    }
    return matching;
  }
  // Empty when every answer given with Answer() has been used and every request found an answer;
  // otherwise an error that names the unused answers and the requests without one.
  Error Verify() const {
    std::lock_guard lock(mu_);
    std::string problems;
    for (const Scripted& s : scripted_) {
      if (!s.used) problems += "\n  unused answer for " + Route(s.method, s.path);
    }
    for (const std::string& request : unanswered_) {
      problems += "\n  no answer for " + request;
    }
    if (problems.empty()) return {};
    return Error::New("kiv::testing::FakeHttpClient:" + problems);
  }

 private:
  struct Scripted {
    std::string method, path;
    FakeAnswer answer;
    bool used = false;
  };
  struct Handled {
    std::string method, path;
    Handler handler;
  };

  // What follows the scheme and authority of `url`, without a fragment.
  static std::string PathOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start =
        url.find_first_of("/?", scheme == std::string_view::npos ? 0 : scheme + 3);
    if (start == std::string_view::npos) return "/";
    std::string path(url.substr(start, url.find('#', start) - start));
    if (path.front() == '?') path.insert(0, "/");
    return path;
  }

  static bool Matches(std::string_view method, std::string_view path, const SentRequest& sent) {
    if (!method.empty() && method != sent.method) return false;
    if (path.empty()) return true;
    std::string_view actual = sent.path;
    if (path.find('?') == std::string_view::npos) actual = actual.substr(0, actual.find('?'));
    if (actual == path) return true;
    return actual.starts_with("/1.0/") && actual.substr(4) == path;
  }

  static std::string Route(std::string_view method, std::string_view path) {
    return (method.empty() ? std::string("any method") : std::string(method)) + " " +
           (path.empty() ? std::string("any path") : std::string(path));
  }

  // The built-in answers; records a request that has none.
  std::optional<FakeAnswer> BuiltIn(const SentRequest& sent) {
    const std::string_view path = std::string_view(sent.path).substr(0, sent.path.find('?'));
    if (sent.method == "GET" && path.ends_with("/auth/time")) {
      const std::int64_t now = server_time_
                                   ? *server_time_
                                   : std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
      return FakeAnswer::Json(std::to_string(now));
    }
    if (sent.method == "POST" && path.ends_with("/auth/oauth2/token")) {
      JSON token{{"access_token", token_}, {"token_type", "Bearer"}};
      if (token_lifetime_ > 0) token["expires_in"] = token_lifetime_;
      return FakeAnswer::Json(token.dump());
    }
    const std::string request = sent.method + " " + RedactURL(sent.url);
    unanswered_.push_back(request);
    return FakeAnswer::Failed(Error::New("kiv::testing::FakeHttpClient: no answer for " + request));
  }

  mutable std::mutex mu_;
  std::vector<Scripted> scripted_;
  std::vector<Handled> handlers_;
  std::vector<SentRequest> sent_;
  std::vector<std::string> unanswered_;
  std::optional<std::int64_t> server_time_;
  std::string token_ = "fake-access-token";
  std::int64_t token_lifetime_ = 3600;
};

// Makes a FakeHttpClient the HTTP client of `client`, for its API requests and (setting
// Client::TokenRequestsThroughHTTPClient) its OAuth 2.0 token requests, and returns it.
inline std::shared_ptr<FakeHttpClient> UseFakeHttpClient(Client& client) {
  auto fake = std::make_shared<FakeHttpClient>();
  client.HTTPClient = fake;
  client.TokenRequestsThroughHTTPClient = true;
  return fake;
}

}  // namespace kiv::testing
