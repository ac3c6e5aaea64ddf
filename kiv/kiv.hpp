// SPDX-License-Identifier: Apache-2.0
// The Kiv API client: the one header a program includes.
//
//   auto client = kiv::NewEndpointClient("kiv-eu");       // credentials from env and files
//   if (!client) { /* client.error().message() */ }
//   std::vector<std::string> servers;
//   if (kiv::Error e = (*client)->Get("/vps/", &servers)) { /* e.As<kiv::APIError>() ... */ }
//
// Errors are values, never exceptions: every operation that can fail returns a kiv::Error (empty
// on success) or a kiv::Result<T>. Both are [[nodiscard]].
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kiv/base/export.hpp"
#include "kiv/client_settings.hpp"
#include "kiv/context.hpp"
#include "kiv/error.hpp"
#include "kiv/http.hpp"
#include "kiv/json.hpp"
#include "kiv/mask.hpp"
#include "kiv/raw_json.hpp"
#include "kiv/version.hpp"

namespace kiv {

// The product token at the start of every "User-Agent" header the client sends.
inline constexpr std::string_view kUserAgentProduct = "kiv-cpp/" KIV_VERSION_STRING;

// Endpoint names and their base URLs: "kiv-eu", "kiv-ca", "kiv-us" (these three also allow OAuth
// 2.0), "dulmar-eu", "dulmar-ca", "pelkon-eu" and "pelkon-ca". Filled before main() runs and never
// changed, so it may be read from any thread.
KIV_EXPORT extern const std::map<std::string, std::string, std::less<>> Endpoints;

// Observes a client's exchanges. For a synchronous call its operations run on the calling thread;
// for an asynchronous one (Client::ExchangeAsync, CallAPIAsync) on the thread that carries the
// exchange: an event-loop thread of the built-in HTTP client, or a worker thread of the client's
// for an HttpClient of your own. LogAttempt runs on the thread that starts the next attempt (the
// client's timer thread). Requests carry credentials in their headers ("Authorization",
// "X-Kiv-Signature", ...): a logger must not write them out in the clear. Thread-safety: a client
// shared by several threads calls its logger from all of them at once, so an implementation must be
// safe for that. It must not throw; a slow logger slows each call. OAuth 2.0 token requests do not
// pass through it. The hooks after the first two have empty bodies, so a logger overrides only what
// it needs. For one attempt they come in this order: LogAttempt (from the second attempt on),
// LogRequest, then LogResponse or LogFailure, then LogDuration. When the built-in HTTP client sends
// a request a second time on a new connection (see NewHttpClient), that is part of the same
// exchange: one LogRequest, one LogResponse or LogFailure, and no LogAttempt.
class KIV_EXPORT Logger {
 public:
  virtual ~Logger() = default;
  // Called with each request just before it is sent.
  virtual void LogRequest(const HttpRequest& request) = 0;
  // Called with each response once its status and headers have arrived, before its body is read
  // (for an asynchronous call, once the whole body has arrived).
  virtual void LogResponse(const HttpResponse& response) = 0;
  // Called instead of LogResponse when the exchange failed without a response: `error` is the
  // HTTP client's (error.Is(ErrConnect()), ErrNoResponse(), ErrTimeout(), a context's error...).
  // Its text names the method and the URL without user name or password.
  virtual void LogFailure(const Error& error);
  // Called under Client::Retry just before attempt number `attempt` (2, 3, ...) is built, with the
  // wait that came before it.
  virtual void LogAttempt(int attempt, std::chrono::nanoseconds waited);
  // Called after LogResponse or LogFailure: how long the exchange took from just before it was
  // sent until the response's head had arrived or the exchange had failed.
  virtual void LogDuration(std::chrono::nanoseconds took);
};

// Retries of a client's calls, set in Client::Retry (none by default: every call is one
// attempt, and its request is sent once). A call is tried again
// - whatever its method, when its exchange failed with ErrConnect(): nothing of the request
//   reached the server;
// - for GET, HEAD, PUT and DELETE, which may be repeated without harm, or for every method when
//   RetryAllMethods is set, when its answer has the status 429, 502, 503 or 504, or its exchange
//   failed with ErrNoResponse(): the request was sent and no answer came.
// Any other failure ends the call at once.
//
// Each attempt is a new request, built as the first one was: a signed request has a fresh
// timestamp and signature, an OAuth 2.0 request a token that is still valid. The Logger sees
// every attempt. Client::Timeout bounds each attempt; the call's Context bounds the whole series:
// a wait that would end after its deadline is not begun (the series ends with the last error),
// and cancelling it ends a wait at once.
//
// Between attempts the client waits: the answer's "Retry-After" (seconds, or an HTTP date) when
// it has one, else a random time between zero and InitialBackoff, doubled after each attempt up
// to MaxBackoff ("full jitter"); MaxBackoff caps either wait.
//
// Errors: after more than one attempt the error of the last one, wrapped as "after N attempts:
// ..." (error.As<kiv::APIError>() and error.Is still find it, and LastAttemptError gives it
// back); when the Context is cancelled during a wait, "after N attempt(s): context canceled"
// (ErrCanceled()). An error after a single attempt is returned unchanged. The error says what the
// series did: once an earlier attempt may have reached the server (it was answered, or failed
// with anything but ErrConnect()), a last attempt that failed with ErrConnect() makes the
// series' error ErrNoResponse() and not ErrConnect(); ErrConnect() only when no attempt may have
// arrived. Errors that come before anything is sent (encoding the body,
// authentication, the time request of a signed client) are not retried; the time request is a
// call of its own, retried under this policy with no Context of the caller's.
// A plain value; copied by each call as it starts.
struct RetryPolicy {
  // Attempts in all, the first one included (default 3). 1 or less: no retry.
  int MaxAttempts = 3;
  // Bound of the first random wait (default 500 ms); zero or negative: no wait.
  std::chrono::nanoseconds InitialBackoff = std::chrono::milliseconds(500);
  // Bound of every wait, Retry-After included (default 20 s); zero or negative: no wait.
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(20);
  // Also retries methods that may not be safe to repeat (POST, PATCH, ...) after 429, 502, 503,
  // 504 or ErrNoResponse(): their request may have been carried out already.
  bool RetryAllMethods = false;
  // Waits `delay` between two attempts under `ctx`, or returns the error that ended the wait
  // early. Empty (the default): waits on `ctx`, returning ctx.Err() at once when it is
  // cancelled. Replace it to observe the waits (a test, metrics); it runs on the calling thread.
  // Asynchronous calls never call it: their waits are timers of the client's, which the call's
  // Context ends at once when it is cancelled.
  std::function<Error(const Context& ctx, std::chrono::nanoseconds delay)> Sleep{};
};

// The last attempt's own error in the error of a call that took several attempts (see
// RetryPolicy); any other error as it is.
KIV_EXPORT Error LastAttemptError(const Error& error);

// Settings of one call (Client::Exchange) that the client's own fields do not give.
struct CallOptions {
  // Headers added to the request after the client's own ("Content-Type", "X-Kiv-Application",
  // "Accept"), replacing those of the same name, and before authentication. The headers that
  // carry credentials or the signature ("Authorization", "X-Kiv-Application", "X-Kiv-Timestamp",
  // "X-Kiv-Consumer", "X-Kiv-Signature") cannot be given; "User-Agent" comes from
  // Client::UserAgent. Like every header, they must not hold CR, LF or NUL.
  Headers headers{};
  // This call's retry policy, in place of Client::Retry. Unset: Client::Retry.
  std::optional<RetryPolicy> retry{};
};

// Whether `name` (without regard to letter case) is one of the headers that CallOptions::headers
// cannot give, those that carry credentials or the signature: Client::Exchange refuses a call
// that gives one. For a program that checks its user's headers before it makes a client.
KIV_EXPORT bool IsClientOwnHeader(std::string_view name) noexcept;

// The answer to a call as the exchange left it: the last attempt's response, whatever its status,
// with its body still to be read (UnmarshalResponse reads and decodes it), and how many attempts
// the call took.
struct CallResponse {
  HttpResponse response;  // the last attempt's, its body unread
  int attempts = 1;       // 1 without retries
};

namespace detail {
// Decodes a success answer's body into the caller's destination.
using AnswerDecoder = std::function<Error(std::string_view body)>;
// Reads and closes the body of `response`; decodes a success answer with `decode` (when given
// and the body is not empty) and turns any other status into an APIError.
KIV_EXPORT Error UnmarshalResponse(HttpResponse& response, const AnswerDecoder& decode);
// UnmarshalResponse of a call's answer; after more than one attempt its error reads "after N
// attempts: ...".
KIV_EXPORT Error UnmarshalCall(CallResponse& answer, const AnswerDecoder& decode);
}  // namespace detail

// The outcome of an asynchronous call whose answer is decoded into T: the value or the error.
template <class T>
struct AsyncOutcome {
  // Result<T>: the decoded answer, or the call's error.
  using type = Result<T>;
};
// The outcome of an asynchronous call whose answer is not decoded: the error, empty on success.
template <>
struct AsyncOutcome<void> {
  // Error: empty when the call succeeded.
  using type = Error;
};
// What an asynchronous call (Client::CallAPIAsync) hands over: Result<T>, or Error for void.
template <class T>
using AsyncResult = typename AsyncOutcome<T>::type;

namespace detail {
// The outcome of a call whose answer is decoded into a new T (void: read, not decoded).
template <class T>
AsyncResult<T> DecodeCall(Result<CallResponse>& answer) {
  if (!answer) return answer.error();
  if constexpr (std::is_void_v<T>) {
    return UnmarshalCall(*answer, {});
  } else {
    static_assert(std::is_default_constructible_v<T>,
                  "the answer of an asynchronous call is decoded into a default-constructed T");
    T value{};
    if (Error e = UnmarshalCall(
            *answer, [&value](std::string_view body) { return DecodeJSON(body, value); })) {
      return e;
    }
    return AsyncResult<T>(std::move(value));
  }
}
}  // namespace detail

namespace internal {
class TokenSource;
struct AuthAccess;
struct AsyncAccess;
class AsyncCalls;
}  // namespace internal

class Client;
// Creates a client for `endpoint` (a name from Endpoints, a base URL, or empty for the
// configured default). Credentials left empty are taken from the environment (KIV_*) and the
// configuration files (/etc/kiv.conf, ~/.kiv.conf, ./kiv.conf); exactly one way of
// authenticating must result. Nothing is sent over the network yet.
// kiv::ResolveConfiguration (kiv/resolution.hpp) resolves the same way and reports the source
// of each value.
// Errors: "endpoint name cannot have a tailing slash"; "cannot load configuration: ..." (a file
// that exists but cannot be read or parsed; its path and line are in
// error.As<kiv::inifile::LoadError>(), from <inifile/load_error.hpp>); "missing authentication
// information, ..."; "can't use multiple authentication methods: ..."; "invalid oauth2 config,
// ..."; "invalid authentication config, ..."; "unknown endpoint '...', ..."; "oauth2 authentication
// is not compatible with endpoint ..."; "access_token holds a CR, LF or NUL byte, which a header
// value cannot carry" (likewise application_key, consumer_key). No client is returned then.
// Thread-safety: reads the process environment, so no other thread may change the environment
// (setenv) meanwhile; clients may otherwise be made from several threads at once.
KIV_EXPORT Result<std::unique_ptr<Client>> NewClient(std::string_view endpoint,
                                                     std::string_view appKey,
                                                     std::string_view appSecret,
                                                     std::string_view consumerKey);
// NewClient with empty application key, application secret and consumer key.
KIV_EXPORT Result<std::unique_ptr<Client>> NewEndpointClient(std::string_view endpoint);
// NewClient and NewEndpointClient whose HTTP client (Client::HTTPClient) and OAuth 2.0 token
// requests are made with `transport`: its proxy, no_proxy, ca_file, ca_dir and connect_timeout
// take the place of the environment's settings for both. Token requests still follow no redirect
// to another origin and keep their own bound of 30 seconds; Client::Timeout still bounds each
// API exchange. Replacing HTTPClient later leaves the token requests' transport as it was made.
KIV_EXPORT Result<std::unique_ptr<Client>> NewClient(std::string_view endpoint,
                                                     std::string_view appKey,
                                                     std::string_view appSecret,
                                                     std::string_view consumerKey,
                                                     const HttpClientOptions& transport);
// NewClient with `transport` and empty application key, application secret and consumer key.
KIV_EXPORT Result<std::unique_ptr<Client>> NewEndpointClient(std::string_view endpoint,
                                                             const HttpClientOptions& transport);

// Creates a client of `settings`, completed from the surroundings that `sources` names and from
// nothing else: with ConfigSources::None(), of the settings alone, whatever the environment holds
// and whichever configuration files exist, so that tests and services that carry their own
// configuration are not disturbed by a KIV_ variable or a ./kiv.conf. A value comes from the
// first source that has it: the settings (when not empty), then the KIV_ variables (with
// Environment), then the files (with Files), then the default ("kiv-eu" for the endpoint name).
// The checks are NewClient's, in its order and with its errors, and so is the result: the same
// settings and sources that NewClient reads make the same client. Nothing is sent yet.
// Thread-safety: as NewClient; with Environment and Files off, no KIV_ variable is read (the
// transport's own variables still are, see ClientSettings::Transport).
KIV_EXPORT Result<std::unique_ptr<Client>> NewClientWithSettings(const ClientSettings& settings,
                                                                 ConfigSources sources);

// An API client. One client may serve many threads at once: the calls are safe to run
// concurrently, the clock offset is measured once, and OAuth 2.0 tokens are fetched by one thread
// while the others wait. Its public fields may be changed between calls (not while calls run);
// each request reads them as they are when it is built. It owns its HTTP client (shared), its
// token source and its clock offset; destroying it while synchronous calls run is an error
// (asynchronous calls in flight are ended, see ExchangeAsync).
class Client {
 public:
  // Credentials. Exactly one way of authenticating is in use: the application key with its
  // secret and consumer key (signed requests), the OAuth 2.0 client id and secret, or the fixed
  // access token. AccessToken, AppKey and ConsumerKey travel in headers: a request fails before
  // it is sent when one of them holds CR, LF or NUL.
  std::string AccessToken;
  std::string AppKey;        // the application key; also sent in "X-Kiv-Application"
  std::string AppSecret;     // the application secret, which signs and is never sent
  std::string ConsumerKey;   // the consumer key of signed requests
  std::string ClientID;      // the OAuth 2.0 client id
  std::string ClientSecret;  // the OAuth 2.0 client secret

  // The HTTP client through which every API request is sent. Never null; by default
  // NewHttpClient() made with the client. Replace it with your own implementation of HttpClient
  // (for a test double, a custom transport) between calls. OAuth 2.0 token requests do not use it
  // unless TokenRequestsThroughHTTPClient is set.
  std::shared_ptr<HttpClient> HTTPClient;
  // Whether OAuth 2.0 token requests go through HTTPClient too, once you have replaced it, so that
  // a test double or a transport of your own sees every request of the client (default: false;
  // they go through an HTTP client of their own, made with the client's options). Either way they
  // skip the Logger and Timeout, 1 MiB of a token answer is read at most, and one token fetch ends
  // within 30 seconds (each request's `timeout`). A token request carries the client secret, in
  // its Authorization header or its form body, so it never follows a redirect to another origin
  // (scheme, host or port): while HTTPClient is still the one made with the client, the token
  // requests keep their own client; a client of NewHttpClient() put in its place sends them
  // refusing such redirects, whatever its follow_cross_origin_redirects. An HttpClient of your own
  // must do the same for them (see HttpClient).
  bool TokenRequestsThroughHTTPClient = false;
  // Optional observer of requests and responses (default: none).
  std::shared_ptr<::kiv::Logger> Logger;
  // Limit of each exchange, from connecting to the end of the answer's body (default 180 s). It
  // is copied into each request as it is built. Zero or negative: no limit.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(180);
  // Optional text added to the "User-Agent" header, in parentheses, after kUserAgentProduct;
  // like the credentials, it must not hold CR, LF or NUL.
  std::string UserAgent;
  // Retries of failed calls (see RetryPolicy). Default: none, every call is made once.
  std::optional<RetryPolicy> Retry;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  KIV_EXPORT ~Client();

  // Makes one API call: `method` on the base URL followed by `path` (for instance "/vps/"; a path
  // that begins with "/v1/" or "/v2/" replaces the base URL's "/1.0"). `reqBody` is nullptr (no
  // body), a pointer to a value, or a value, written as JSON. `resType` is nullptr (the answer
  // is not decoded) or a pointer to the destination of the answer: a type the JSON library can
  // convert to (std::vector<std::string>, your struct with NLOHMANN_DEFINE_TYPE_*), an integer,
  // kiv::JSON for any answer (see kiv/json.hpp), or kiv::RawJSON for its text as received
  // (kiv/raw_json.hpp; also a body sent as it stands). `needAuth` adds the credentials.
  // What `ctx` bounds: its cancellation and deadline stop the exchange at once (connecting,
  // sending, the answer's headers and body) and, under Retry, the waits between attempts. They
  // do not reach the authentication that runs before, outside `ctx`:
  // - the first signed request of a client measures the clock offset (GET /auth/time), bounded by
  //   Timeout alone; first calls that run at the same time may each ask, and after a failure the
  //   next signed call asks again;
  // - an OAuth 2.0 client's token fetch is bounded by 30 s (both ways of sending the client
  //   credentials together). Fetches are serialised by the token source's lock: a call that
  //   waits for it waits for the fetch in progress, then takes the new token or, when that fetch
  //   failed, fetches again in its turn (against a stalled token endpoint the n-th of such calls
  //   returns after about n times 30 s, whatever its deadline). A token is reused until 10 s
  //   before it expires.
  // A call whose context ended during that work fails with the context's error before anything
  // of its request is sent.
  // Errors: an error answer of the API (status outside 200-299) as an error holding an APIError
  // (error.As<kiv::APIError>()); the HTTP layer's errors (connection, TLS, ErrTimeout(),
  // ErrCanceled(), ErrDeadlineExceeded(), found with error.Is); "failed to retrieve OAuth2 Access
  // Token: ..." (also for an access token that holds CR, LF or NUL); the failure of the time
  // request; the JSON encoder's or decoder's message; "User-Agent holds a CR, LF or NUL byte,
  // which a header value cannot carry" (likewise access_token, application_key, consumer_key),
  // before anything is sent. After a failed decoding the destination may be partly filled.
  // Thread-safety: safe to call from several threads at once with different destinations.
  template <class Body = std::nullptr_t, class Destination = std::nullptr_t>
  Error CallAPIWithContext(const Context& ctx, std::string_view method, std::string_view path,
                           const Body& reqBody, Destination resType, bool needAuth);
  // CallAPIWithContext with a context that is never cancelled (Timeout still applies).
  template <class Body = std::nullptr_t, class Destination = std::nullptr_t>
  Error CallAPI(std::string_view method, std::string_view path, const Body& reqBody,
                Destination resType, bool needAuth) {
    return CallAPIWithContext(Context::Background(), method, path, reqBody, resType, needAuth);
  }
  // An authenticated GET without a body: CallAPI("GET", url, nullptr, resType, true).
  template <class Destination = std::nullptr_t>
  Error Get(std::string_view url, Destination resType) {
    return CallAPI("GET", url, nullptr, resType, true);
  }
  // An unauthenticated GET without a body: no credentials are sent, but "X-Kiv-Application" is
  // when AppKey is set.
  template <class Destination = std::nullptr_t>
  Error GetUnAuth(std::string_view url, Destination resType) {
    return CallAPI("GET", url, nullptr, resType, false);
  }

  // Named forms of the authenticated calls, for readers who would rather not count CallAPI's
  // arguments: Post(path, body, &answer) is CallAPI("POST", path, body, &answer, true). `resType`
  // may be left out when the answer is not wanted (its body is still read); `reqBody` is as for
  // CallAPI. The ...WithContext forms take the caller's context, as CallAPIWithContext does.
  // Errors, retries and thread-safety: as CallAPIWithContext.
  template <class Destination = std::nullptr_t>
  Error GetWithContext(const Context& ctx, std::string_view url, Destination resType = nullptr) {
    return CallAPIWithContext(ctx, "GET", url, nullptr, resType, true);
  }
  // An authenticated POST of `reqBody`; see GetWithContext.
  template <class Body, class Destination = std::nullptr_t>
  Error Post(std::string_view url, const Body& reqBody, Destination resType = nullptr) {
    return CallAPI("POST", url, reqBody, resType, true);
  }
  // Post under the caller's context.
  template <class Body, class Destination = std::nullptr_t>
  Error PostWithContext(const Context& ctx, std::string_view url, const Body& reqBody,
                        Destination resType = nullptr) {
    return CallAPIWithContext(ctx, "POST", url, reqBody, resType, true);
  }
  // An authenticated PUT of `reqBody`; see GetWithContext.
  template <class Body, class Destination = std::nullptr_t>
  Error Put(std::string_view url, const Body& reqBody, Destination resType = nullptr) {
    return CallAPI("PUT", url, reqBody, resType, true);
  }
  // Put under the caller's context.
  template <class Body, class Destination = std::nullptr_t>
  Error PutWithContext(const Context& ctx, std::string_view url, const Body& reqBody,
                       Destination resType = nullptr) {
    return CallAPIWithContext(ctx, "PUT", url, reqBody, resType, true);
  }
  // An authenticated DELETE without a body; see GetWithContext.
  template <class Destination = std::nullptr_t>
  Error Delete(std::string_view url, Destination resType = nullptr) {
    return CallAPI("DELETE", url, nullptr, resType, true);
  }
  // Delete under the caller's context.
  template <class Destination = std::nullptr_t>
  Error DeleteWithContext(const Context& ctx, std::string_view url, Destination resType = nullptr) {
    return CallAPIWithContext(ctx, "DELETE", url, nullptr, resType, true);
  }

  // Builds the request of one call: JSON body, target URL, headers ("Content-Type" with a body,
  // "X-Kiv-Application", "Accept"), authentication, time limit and "User-Agent". Nothing is sent,
  // except for the one time request of a signed client.
  // Errors: the JSON encoder's, the HTTP layer's for a refused method or URL, and those of
  // authentication (see CallAPIWithContext).
  template <class Body = std::nullptr_t>
  Result<HttpRequest> NewRequest(std::string_view method, std::string_view path,
                                 const Body& reqBody, bool needAuth);
  // Sends a request through HTTPClient, with the Logger's hooks, and returns the response of any
  // status; its body is still to be read (UnmarshalResponse does). Errors: the HTTP client's.
  KIV_EXPORT Result<HttpResponse> Do(HttpRequest req);
  // The road of every call up to its answer: builds the request as NewRequest does (with
  // `options.headers`), sends it with Do under `ctx`, and repeats both as the retry policy says
  // (`options.retry`, else Retry; one attempt when neither is set). Returns the last attempt's
  // response undecoded, for a caller that needs its status and headers (a paginator, a command
  // that shows the answer's head): CallAPIWithContext is Exchange, then UnmarshalCall. `body` is
  // the request's JSON text, sent as it is (none: no body). What `ctx` bounds, and what the
  // errors are, is as for CallAPIWithContext; an error answer of the API is a response here, not
  // an error. Also "header ... is the client's own and cannot be given" for a credential header in
  // `options.headers`, before anything is sent. Thread-safety: as CallAPIWithContext.
  KIV_EXPORT Result<CallResponse> Exchange(const Context& ctx, std::string_view method,
                                           std::string_view path, std::optional<std::string> body,
                                           bool needAuth, const CallOptions& options = {});
  // Starts the call that Exchange makes and returns at once; `done` receives, later, what
  // Exchange would return, with the last response's body already read whole (a StringBody, within
  // the HTTP client's limits) so that its status, headers and body may be looked at on any
  // thread. The same road as Exchange: the request is built and authenticated as for a
  // synchronous call, `ctx` bounds the exchange and the waits between attempts, the retry policy
  // and its errors are Exchange's, and Timeout bounds each attempt from its start.
  //
  // Threads. No thread of the caller's and no event-loop thread waits for the authentication:
  // when a request cannot be signed or given its token at once (the clock offset is not measured
  // yet, the OAuth 2.0 token is not fresh, or another call holds the token source's lock), that
  // attempt's request is built on a worker thread of the client's, which measures the clock
  // offset or takes the token source's one lock, exactly as a synchronous call does (first calls
  // that run at the same time may each ask /auth/time; calls waiting for a token fetch in progress
  // take the new token, or fetch again in turn when it failed). The exchange runs on an event loop
  // of the built-in HTTP client or, for an HttpClient of your own (whose Send blocks), on a small
  // pool of worker threads (four) that the client starts with its first asynchronous call, with
  // the answer's body read whole there; calls beyond them wait for a worker, their deadline
  // running, and cancelling one of them ends it at once. The waits between attempts are timers on
  // one thread of the client's: no thread sleeps for a call, RetryPolicy::Sleep is not called, and
  // cancelling `ctx` ends a wait at once. The Logger's operations run on the thread that carries
  // the exchange and LogAttempt on the one that starts the next attempt (see Logger); LogResponse
  // comes once the whole answer has arrived.
  //
  // `done` runs exactly once, on the thread that ends the call: the carrying thread, the timer
  // thread, or the calling thread itself, before ExchangeAsync returns, for an error found before
  // anything is sent (a header of `options` that is the client's own, an unusable URL or header
  // value, or an authentication failure found without waiting). It should return soon, as it holds
  // up the calls that its thread carries; an exception that escapes it is caught and dropped.
  //
  // Destruction. A client destroyed while asynchronous calls are in flight ends each with the
  // error "the client was destroyed before the call ended" (its cause ErrCanceled(), so that
  // error.Is(kiv::ErrCanceled()) holds): their callbacks run, on the destroying thread or on the
  // thread that was finishing them, before ~Client returns, and none runs afterwards. ~Client
  // cancels their exchanges and joins its threads; a worker that is measuring the clock offset or
  // fetching a token delays it by that request's own bound (Timeout, or 30 s for a token). Do not
  // destroy the client from inside one of its own callbacks: this does not deadlock (the other
  // calls end as above and the current thread is left to end by itself once the callback
  // returns), but the callback must then touch nothing of the client, and the HTTP client goes
  // away with the thread that carries the call.
  // Thread-safety: as Exchange; the public fields are read as a synchronous call reads them, so
  // leave them unchanged while asynchronous calls are in flight.
  KIV_EXPORT void ExchangeAsync(const Context& ctx, std::string_view method, std::string_view path,
                                std::optional<std::string> body, bool needAuth,
                                std::function<void(Result<CallResponse>)> done,
                                const CallOptions& options = {});
  // CallAPIWithContext, asynchronously: starts the call and returns at once; `done` receives the
  // answer decoded into a new T (a type CallAPI decodes into: kiv::JSON, kiv::RawJSON, an
  // integer, std::vector<std::string>, a struct of yours; default-constructible), or for T = void
  // the call's Error, empty on success, the answer read but not decoded. `reqBody` is as for
  // CallAPI and is encoded on the calling thread: an encoding error reaches `done` there, before
  // CallAPIAsync returns. Decoding runs on the thread that ends the call. Threads, retries,
  // errors and destruction: as ExchangeAsync.
  template <class T = void, class Body = std::nullptr_t>
  void CallAPIAsync(const Context& ctx, std::string_view method, std::string_view path,
                    const Body& reqBody, bool needAuth, std::function<void(AsyncResult<T>)> done);
  // CallAPIAsync with a future in place of the callback: the future is ready once the call has
  // ended (a client destroyed meanwhile makes it ready with the error of ExchangeAsync).
  template <class T = void, class Body = std::nullptr_t>
  std::future<AsyncResult<T>> CallAPIAsync(const Context& ctx, std::string_view method,
                                           std::string_view path, const Body& reqBody,
                                           bool needAuth);
  // An authenticated asynchronous GET without a body, as Get: CallAPIAsync<T>(Background, "GET",
  // path, nullptr, true).
  template <class T = void>
  std::future<AsyncResult<T>> GetAsync(std::string_view path) {
    return CallAPIAsync<T>(Context::Background(), "GET", path, nullptr, true);
  }
  // An authenticated asynchronous POST of `reqBody`, as Post.
  template <class T = void, class Body = std::nullptr_t>
  std::future<AsyncResult<T>> PostAsync(std::string_view path, const Body& reqBody) {
    return CallAPIAsync<T>(Context::Background(), "POST", path, reqBody, true);
  }
  // An authenticated asynchronous PUT of `reqBody`, as Put.
  template <class T = void, class Body = std::nullptr_t>
  std::future<AsyncResult<T>> PutAsync(std::string_view path, const Body& reqBody) {
    return CallAPIAsync<T>(Context::Background(), "PUT", path, reqBody, true);
  }
  // An authenticated asynchronous DELETE without a body, as Delete.
  template <class T = void>
  std::future<AsyncResult<T>> DeleteAsync(std::string_view path) {
    return CallAPIAsync<T>(Context::Background(), "DELETE", path, nullptr, true);
  }

  // Reads and closes the body of `response` and decodes it into `resType` (see CallAPI): a
  // success with an empty body, or without destination, decodes nothing; any other status gives
  // an APIError whose QueryID is the response header "X-Kiv-QueryID".
  template <class Destination = std::nullptr_t>
  Error UnmarshalResponse(HttpResponse& response, Destination resType);
  // The same for the answer of Exchange; after more than one attempt its error reads "after N
  // attempts: ...", as CallAPIWithContext's does.
  template <class Destination = std::nullptr_t>
  Error UnmarshalResponse(CallResponse& answer, Destination resType);

  // The offset of the local clock from the API server's clock (local minus server), measured
  // once per client with GET /auth/time and kept. Errors: those of the time request; nothing is
  // kept then, and the next call asks again.
  KIV_EXPORT Result<std::chrono::nanoseconds> TimeDelta();

 private:
  friend Result<std::unique_ptr<Client>> NewClientWithSettings(const ClientSettings&,
                                                               ConfigSources);
  friend struct ClientAccess;  // for the library's own tests
  friend struct internal::AuthAccess;
  friend struct internal::AsyncAccess;
  explicit Client(const HttpClientOptions& transport);

  // Exported like the public members, as the template NewRequest calls it from the caller's code;
  // the other private members stay out of libkiv.so's ABI. `extra` are CallOptions::headers,
  // which Exchange has checked.
  KIV_EXPORT Result<HttpRequest> newRequest(std::string_view method, std::string_view path,
                                            std::optional<std::string> body, bool needAuth,
                                            const Headers* extra = nullptr);
  // The same; with `noWait`, authentication that would wait (see internal::Signable) fails with
  // internal::ErrWouldBlock() instead.
  Result<HttpRequest> newRequest(std::string_view method, std::string_view path,
                                 std::optional<std::string> body, bool needAuth,
                                 const Headers* extra, bool noWait);
  Error authenticateRequest(HttpRequest& request, std::string_view method, std::string_view target,
                            std::string_view body, bool noWait);
  Result<std::chrono::nanoseconds> getTimeDelta();
  Result<std::int64_t> getTime();
  Error loadConfig(const ClientSettings& settings, ConfigSources sources);
  // Refuses the fields that travel in header values (the consumer key is signed too) when one
  // holds CR, LF or NUL; the error names the field, never its value.
  Error checkHeaderValues() const;

  std::string endpoint;
  // The scheme and authority of `endpoint` once it parsed: targets that merely extend it need no
  // parse of their own.
  std::string endpointAuthority;
  std::shared_ptr<internal::TokenSource> oauth2TokenSource;
  // The HTTPClient the client was made with, known by identity only (it may have been replaced).
  std::weak_ptr<HttpClient> builtInHTTPClient;
  // The clock offset in nanoseconds, or kNoTimeDelta while it is unknown.
  std::atomic<std::int64_t> timeDelta;
  // The asynchronous calls in flight, and the threads that carry them (none before the first).
  std::unique_ptr<internal::AsyncCalls> asyncCalls;
};

namespace detail {

template <class Body>
Result<std::optional<std::string>> EncodeBody(const Body& body) {
  if constexpr (std::is_null_pointer_v<Body>) {
    return std::optional<std::string>();
  } else if constexpr (std::is_same_v<Body, RawJSON>) {
    // Sent as it stands, once it is known to be JSON.
    if (Error e = CheckJSONText(body.text)) return e;
    return std::optional<std::string>(body.text);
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

template <class Destination>
Error Client::UnmarshalResponse(CallResponse& answer, Destination resType) {
  return detail::UnmarshalCall(answer, detail::MakeDecoder(resType));
}

template <class T, class Body>
void Client::CallAPIAsync(const Context& ctx, std::string_view method, std::string_view path,
                          const Body& reqBody, bool needAuth,
                          std::function<void(AsyncResult<T>)> done) {
  Result<std::optional<std::string>> body = detail::EncodeBody(reqBody);
  if (!body) {
    AsyncResult<T> failed = body.error();
    // As ExchangeAsync treats the callbacks it runs.
    try {
      done(std::move(failed));
    } catch (...) {
    }
    return;
  }
  ExchangeAsync(ctx, method, path, std::move(*body), needAuth,
                [done = std::move(done)](Result<CallResponse> answer) {
                  done(detail::DecodeCall<T>(answer));
                });
}

template <class T, class Body>
std::future<AsyncResult<T>> Client::CallAPIAsync(const Context& ctx, std::string_view method,
                                                 std::string_view path, const Body& reqBody,
                                                 bool needAuth) {
  auto promise = std::make_shared<std::promise<AsyncResult<T>>>();
  std::future<AsyncResult<T>> future = promise->get_future();
  CallAPIAsync<T>(ctx, method, path, reqBody, needAuth,
                  std::function<void(AsyncResult<T>)>([promise](AsyncResult<T> outcome) {
                    promise->set_value(std::move(outcome));
                  }));
  return future;
}

template <class Body, class Destination>
Error Client::CallAPIWithContext(const Context& ctx, std::string_view method, std::string_view path,
                                 const Body& reqBody, Destination resType, bool needAuth) {
  Result<std::optional<std::string>> body = detail::EncodeBody(reqBody);
  if (!body) return body.error();
  Result<CallResponse> answer = Exchange(ctx, method, path, std::move(*body), needAuth);
  if (!answer) return answer.error();
  return UnmarshalResponse(*answer, resType);
}

}  // namespace kiv
