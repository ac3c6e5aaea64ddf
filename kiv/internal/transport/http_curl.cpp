// SPDX-License-Identifier: Apache-2.0
// The built-in HTTP client: checks a request before anything of it leaves, then hands it to an
// exchange on an idle channel (see curl_exchange.hpp for why exchanges work as they do).
#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "kiv/http.hpp"
#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/transport/curl_transfer.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/redirect.hpp"
#include "kiv/internal/transport/request_head.hpp"
#include "kiv/internal/transport/transport_settings.hpp"
#include "kiv/internal/transport/trust_store.hpp"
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
  CurlHttpClient(const HttpClientOptions& options,
                 std::shared_ptr<const internal::TrustStore> trust)
      : settings_(std::make_shared<const TransportSettings>(
            internal::ReadTransportSettings(options, std::move(trust)))) {}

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
  const std::shared_ptr<const internal::TrustStore>& trust() const { return settings_->trust; }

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
  const Clock::time_point now = MonotonicNow();
  std::unique_ptr<Channel> channel;
  {
    // Trimming waits for Give, which every call comes to: the lock here stays short.
    std::lock_guard lock(mu_);
    ++in_use_;
    (void)RecentPeak(now);
    if (!idle_.empty()) {
      auto own = std::find_if(idle_.rbegin(), idle_.rend(),
                              [self](const auto& idle) { return idle->user == self; });
      auto chosen = own != idle_.rend() ? std::prev(own.base()) : std::prev(idle_.end());
      channel = std::move(*chosen);
      idle_.erase(chosen);
    }
  }
  if (!channel) {
    channel = std::make_unique<Channel>();
    // One connection per channel: a kept connection found closed is dropped as soon as its
    // successor is kept, not at libcurl's leisure.
    if (!channel->multi || !channel->easy ||
        curl_multi_setopt(channel->multi.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
      std::lock_guard lock(mu_);
      --in_use_;
      return nullptr;
    }
  }
  channel->user = self;
  return channel;
}

void ChannelPool::Give(std::unique_ptr<Channel> channel) {
  const Clock::time_point now = MonotonicNow();
  channel->idle_since = now;
  std::vector<std::unique_ptr<Channel>> closed;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    --in_use_;
    idle_.push_back(std::move(channel));
    closed = Trim(now);
  }
}

std::size_t ChannelPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

int ChannelPool::RecentPeak(Clock::time_point now) {
  if (now - window_start_ >= kChannelIdleLimit) {
    previous_peak_ = now - window_start_ >= 2 * kChannelIdleLimit ? in_use_ : peak_;
    peak_ = in_use_;
    window_start_ = now;
  }
  peak_ = std::max(peak_, in_use_);
  return std::max(peak_, previous_peak_);
}

std::vector<std::unique_ptr<Channel>> ChannelPool::Trim(Clock::time_point now) {
  const auto kept = static_cast<std::size_t>(std::max(0, RecentPeak(now) - in_use_));
  // idle_ runs from the longest idle to the latest given back.
  std::size_t drop = 0;
  while (drop < idle_.size() &&
         (idle_.size() - drop > kept || now - idle_[drop]->idle_since >= kChannelIdleLimit)) {
    ++drop;
  }
  std::vector<std::unique_ptr<Channel>> closed;
  if (drop == 0) return closed;
  closed.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) closed.push_back(std::move(idle_[i]));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(drop));
  return closed;
}

std::shared_ptr<const TrustStore> TrustOf(const HttpClient& http) {
  const auto* built_in = dynamic_cast<const CurlHttpClient*>(&http);
  return built_in ? built_in->trust() : nullptr;
}

std::shared_ptr<HttpClient> NewHttpClientSharingTrust(HttpClientOptions options,
                                                      std::shared_ptr<const TrustStore> trust) {
  GlobalInit();
  return std::make_shared<CurlHttpClient>(options, std::move(trust));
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
  return internal::NewHttpClientSharingTrust(std::move(options), nullptr);
}

}  // namespace kiv
