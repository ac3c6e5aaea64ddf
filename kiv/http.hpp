// SPDX-License-Identifier: Apache-2.0
// The HTTP layer under the API client: requests, responses and the replaceable HTTP client.
//
// To send the client's requests another way (a test double, a transport of your own), implement
// HttpClient and set Client::HTTPClient:
//
//   class Recorder : public kiv::HttpClient {
//    public:
//     kiv::Result<kiv::HttpResponse> Send(kiv::HttpRequest request) override {
//       kiv::HttpResponse r;
//       r.status_code = 200;
//       r.status = "200 OK";
//       r.body = std::make_unique<kiv::StringBody>(R"(["a"])");
//       return r;
//     }
//   };
//   client->HTTPClient = std::make_shared<Recorder>();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/ascii.hpp"  // EqualFoldASCII
#include "kiv/base/export.hpp"
#include "kiv/context.hpp"
#include "kiv/error.hpp"

namespace kiv {

// A header set whose names match without regard to letter case (ASCII, locale independent).
// Keeps the order in which headers were added and the spelling of their names. A plain value:
// reading from several threads is safe, changing it while another thread reads is not.
class KIV_EXPORT Headers {
 public:
  // A header's name, as added, and its value.
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` with this one.
  void Set(std::string_view name, std::string_view value);
  // Adds a value, keeping the present ones.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);
  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  // Whether `name` has a value, an empty one included.
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  // Every header, in the order added.
  const std::vector<Entry>& entries() const { return entries_; }
  // Whether there is no header.
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// The cause of an exchange that ran over its time limit; test with
// `error.Is(kiv::ErrTimeout())`.
KIV_EXPORT const Error& ErrTimeout();
// "Not sent": the cause of an exchange of which nothing reached the server. The host or the
// proxy could not be resolved, the connection was refused or not made within
// HttpClientOptions::connect_timeout, the proxy did not open the tunnel, the TLS handshake broke
// off, or the connection failed before the first byte of the request was written. (A certificate
// that fails verification is neither this nor ErrNoResponse(): another attempt would not mend
// it.) Client::Retry repeats such a call whatever its method. Test with
// `error.Is(kiv::ErrConnect())`; the error's text is the transport's own.
KIV_EXPORT const Error& ErrConnect();
// "Sent, no answer": the cause of an exchange whose request was written, in part or whole, and
// whose connection then ended before an answer began, not even its status line having arrived
// whole, or of a call of which an earlier hop (a redirect) was answered. The server may or may
// not have carried the request out. The built-in client sends such a request again by itself,
// once, only when it may be repeated (see NewHttpClient); Client::Retry repeats it only for GET,
// HEAD, PUT and DELETE, or with RetryAllMethods. Test with
// `error.Is(kiv::ErrNoResponse())`; the error's text is the transport's own. An HttpClient of your
// own may wrap these two errors as the cause of its failures so that Client::Retry retries them.
KIV_EXPORT const Error& ErrNoResponse();

// The standard reason phrase of an HTTP status code, such as "Not Found" for 404; empty for a
// code without one.
KIV_EXPORT std::string StatusText(int code);

// One HTTP request. Build it with NewHttpRequest so that the method and URL are checked. The
// client's requests carry credentials in `headers`.
struct HttpRequest {
  std::string method;  // such as "GET"
  std::string url;     // absolute: "https://host/path?query"
  Headers headers;     // sent as they are, after those the HTTP client adds itself
  std::string body;    // empty: no body is sent
  // Limit of the whole exchange (connecting, redirects, headers, reading the body). Unset: the
  // HTTP client's own default applies. Zero or negative: no limit.
  std::optional<std::chrono::nanoseconds> timeout;
  Context context = Context::Background();  // cancellation and deadline of the exchange
};

// Checks the method (an HTTP token) and parses the URL, as the HTTP layer will send them.
// Errors: "invalid method ..." for a method that is no HTTP token, "parse ...: ..." for a URL
// that does not parse (quoted without any user name or password it holds).
KIV_EXPORT Result<HttpRequest> NewHttpRequest(std::string_view method, std::string_view url,
                                              std::string body = {});

// A response body being received. Reading is bounded by the exchange's time limit and context;
// a read fails with the exchange's error (ErrTimeout(), ErrCanceled(), a broken connection).
// Thread-safety: one thread at a time.
class KIV_EXPORT ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads up to `size` bytes into `buffer`; 0 means the end of the body.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Reads the rest of the body.
  virtual Result<std::string> ReadAll();
  // Releases the exchange; further reads fail. The destructor closes too.
  virtual void Close() {}
};

// A body held in memory, for HTTP clients that have the whole answer at once.
class KIV_EXPORT StringBody final : public ResponseBody {
 public:
  // A body of the bytes `data`.
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  Result<std::string> ReadAll() override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// The response to one request: status and headers have arrived; the body is read from `body`.
struct HttpResponse {
  int status_code = 0;  // such as 404
  std::string status;   // code and reason phrase, such as "404 Not Found"
  std::string version;  // of the status line, such as "HTTP/1.1" or "HTTP/2"; may be empty
  Headers headers;      // of the final response, after redirects
  std::string method;   // of the request that was answered
  std::string url;      // of the request that was answered, after redirects
  std::unique_ptr<ResponseBody> body;  // never null in a response returned by an HTTP client
};

// Sends requests. Implementations must be safe to use from several threads at once, and must
// honour the request's `timeout` and `context` (see HttpRequest). One that carries OAuth 2.0
// token requests (Client::TokenRequestsThroughHTTPClient) must not follow a redirect of a POST
// whose Authorization header or form body holds the client secret to another origin (scheme,
// host or port), nor to plain HTTP: it returns that redirect's response as it came, or fails,
// and the token fetch then fails too.
class KIV_EXPORT HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `request` and waits for the final response's status and headers (redirects are
  // followed). A response of any status is a success at this level; errors are failures of the
  // exchange itself (no connection, TLS, time-out, cancellation).
  virtual Result<HttpResponse> Send(HttpRequest request) = 0;
};

// The most the built-in client sends as request line and header fields (method, URL, every
// header name and value). A larger request fails at once with "request line and headers larger
// than 65536 bytes" and nothing is sent: servers refuse far smaller heads anyway.
inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

// The most the built-in client accepts as the header lines of one answer (interim 1xx answers and
// trailers included). Beyond it the exchange fails with "response headers larger than 65536
// bytes".
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

// Settings of NewHttpClient.
struct HttpClientOptions {
  // Limit of each exchange whose request sets none. Zero: no limit.
  std::chrono::nanoseconds timeout{0};
  // Redirects followed before the exchange fails.
  int max_redirects = 10;
  // Largest body that ResponseBody::ReadAll keeps in memory, counted in decoded bytes (after
  // every content encoding is undone) from the first byte on. A larger answer fails with
  // "response body larger than N bytes" instead of exhausting memory. Zero: no limit. Reading
  // with Read in pieces has no total limit, but the decoded bytes that arrive at once and wait
  // unread may not exceed the larger of this limit and 64 MiB (libcurl delivers up to 1.6 MiB
  // of the wire at once, decoded): beyond that the read fails with "more than N bytes of the
  // response body waiting unread".
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Whether redirects to another origin (scheme, host or port) are followed. They never carry
  // the credential headers (Authorization, X-Kiv-Application, X-Kiv-Consumer, X-Kiv-Timestamp,
  // X-Kiv-Signature, Cookie, Cookie2); false makes such a redirect fail with an error instead.
  bool follow_cross_origin_redirects = true;

  // The settings below replace, when set, what the environment says; unset, the environment is
  // read as before. Each is read once, when the client is made.

  // The proxy of every request, HTTPS and plain HTTP alike, instead of HTTPS_PROXY, HTTP_PROXY
  // and their lower-case forms; NO_PROXY is then not read either (see no_proxy). A URL
  // ("http://host:port", "https://host:port", user name and password allowed) or "host:port" for
  // an HTTP proxy. Empty: no proxy at all. Loopback addresses and "localhost" never go through
  // one. A URL that does not parse makes each request fail with "the proxy URL in
  // HttpClientOptions::proxy does not parse"; its user name and password never appear in errors.
  std::optional<std::string> proxy{};
  // Hosts reached without a proxy, instead of NO_PROXY/no_proxy, separated by commas or blanks:
  // "*" for all, a name or domain ("example.com", ".example.com" and "*.example.com" all match
  // it and its subdomains), an address ("192.0.2.7", "::1", "[::1]"), a range ("10.0.0.0/8",
  // "fe80::/10"), each optionally for one port only ("example.com:8443", "[::1]:8443"). Names
  // are never resolved. Empty: every host goes through the proxy.
  std::optional<std::string> no_proxy{};
  // A bundle of trusted certificates (PEM) instead of SSL_CERT_FILE: trusted beside the
  // certificate folder. Empty: none besides the folder (the system's bundle where the folder
  // holds no hashed certificates). Also trusted for an HTTPS proxy.
  std::optional<std::string> ca_file{};
  // Folders of hashed certificates (separated by ':') instead of SSL_CERT_DIR. Empty: the
  // system's folder. Also trusted for an HTTPS proxy. The bundle and the folders are read once,
  // at the client's first request, into one store that all its connections share; a client
  // made later reads them again.
  std::optional<std::string> ca_dir{};
  // Limit of connecting: resolving, the TCP connection, a proxy's tunnel and the TLS handshakes,
  // until the connection is ready. Beyond it the exchange fails with libcurl's message and
  // ErrConnect() as its cause. It applies within the exchange's whole limit (the request's
  // timeout, Client::Timeout), which still bounds everything. Zero or negative: no limit of its
  // own (libcurl's built-in 300 seconds). A reused connection does not connect again.
  std::chrono::nanoseconds connect_timeout{0};

  // Asynchronous calls (Client::CallAPIAsync) share connections on event loops of the client's
  // own. Connections open at once, at most: in total, and to one host (scheme, host and port).
  // Calls beyond them wait in turn for a connection, their deadline running. Zero: in total, half
  // of the process's descriptor limit (RLIMIT_NOFILE, soft) when the client is made, at least 64;
  // to one host, no cap of its own. Synchronous calls are not counted: each holds a connection of
  // its own while it runs.
  std::size_t max_connections = 0;
  // The cap of asynchronous calls' connections to one host (see max_connections); zero: none of
  // its own.
  std::size_t max_host_connections = 0;
  // The most event-loop threads of asynchronous calls: one runs from the first such call, and
  // another starts while every one carries 1,000 calls or more. Zero: 8.
  int max_event_loops = 0;
};

// The built-in HTTP client over HTTPS with the platform's defaults: certificates and host names
// verified against the system's trusted authorities (SSL_CERT_FILE and SSL_CERT_DIR override
// them, for an HTTPS proxy too), TLS 1.2 or later at OpenSSL security level 2 or higher whatever
// the system's OpenSSL configuration allows, proxies from HTTPS_PROXY/https_proxy,
// HTTP_PROXY/http_proxy and NO_PROXY/no_proxy (read when the client is made; "localhost" and
// loopback addresses never go through one), transparent decompression and connection reuse.
// The options' proxy, no_proxy, ca_file and ca_dir, when set, take the place of those variables.
// Redirects are followed (at most `max_redirects`), never from HTTPS to plain HTTP. User names
// and passwords in request and proxy URLs are used but never appear in error texts. A request
// whose method or header fields hold CR, LF or NUL, or whose head is larger than
// kMaxRequestHeadBytes, fails before anything is sent. A kept connection on which anything
// waits (the server closed it: a TLS close_notify, a FIN, a reset, an HTTP/2 GOAWAY) never
// carries a request. A request is sent again, on a new connection and at most eight times more,
// only when that cannot carry out a request twice: when nothing of it was written on the
// connection that failed, or HTTP/2 refused its stream (that new connection failing gives
// ErrConnect()); or, when a reused connection ends after the request was written and before any
// answer, for GET, HEAD, PUT, DELETE, OPTIONS, TRACE and any request with an "Idempotency-Key"
// header. Any other request (POST, PATCH, ...) then fails with ErrNoResponse() and is not sent
// again. Safe to share between threads; each concurrent exchange uses a connection of its own,
// and finished connections are reused; a connection idle for 60 s is closed, as are idle ones
// beyond the most in use at once within the last minute or two (checked as calls start and
// end).
KIV_EXPORT std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

}  // namespace kiv
