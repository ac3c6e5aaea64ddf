// SPDX-License-Identifier: Apache-2.0
#include "kiv/kiv.hpp"

#include "kiv/internal/async/calls.hpp"
#include "kiv/internal/auth_methods.hpp"
#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/common/request_rules.hpp"
#include "kiv/internal/endpoints.hpp"
#include "kiv/internal/signing.hpp"
#include "kiv/internal/transport/origin.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/request_head.hpp"
#include "kiv/quote.hpp"

namespace kiv {

// HTTPClient is declared before builtInHTTPClient, so it is already set when the weak pointer is
// taken from it. The weak pointer does not keep the built-in client alive once a caller has
// replaced HTTPClient.
Client::Client(const HttpClientOptions& transport)
    : HTTPClient(NewHttpClient(transport)),
      builtInHTTPClient(HTTPClient),
      timeDelta(internal::kNoTimeDelta),
      asyncCalls(std::make_unique<internal::AsyncCalls>()) {}

Client::~Client() {
  // First, while everything that the calls' callbacks may reach is still whole (a callback may
  // even start another call, which then ends at once).
  asyncCalls->Close();
}

Result<std::unique_ptr<Client>> NewClient(std::string_view endpoint, std::string_view appKey,
                                          std::string_view appSecret,
                                          std::string_view consumerKey) {
  return NewClient(endpoint, appKey, appSecret, consumerKey, HttpClientOptions{});
}

Result<std::unique_ptr<Client>> NewClient(std::string_view endpoint, std::string_view appKey,
                                          std::string_view appSecret, std::string_view consumerKey,
                                          const HttpClientOptions& transport) {
  // ConfigSources::All() lets the environment and the files fill whatever is empty here.
  return NewClientWithSettings({.Endpoint = std::string(endpoint),
                                .AppKey = std::string(appKey),
                                .AppSecret = std::string(appSecret),
                                .ConsumerKey = std::string(consumerKey),
                                .Transport = transport},
                               ConfigSources::All());
}

Result<std::unique_ptr<Client>> NewClientWithSettings(const ClientSettings& settings,
                                                      ConfigSources sources) {
  // Plain new, because the constructor is private and only a friend such as this function reaches
  // it; std::make_unique could not.
  std::unique_ptr<Client> client(new Client(settings.Transport));
  // On an error the unique_ptr destroys the half-configured client, so a caller gets either a
  // complete client or none.
  if (Error e = client->loadConfig(settings, sources)) return e;
  // Must follow loadConfig, as it is derived from the final endpoint; newRequest compares each
  // target with it.
  client->endpointAuthority = internal::ParsedAuthority(client->endpoint);
  return client;
}

Result<std::unique_ptr<Client>> NewEndpointClient(std::string_view endpoint) {
  return NewClient(endpoint, "", "", "");
}

Result<std::unique_ptr<Client>> NewEndpointClient(std::string_view endpoint,
                                                  const HttpClientOptions& transport) {
  return NewClient(endpoint, "", "", "", transport);
}

// The form that may block: authentication is allowed to wait for the clock offset or a token.
Result<HttpRequest> Client::newRequest(std::string_view method, std::string_view path,
                                       std::optional<std::string> body, bool needAuth,
                                       const Headers* extra) {
  return newRequest(method, path, std::move(body), needAuth, extra, false);
}

// Headers are laid down in layers, so the order decides who wins: the client's own, then the
// caller's extras, then authentication, then User-Agent.
Result<HttpRequest> Client::newRequest(std::string_view method, std::string_view path,
                                       std::optional<std::string> body, bool needAuth,
                                       const Headers* extra, bool noWait) {
  std::string target = internal::getTarget(endpoint, path);
  // Tells an empty body from none: a body of "" still gets a Content-Type, while request->body is
  // "" in both cases.
  const bool has_body = body.has_value();
  // Starts as a success holding a blank request, which the short path fills in place and the other
  // path replaces whole.
  Result<HttpRequest> request = HttpRequest();
  if (internal::IsToken(method) && internal::ExtendsAuthority(target, endpointAuthority)) {
    // What NewHttpRequest would accept, known without parsing the URL again.
    request->method = std::string(method);
    // Copied, not moved: authentication below still needs target.
    request->url = target;
    request->body = std::move(body).value_or("");
  } else {
    // Also taken for a bad method or URL, so that the refusal and its error text come from
    // NewHttpRequest.
    request = NewHttpRequest(method, target, std::move(body).value_or(""));
    if (!request) return request.error();
  }
  // Before authentication, which may send the time request first.
  if (Error e = checkHeaderValues()) return e;
  if (has_body) request->headers.Set("Content-Type", "application/json;charset=utf-8");
  // Sent whatever needAuth says.
  if (!AppKey.empty()) request->headers.Set("X-Kiv-Application", AppKey);
  request->headers.Set("Accept", "application/json");
  if (extra != nullptr) {
    // Two passes, so that a name given twice keeps both values: with X-Tag a and X-Tag b, deleting
    // and adding in one loop would remove a just before adding b.
    for (const auto& [name, value] : extra->entries()) request->headers.Del(name);
    for (const auto& [name, value] : extra->entries()) request->headers.Add(name, value);
  }
  if (needAuth) {
    // The body is read from the request, since the parameter was moved from above.
    if (Error e = authenticateRequest(*request, method, target, request->body, noWait)) return e;
  }
  // The limit travels with the request, so concurrent calls on one HTTP client never race on it.
  request->timeout = Timeout;
  std::string agent(kUserAgentProduct);
  if (!UserAgent.empty()) agent += " (" + UserAgent + ")";
  // Set last, so it replaces a User-Agent among the extras. With UserAgent "x" the value is the
  // product token followed by " (x)".
  request->headers.Set("User-Agent", agent);
  return request;
}

// newRequest calls this even without needAuth, so a bad consumer key also fails an unauthenticated
// request. The first bad field in the order of kCredentials is reported, UserAgent after them.
Error Client::checkHeaderValues() const {
  for (const internal::Credential& credential : internal::kCredentials) {
    if (credential.in_header && internal::BreaksHeaderLine(this->*credential.field)) {
      return internal::HeaderValueError(credential.key);
    }
  }
  if (internal::BreaksHeaderLine(UserAgent)) return internal::HeaderValueError("User-Agent");
  return {};
}

bool IsClientOwnHeader(std::string_view name) noexcept {
  return internal::IsCredentialHeader(name);
}

Error internal::ExchangeError(const HttpRequest& request, Error cause) {
  return Error::Wrap(internal::RequestPrefix(request.method, request.url), std::move(cause));
}

Error internal::NoHttpClientError(const HttpRequest& request) {
  return ExchangeError(request, Error::New("the client has no HTTP client"));
}

// Exactly one of LogResponse and LogFailure runs, then LogDuration. The duration is measured by
// the caller beforehand, so time spent in these hooks is not counted.
void internal::LogExchangeEnd(Logger& logger, const Result<HttpResponse>& outcome,
                              std::chrono::nanoseconds took) {
  if (outcome) {
    logger.LogResponse(*outcome);
  } else {
    logger.LogFailure(outcome.error());
  }
  logger.LogDuration(took);
}

Result<HttpResponse> Client::Do(HttpRequest req) {
  // HTTPClient is a public field and may have been set to null. This is checked before logging, so
  // the logger hears nothing of such a call.
  if (!HTTPClient) return internal::NoHttpClientError(req);
  // Held for the whole exchange, so that a logger replaced meanwhile still hears its end.
  const std::shared_ptr<::kiv::Logger> logger = Logger;
  if (!logger) return HTTPClient->Send(std::move(req));
  // Must come before Send, which takes req by move. The clock starts afterwards, so a slow
  // LogRequest does not lengthen the reported duration.
  logger->LogRequest(req);
  const auto start = internal::MonotonicNow();
  Result<HttpResponse> response = HTTPClient->Send(std::move(req));
  internal::LogExchangeEnd(*logger, response, internal::MonotonicNow() - start);
  return response;
}

// These stay non-pure: making one pure would turn each logger that does not override it into an
// abstract class.
void Logger::LogFailure(const Error&) {}
void Logger::LogAttempt(int, std::chrono::nanoseconds) {}
void Logger::LogDuration(std::chrono::nanoseconds) {}

}  // namespace kiv
