// The HTTP layer under the API client: requests, responses and the replaceable HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/context.hpp"
#include "kiv/error.hpp"

namespace kiv {

// A header set whose names match without regard to letter case (ASCII, locale independent).
// Keeps the order in which headers were added and the spelling of their names.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` with this one.
  void Set(std::string_view name, std::string_view value);
  // Adds a value, keeping the present ones.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// The cause of an exchange that ran over its time limit; test with
// `error.Is(kiv::ErrTimeout())`.
const Error& ErrTimeout();

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept;

// One HTTP request. Build it with NewHttpRequest so that the method and URL are checked.
struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;  // empty: no body is sent
  // Limit of the whole exchange (connecting, redirects, headers, reading the body). Unset: the
  // HTTP client's own default applies. Zero or negative: no limit.
  std::optional<std::chrono::nanoseconds> timeout;
  Context context = Context::Background();  // cancellation and deadline of the exchange
};

// Checks the method (an HTTP token) and parses the URL, as the HTTP layer will send them.
Result<HttpRequest> NewHttpRequest(std::string_view method, std::string_view url,
                                   std::string body = {});

// A response body being received. Reading is bounded by the exchange's time limit and context.
class ResponseBody {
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
class StringBody final : public ResponseBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  Result<std::string> ReadAll() override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // code and reason phrase, such as "404 Not Found"
  Headers headers;
  std::string method;                  // of the request that was answered
  std::string url;                     // of the request that was answered, after redirects
  std::unique_ptr<ResponseBody> body;  // never null in a response returned by an HTTP client
};

// Sends requests. Implementations must be safe to use from several threads at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `request` and waits for the final response's status and headers (redirects are
  // followed). A response of any status is a success at this level.
  virtual Result<HttpResponse> Send(HttpRequest request) = 0;
};

struct HttpClientOptions {
  // Limit of each exchange whose request sets none. Zero: no limit.
  std::chrono::nanoseconds timeout{0};
  // Redirects followed before the exchange fails.
  int max_redirects = 10;
  // Largest body that ResponseBody::ReadAll keeps in memory (decoded size); a larger answer
  // fails with an error instead of exhausting memory. Zero: no limit. Reading with Read in
  // pieces is not limited.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
};

// The built-in HTTP client over HTTPS with the platform's defaults: certificates verified against
// the system's trusted authorities (SSL_CERT_FILE and SSL_CERT_DIR override them), proxies from
// HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and NO_PROXY/no_proxy (read when the client is
// made), transparent compression and connection reuse. Safe to share between threads; each
// concurrent exchange uses a connection of its own, and finished connections are reused.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

}  // namespace kiv
