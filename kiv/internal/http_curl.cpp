// SPDX-License-Identifier: Apache-2.0
// The built-in HTTP client: checks a request before anything of it leaves, then hands it to an
// exchange on an idle channel (see curl_exchange.hpp for why exchanges work as they do).
#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "kiv/http.hpp"
#include "kiv/internal/curl_exchange.hpp"
#include "kiv/internal/redact.hpp"
#include "kiv/internal/redirect.hpp"
#include "kiv/internal/request_head.hpp"
#include "kiv/internal/transport_settings.hpp"
#include "kiv/quote.hpp"

namespace kiv {
namespace {

using internal::Channel;
using internal::ChannelPool;
using internal::Exchange;
using internal::ExchangePrefix;
using internal::TransportSettings;

CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

class ExchangeBody final : public ResponseBody {
 public:
  explicit ExchangeBody(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    return exchange_->Read(buffer, size);
  }
  Result<std::string> ReadAll() override { return exchange_->ReadAll(); }
  void Close() override { exchange_->Close(); }

 private:
  std::unique_ptr<Exchange> exchange_;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpClientOptions& options)
      : settings_(
            std::make_shared<const TransportSettings>(internal::ReadTransportSettings(options))) {}
  CurlHttpClient(std::shared_ptr<const TransportSettings> settings,
                 std::shared_ptr<ChannelPool> pool)
      : settings_(std::move(settings)), pool_(std::move(pool)) {}

  // The same client, on the same connections, but refusing redirects to other origins.
  std::shared_ptr<HttpClient> SameOriginOnly() const {
    auto settings = std::make_shared<TransportSettings>(*settings_);
    settings->follow_cross_origin_redirects = false;
    return std::make_shared<CurlHttpClient>(std::move(settings), pool_);
  }
  bool follows_cross_origin_redirects() const { return settings_->follow_cross_origin_redirects; }

  Result<HttpResponse> Send(HttpRequest request) override {
    if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
      return Error::Wrap(
          ExchangePrefix(request.method, request.url),
          Error::New(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc)));
    }
    // Before any connection is made, so that nothing of a bad request leaves.
    if (Error e = internal::CheckRequestHead(request)) {
      return Error::Wrap(ExchangePrefix(request.method, request.url), std::move(e));
    }
    std::unique_ptr<Channel> channel = pool_->Take();
    if (!channel) {
      return Error::Wrap(ExchangePrefix(request.method, request.url),
                         Error::New("cannot create a transfer handle"));
    }
    auto exchange =
        std::make_unique<Exchange>(pool_, std::move(channel), settings_, std::move(request));
    if (Error e = exchange->Start()) return e;
    HttpResponse response;
    response.status_code = exchange->status();
    const std::string reason =
        exchange->reason().empty() ? StatusText(exchange->status()) : exchange->reason();
    response.status = std::to_string(exchange->status()) + (reason.empty() ? "" : " " + reason);
    response.version = exchange->version();
    response.headers = exchange->TakeHeaders();
    response.method = exchange->request().method;
    response.url = exchange->request().url;
    response.body = std::make_unique<ExchangeBody>(std::move(exchange));
    return response;
  }

 private:
  std::shared_ptr<const TransportSettings> settings_;
  std::shared_ptr<ChannelPool> pool_ = std::make_shared<ChannelPool>();
};

}  // namespace

namespace internal {

std::unique_ptr<Channel> ChannelPool::Take() {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto own = std::find_if(idle_.rbegin(), idle_.rend(),
                              [self](const auto& channel) { return channel->user == self; });
      auto chosen = own != idle_.rend() ? std::prev(own.base()) : std::prev(idle_.end());
      auto channel = std::move(*chosen);
      idle_.erase(chosen);
      channel->user = self;
      return channel;
    }
  }
  auto channel = std::make_unique<Channel>();
  if (!channel->multi || !channel->easy) return nullptr;
  channel->user = self;
  return channel;
}

void ChannelPool::Give(std::unique_ptr<Channel> channel) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(channel));
}

std::shared_ptr<HttpClient> RefusingCrossOriginRedirects(std::shared_ptr<HttpClient> client) {
  const auto* built_in = dynamic_cast<const CurlHttpClient*>(client.get());
  if (built_in == nullptr || !built_in->follows_cross_origin_redirects()) return client;
  return built_in->SameOriginOnly();
}

std::string ExchangePrefix(std::string_view method, std::string_view url) {
  const std::string shown = IsToken(method) ? std::string(method) : Quote(method);
  return shown + " " + Quote(RedactUrl(url));
}

}  // namespace internal

const Error& ErrConnect() {
  static const Error error = Error::New("cannot connect to the server");
  return error;
}

const Error& ErrNoResponse() {
  static const Error error = Error::New("connection closed before any answer");
  return error;
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  GlobalInit();
  return std::make_shared<CurlHttpClient>(options);
}

}  // namespace kiv
