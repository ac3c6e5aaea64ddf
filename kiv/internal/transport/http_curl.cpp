// SPDX-License-Identifier: Apache-2.0
// The built-in HTTP client: checks a request before anything of it leaves, then hands it to a
// transfer on an idle channel (see curl_transfer.hpp for why transfers work as they do).
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <utility>

#include "kiv/base/quote.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/transport/async_sender.hpp"
#include "kiv/internal/transport/curl_transfer.hpp"
#include "kiv/internal/transport/event_loop.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/redirect.hpp"
#include "kiv/internal/transport/request_head.hpp"
#include "kiv/internal/transport/transport_settings.hpp"
#include "kiv/internal/transport/trust_store.hpp"

namespace kiv {
namespace {

using internal::Channel;
using internal::ChannelPool;
using internal::RequestPrefix;
using internal::Transfer;
using internal::TransportSettings;

// Sends HTTP requests through libcurl from one client object, either blocking or asynchronously. A
// blocking exchange checks the request head, takes a channel from the pool, starts a transfer on
// it and gives that transfer to the response as its body, so the caller reads the body on demand.
// An asynchronous exchange goes to event loops that the client makes on first use. Both depend on
// libcurl's global initialisation, whose result is kept in a static: it runs once even when
// threads race to it, and a failure is reported again to later requests.
CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

class TransferBody final : public ResponseBody {
 public:
  explicit TransferBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    return transfer_->Read(buffer, size);
  }
  Result<std::string> ReadAll() override { return transfer_->ReadAll(); }
  void Close() override { transfer_->Close(); }

 private:
  std::unique_ptr<Transfer> transfer_;
};

class CurlHttpClient final : public HttpClient, public internal::AsyncSender {
 public:
  CurlHttpClient(const HttpClientOptions& options,
                 std::shared_ptr<const internal::TrustStore> trust)
      : settings_(std::make_shared<const TransportSettings>(
            internal::ReadTransportSettings(options, std::move(trust)))) {}

  // Takes an existing pool in place of the new one that the member's initializer makes for the
  // other constructor; SameOriginOnly uses it to share idle connections.
  CurlHttpClient(std::shared_ptr<const TransportSettings> settings,
                 std::shared_ptr<ChannelPool> pool)
      : settings_(std::move(settings)), pool_(std::move(pool)) {}

  // The same client, on the same connections, but refusing redirects to other origins.
  std::shared_ptr<HttpClient> SameOriginOnly() const {
    auto settings = std::make_shared<TransportSettings>(*settings_);
    settings->follow_cross_origin_redirects = false;
    // Only settings and pool are passed on. The new client has its own loops_ and flag, so it
    // makes separate event loops at its first asynchronous exchange.
    return std::make_shared<CurlHttpClient>(std::move(settings), pool_);
  }
  bool follows_cross_origin_redirects() const { return settings_->follow_cross_origin_redirects; }
  const std::shared_ptr<const internal::TrustStore>& trust() const { return settings_->trust; }

  Result<HttpResponse> Send(HttpRequest request) override {
    if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
      return Error::Wrap(
          RequestPrefix(request.method, request.url),
          Error::New(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc)));
    }
    // Before any connection is made, so that nothing of a bad request leaves.
    if (Error e = internal::CheckRequestHead(request)) {
      return Error::Wrap(RequestPrefix(request.method, request.url), std::move(e));
    }
    std::unique_ptr<Channel> channel = pool_->Take();
    if (!channel) {
      return Error::Wrap(RequestPrefix(request.method, request.url),
                         Error::New("cannot create a transfer handle"));
    }
    auto transfer =
        std::make_unique<Transfer>(pool_, std::move(channel), settings_, std::move(request));
    // The request was moved into the transfer above, so its method and URL can no longer be read
    // here for a prefix.
    if (Error e = transfer->Start()) return e;
    // The head must be taken before the next line moves the transfer into the body and leaves this
    // pointer null.
    HttpResponse response = transfer->TakeResponseHead();
    response.body = std::make_unique<TransferBody>(std::move(transfer));
    return response;
  }

  void SendAsync(HttpRequest request, internal::AsyncExchangeHooks hooks) override {
    if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
      // Here `done` runs on the calling thread, before SendAsync returns, and not on a loop's
      // thread.
      hooks.done(Error::Wrap(
          RequestPrefix(request.method, request.url),
          Error::New(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc))));
      return;
    }
    // No thread starts before the first asynchronous exchange.
    std::call_once(loops_made_,
                   [this] { loops_ = std::make_unique<internal::EventLoops>(settings_); });
    loops_->SendAsync(std::move(request), std::move(hooks));
  }

 private:
  std::shared_ptr<const TransportSettings> settings_;
  std::shared_ptr<ChannelPool> pool_ = std::make_shared<ChannelPool>();
  // Racing first callers wait in call_once until loops_ is set. If making it throws, the flag
  // stays unset and the next exchange tries again.
  std::once_flag loops_made_;
  // Declared last and so destroyed first: exchanges still in a loop end with an error while
  // settings_ and pool_ still exist.
  std::unique_ptr<internal::EventLoops> loops_;
};

}  // namespace

namespace internal {

std::shared_ptr<const TrustStore> TrustOf(const HttpClient& http) {
  const auto* built_in = dynamic_cast<const CurlHttpClient*>(&http);
  return built_in ? built_in->trust() : nullptr;
}

std::shared_ptr<HttpClient> NewHttpClientSharingTrust(HttpClientOptions options,
                                                      std::shared_ptr<const TrustStore> trust) {
  // The result is not checked here because a client is returned either way; Send and SendAsync
  // read the same stored code and report it.
  GlobalInit();
  return std::make_shared<CurlHttpClient>(options, std::move(trust));
}

// The pointer refers to `http` itself and owns nothing, so it is valid only as long as that
// client. Null for another kind of client.
AsyncSender* AsyncSenderOf(HttpClient& http) {
  return dynamic_cast<CurlHttpClient*>(&http);
}

std::shared_ptr<HttpClient> RefusingCrossOriginRedirects(std::shared_ptr<HttpClient> client) {
  const auto* built_in = dynamic_cast<const CurlHttpClient*>(client.get());
  if (built_in == nullptr || !built_in->follows_cross_origin_redirects()) return client;
  return built_in->SameOriginOnly();
}

// The URL is redacted before it is quoted, so that user information in it stays out of error
// texts.
std::string RequestPrefix(std::string_view method, std::string_view url) {
  const std::string shown = IsToken(method) ? std::string(method) : Quote(method);
  return shown + " " + Quote(RedactUrl(url));
}

}  // namespace internal

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return internal::NewHttpClientSharingTrust(std::move(options), nullptr);
}

}  // namespace kiv
