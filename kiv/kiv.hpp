// The Kiv API client.
//
//   auto client = kiv::NewEndpointClient("kiv-eu");       // credentials from env and files
//   if (!client) { /* client.error().message() */ }
//   std::vector<std::string> servers;
//   if (kiv::Error e = (*client)->Get("/vps/", &servers)) { /* e.As<kiv::APIError>() ... */ }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kiv/context.hpp"
#include "kiv/error.hpp"
#include "kiv/http.hpp"
#include "kiv/json.hpp"
#include "kiv/response.hpp"

namespace kiv {

// The product token at the start of every "User-Agent" header the client sends.
inline constexpr std::string_view kUserAgentProduct = "kiv-cpp/0.1.0";

// Endpoint names and their base URLs.
extern const std::map<std::string, std::string, std::less<>> Endpoints;

// Observes a client's exchanges; both operations run on the calling thread, synchronously.
// Requests carry credentials in their headers: a logger must not write them out in the clear.
class Logger {
 public:
  virtual ~Logger() = default;
  // Called with each request just before it is sent.
  virtual void LogRequest(const HttpRequest& request) = 0;
  // Called with each response once its status and headers have arrived, before its body is read.
  virtual void LogResponse(const HttpResponse& response) = 0;
};

namespace detail {
class TokenSource;
Error checkEndpointName(std::string_view name);
std::string getTarget(std::string_view endpoint, std::string_view path);
}  // namespace detail

class Client;
// Creates a client for `endpoint` (a name from Endpoints, a base URL, or empty for the
// configured default). Credentials left empty are taken from the environment and the
// configuration files.
Result<std::unique_ptr<Client>> NewClient(std::string_view endpoint, std::string_view appKey,
                                          std::string_view appSecret, std::string_view consumerKey);
// NewClient with empty application key, application secret and consumer key.
Result<std::unique_ptr<Client>> NewEndpointClient(std::string_view endpoint);

// An API client. One client may serve many threads at once. Its public fields may be changed
// between calls (not while calls run); each request reads them as they are when it is built.
class Client {
 public:
  // Credentials. Exactly one way of authenticating is in use: the application key with its
  // secret and consumer key (signed requests), the OAuth 2.0 client id and secret, or the fixed
  // access token.
  std::string AccessToken;
  std::string AppKey;
  std::string AppSecret;
  std::string ConsumerKey;
  std::string ClientID;
  std::string ClientSecret;

  // The HTTP client through which every API request is sent. Never null.
  std::shared_ptr<HttpClient> HTTPClient;
  // Optional observer of requests and responses.
  std::shared_ptr<::kiv::Logger> Logger;
  // Limit of each exchange, from connecting to the end of the answer's body. Zero or negative:
  // no limit.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(180);
  // Optional text added to the "User-Agent" header, in parentheses.
  std::string UserAgent;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Makes one API call: `method` on the base URL followed by `path`. `reqBody` is nullptr (no
  // body), a pointer to a value, or a value, written as JSON. `resType` is nullptr (the answer
  // is not decoded) or a pointer to the destination of the answer. Error answers of the API
  // come back as an error holding an APIError.
  template <class Body = std::nullptr_t, class Destination = std::nullptr_t>
  Error CallAPIWithContext(const Context& ctx, std::string_view method, std::string_view path,
                           const Body& reqBody, Destination resType, bool needAuth);
  // CallAPIWithContext with a context that is never cancelled.
  template <class Body = std::nullptr_t, class Destination = std::nullptr_t>
  Error CallAPI(std::string_view method, std::string_view path, const Body& reqBody,
                Destination resType, bool needAuth) {
    return CallAPIWithContext(Context::Background(), method, path, reqBody, resType, needAuth);
  }
  // An authenticated GET without a body.
  template <class Destination = std::nullptr_t>
  Error Get(std::string_view url, Destination resType) {
    return CallAPI("GET", url, nullptr, resType, true);
  }
  // An unauthenticated GET without a body.
  template <class Destination = std::nullptr_t>
  Error GetUnAuth(std::string_view url, Destination resType) {
    return CallAPI("GET", url, nullptr, resType, false);
  }

  // Builds the request of one call: JSON body, target URL, headers, authentication, time limit
  // and user agent.
  template <class Body = std::nullptr_t>
  Result<HttpRequest> NewRequest(std::string_view method, std::string_view path,
                                 const Body& reqBody, bool needAuth);
  // Sends a request through HTTPClient, with the Logger's hooks.
  Result<HttpResponse> Do(HttpRequest req);
  // Reads and closes the body of `response` and decodes it into `resType` (see CallAPI).
  template <class Destination = std::nullptr_t>
  Error UnmarshalResponse(HttpResponse& response, Destination resType);

  // The offset of the local clock from the API server's clock, measured once per client.
  Result<std::chrono::nanoseconds> TimeDelta();

 private:
  friend Result<std::unique_ptr<Client>> NewClient(std::string_view, std::string_view,
                                                   std::string_view, std::string_view);
  friend struct ClientAccess;  // for the library's own tests
  Client();

  Result<HttpRequest> newRequest(std::string_view method, std::string_view path,
                                 std::optional<std::string> body, bool needAuth);
  Error authenticateRequest(HttpRequest& request, std::string_view method, std::string_view target,
                            std::string_view body);
  Error signRequest(HttpRequest& request, std::string_view method, std::string_view target,
                    std::string_view body);
  Result<std::chrono::nanoseconds> getTimeDelta();
  Result<std::int64_t> getTime();
  Error loadConfig(std::string_view endpointName);
  Error resolveEndpoint(std::string_view name);

  std::string endpoint;
  std::shared_ptr<detail::TokenSource> oauth2TokenSource;
  // The clock offset in nanoseconds, or kNoTimeDelta while it is unknown.
  std::atomic<std::int64_t> timeDelta;
};

namespace detail {

template <class Body>
Result<std::optional<std::string>> EncodeBody(const Body& body) {
  if constexpr (std::is_null_pointer_v<Body>) {
    return std::optional<std::string>();
  } else if constexpr (std::is_pointer_v<Body> &&
                       !std::is_same_v<std::decay_t<Body>, const char*>) {
    if (body == nullptr) return std::optional<std::string>();
    return EncodeBody(*body);
  } else {
    Result<std::string> encoded = EncodeJSON(body);
    if (!encoded) return encoded.error();
    return std::optional<std::string>(std::move(*encoded));
  }
}

template <class Destination>
AnswerDecoder MakeDecoder(Destination destination) {
  if constexpr (std::is_null_pointer_v<Destination>) {
    return {};
  } else {
    static_assert(
        std::is_pointer_v<Destination> && !std::is_const_v<std::remove_pointer_t<Destination>>,
        "the destination of an answer is nullptr or a pointer to a modifiable value");
    if (destination == nullptr) return {};
    return [destination](std::string_view body) { return DecodeJSON(body, *destination); };
  }
}

}  // namespace detail

template <class Body>
Result<HttpRequest> Client::NewRequest(std::string_view method, std::string_view path,
                                       const Body& reqBody, bool needAuth) {
  Result<std::optional<std::string>> body = detail::EncodeBody(reqBody);
  if (!body) return body.error();
  return newRequest(method, path, std::move(*body), needAuth);
}

template <class Destination>
Error Client::UnmarshalResponse(HttpResponse& response, Destination resType) {
  return detail::UnmarshalResponse(response, detail::MakeDecoder(resType));
}

template <class Body, class Destination>
Error Client::CallAPIWithContext(const Context& ctx, std::string_view method, std::string_view path,
                                 const Body& reqBody, Destination resType, bool needAuth) {
  Result<HttpRequest> request = NewRequest(method, path, reqBody, needAuth);
  if (!request) return request.error();
  request->context = ctx;
  Result<HttpResponse> response = Do(std::move(*request));
  if (!response) return response.error();
  return UnmarshalResponse(*response, resType);
}

}  // namespace kiv
