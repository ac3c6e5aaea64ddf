// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/curl_transfer.hpp"

#include <algorithm>
#include <cstdint>

#include "kiv/base/quote.hpp"
#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/transport/curl_options.hpp"
#include "kiv/internal/transport/origin.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/redirect.hpp"
#include "kiv/internal/transport/request_head.hpp"

namespace kiv::internal {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Transfer::Transfer(std::shared_ptr<ChannelPool> pool, std::unique_ptr<Channel> channel,
                   std::shared_ptr<const TransportSettings> settings, HttpRequest request,
                   std::optional<SharedMulti> shared)
    : pool_(std::move(pool)),
      channel_(std::move(channel)),
      shared_(shared),
      multi_(shared ? shared->multi : channel_->multi.get()),
      settings_(std::move(settings)),
      request_(std::move(request)) {
  if (shared_) return;  // the loop bounds its time and watches its context
  const auto timeout = request_.timeout.value_or(settings_->default_timeout);
  if (timeout > std::chrono::nanoseconds::zero()) {
    timeout_at_ = MonotonicNow() + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  CURLM* multi = multi_;
  subscription_ = request_.context.OnCancel([multi] { curl_multi_wakeup(multi); });
}

Transfer::~Transfer() {
  // A transfer cut short may leave libcurl's handle paused or half done: the next transfer
  // starts it afresh.
  Detach();
  subscription_ = {};
  if (!channel_) return;
  if (!EndedCleanly()) channel_->configured = false;
  if (libcurl_resent_) {
    // libcurl counts its second sendings over the handle's whole life and refuses the sixth
    // ("Connection died, tried 5 times before giving up"): a handle that made one is replaced.
    // Its connections stay in the multi handle's cache.
    channel_->easy.reset(curl_easy_init());
    channel_->configured = false;
    if (!channel_->easy) {  // the channel goes, with its connections
      pool_->Drop();
      return;
    }
  }
  channel_->transfer = nullptr;
  pool_->Give(std::move(channel_));
}

bool Transfer::EndedCleanly() const {
  return hop_.finished && hop_.result == CURLE_OK && !abort_error_;
}

Error Transfer::Start() {
  for (int redirects = 0;; ++redirects) {
    if (Error e = BeginHop()) return e;
    if (Error e = Pump([this] { return hop_.head.done; })) return e;
    if (!hop_.head.done && StreamMayGoAgain()) {
      Detach();
      if (Error e = BeginHop(/*again=*/true)) return e;
      if (Error e = Pump([this] { return hop_.head.done; })) return e;
    }
    if (!hop_.head.done) return Fail();  // the transfer ended before a complete answer
    channel_->kept_http2 = hop_.head.version == "HTTP/2";

    std::string location = hop_.head.headers.Get("Location");
    if (!IsRedirectStatus(hop_.head.status) || location.empty()) return {};
    Result<std::string> target = ResolveLocation(request_.url, location);
    if (!target) return Wrapped(target.error());
    if (Error e = CheckRedirect(request_.url, *target, settings_->follow_cross_origin_redirects)) {
      return Wrapped(e);
    }
    if (redirects >= settings_->max_redirects) {
      return Error::Wrap(RequestPrefix(request_.method, *target),
                         Error::New("stopped after " + std::to_string(redirects) + " redirects"));
    }
    DrainRedirectBody();
    PrepareRedirect(request_, hop_.head.status, std::move(*target));
  }
}

HttpResponse Transfer::TakeResponseHead() {
  HttpResponse response;
  response.status_code = status();
  const std::string text = reason().empty() ? StatusText(status()) : reason();
  response.status = std::to_string(status()) + (text.empty() ? "" : " " + text);
  response.version = version();
  response.headers = TakeHeaders();
  response.method = request_.method;
  response.url = request_.url;
  return response;
}

Error Transfer::BeginOnLoop() {
  return BeginHop();
}

// Start's steps, taken as each hop ends rather than in a loop that waits.
std::optional<Result<HttpResponse>> Transfer::HopFinished(CURLcode result) {
  hop_.finished = true;
  hop_.result = result;
  Detach();
  if (!hop_.head.done && StreamMayGoAgain()) {
    if (Error e = BeginHop(/*again=*/true)) return Result<HttpResponse>(std::move(e));
    return std::nullopt;
  }
  if (hop_.body_too_large) return Result<HttpResponse>(Abort(TooLarge()));
  if (!hop_.head.done) return Result<HttpResponse>(Fail());
  const std::string location = hop_.head.headers.Get("Location");
  if (!IsRedirectStatus(hop_.head.status) || location.empty()) {
    if (hop_.result != CURLE_OK || body_.over_limit()) {
      body_.Drop();
      return Result<HttpResponse>(Fail());
    }
    HttpResponse response = TakeResponseHead();
    response.body = std::make_unique<StringBody>(body_.TakeAll());
    return Result<HttpResponse>(std::move(response));
  }
  Result<std::string> target = ResolveLocation(request_.url, location);
  if (!target) return Result<HttpResponse>(Wrapped(target.error()));
  if (Error e = CheckRedirect(request_.url, *target, settings_->follow_cross_origin_redirects)) {
    return Result<HttpResponse>(Wrapped(e));
  }
  if (hops_ > settings_->max_redirects) {
    return Result<HttpResponse>(
        Error::Wrap(RequestPrefix(request_.method, *target),
                    Error::New("stopped after " + std::to_string(hops_ - 1) + " redirects")));
  }
  PrepareRedirect(request_, hop_.head.status, std::move(*target));
  if (Error e = BeginHop()) return Result<HttpResponse>(std::move(e));
  return std::nullopt;
}

void Transfer::RestartIfUnconnected() {
  if (!attached_ || hop_.finished || hop_.sendings > 0 || hop_.opened) return;
  CURL* easy = channel_->easy.get();
  curl_multi_remove_handle(multi_, easy);
  attached_ = curl_multi_add_handle(multi_, easy) == CURLM_OK;
  if (!attached_) {  // reported as the hop's end, as libcurl would
    hop_.finished = true;
    hop_.result = CURLE_FAILED_INIT;
  }
}

bool Transfer::ChooseBodyOnLoop() {
  if (IsRedirectStatus(hop_.head.status) && !hop_.head.headers.Get("Location").empty()) {
    body_.Drain();
    return true;
  }
  return body_.CollectAll();
}

Result<std::size_t> Transfer::Read(char* buffer, std::size_t size) {
  if (closed_) return ClosedError();
  if (body_.over_limit()) return Fail();
  if (!body_.HasUnread() && size > 0) {
    // Nothing waits: libcurl writes straight into the caller's buffer, and only what does not
    // fit there waits in the body buffer.
    body_.BeginDirect(buffer, size);
    Error e = Resume();
    if (!e) e = Pump([this] { return body_.direct_filled() > 0 || body_.HasUnread(); });
    if (const std::size_t filled = body_.EndDirect(); filled > 0) return filled;
    if (e) return e;
  } else if (Error e = Resume()) {
    return e;
  } else if (e = Pump([this] { return body_.HasUnread(); }); e) {
    return e;
  }
  if (body_.over_limit()) return Fail();
  if (!body_.HasUnread()) {
    if (hop_.result != CURLE_OK) return Fail();
    return std::size_t{0};
  }
  return body_.CopyOut(buffer, size);
}

Result<std::string> Transfer::ReadAll() {
  if (closed_) return ClosedError();
  const bool fits = body_.CollectAll();
  if (body_.over_limit()) return Fail();
  if (!fits) return Abort(TooLarge());
  if (Error e = Resume()) return e;
  if (Error e = Pump([] { return false; })) return e;
  if (hop_.result != CURLE_OK) {
    body_.Drop();
    return Fail();
  }
  return body_.TakeAll();
}

void Transfer::Close() {
  closed_ = true;
  Detach();
}

Error Transfer::BeginHop(bool again) {
  CURL* easy = channel_->easy.get();
  // A redirect's hop starts afresh too: its predecessor ended with its body drained or cut.
  if (!channel_->configured || hops_ > 0) {
    curl_easy_reset(easy);
    channel_->hop_options = HopOptionsSet();
    const HopCallbacks callbacks{.data = channel_.get(),
                                 .header = &Transfer::OnHeader,
                                 .body = &Transfer::OnBody,
                                 .socket = &Transfer::OnSocket,
                                 .ready = &Transfer::OnRequestReady,
                                 .close = shared_ ? shared_->close : &Transfer::OnSocketClose,
                                 .trace = &Transfer::OnTrace,
                                 .close_data = shared_ ? shared_->data : nullptr};
    if (Error e = SetChannelOptions(easy, *settings_, channel_->error_buffer.data(), callbacks)) {
      return Wrapped(e);
    }
    if (shared_) {
      // The loop finds the transfer of a finished handle through its channel. A connection idle
      // for a minute is not reused, and libcurl closes it.
      EasyOptions loop_options(easy);
      loop_options.Set(KIV_CURLOPT(CURLOPT_PRIVATE), static_cast<void*>(channel_.get()))
          .Set(KIV_CURLOPT(CURLOPT_MAXAGE_CONN), static_cast<long>(kLoopConnectionIdleSeconds));
      if (Error e = loop_options.error()) return Wrapped(e);
    }
    channel_->configured = true;
  }
  if (shared_) {
    // While the loop does not know what its server speaks, concurrent calls wait for the
    // connection being made rather than open one each; once it knows, its caps decide, and a
    // call sent again (a GOAWAY) does not wait on another connection that may end the same way.
    if (curl_easy_setopt(easy, CURLOPT_PIPEWAIT, shared_->pipewait && !again ? 1L : 0L) !=
        CURLE_OK) {
      return Wrapped(Error::New("cannot set CURLOPT_PIPEWAIT"));
    }
    if (again && shared_->resent) shared_->resent(shared_->data);
  }
  channel_->transfer = this;
  channel_->error_buffer[0] = '\0';
  // What the first sending left: it may have arrived, unless a GOAWAY said it did not.
  const bool issued = again && RequestIssued() && !AboveGoaway();
  hop_ = Hop();
  hop_.issued = issued;
  if (again) ++resent_;
  body_ = BodyBuffer(settings_->max_body_bytes);

  SplitUrl target;
  const ProxySetting* proxy = nullptr;
  if (Error e = PlanHop(again, target, proxy)) return Wrapped(e);
  hop_.proxy = proxy;
  if (!HeaderListMatches(channel_->header_list.get(), request_)) {
    Result<SlistPtr> headers = HeaderList(request_);
    if (!headers) return Wrapped(headers.error());
    channel_->header_list = std::move(*headers);
  }
  // Asked before the transfer starts, while libcurl does not read the connection: what waits on
  // it now came unasked. libcurl's own check takes a waiting TLS close_notify for a live
  // connection and would write the request into one that the server closed.
  // On an event loop, the loop looks at its idle connections itself, before any transfer may
  // take one.
  const bool fresh = again || (!shared_ && channel_->KeptConnectionFinished());
  const bool kept_http2 = shared_ ? true : channel_->kept_http2 && !channel_->sockets.empty();
  // libcurl (7.88) tells a stream left above a GOAWAY's last stream only in its trace; it is
  // asked for where that can happen, on a kept HTTP/2 connection, and where it decides whether
  // the request goes again (a request that may be repeated goes again anyway). It costs such a
  // call about 2 µs.
  const HopSettings hop{
      .target = target,
      .proxy = proxy,
      .request = request_,
      .headers = channel_->header_list.get(),
      .fresh_connection = fresh,
      .trace = !fresh && kept_http2 && !IsResendable(request_.method, request_.headers)};
  if (Error e = SetHopOptions(easy, hop, channel_->hop_options)) {
    channel_->configured = false;
    return Wrapped(e);
  }
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    return Wrapped(Error::New("cannot start the transfer"));
  }
  attached_ = true;
  return {};
}

Error Transfer::PlanHop(bool again, SplitUrl& target, const ProxySetting*& proxy) {
  // The first hop's request was checked by Send; a redirect changes it.
  if (!again && hops_++ > 0) {
    if (Error e = CheckRequestHead(request_)) return e;
  }
  Result<Origin> origin = OriginOfHop(target);
  if (!origin) return origin.error();
  if (origin->scheme != "https" && origin->scheme != "http") {
    return Error::New("unsupported protocol scheme " + Quote(origin->scheme));
  }
  const ProxySetting& chosen =
      origin->scheme == "https" ? settings_->https_proxy : settings_->http_proxy;
  if (IsLoopbackHost(origin->host) ||
      settings_->no_proxy_list.Bypasses(origin->host, origin->port)) {
    return {};
  }
  if (!chosen.valid) {
    return Error::New("the proxy URL in " + chosen.variable + " does not parse");
  }
  proxy = &chosen;
  return {};
}

Result<Origin> Transfer::OriginOfHop(SplitUrl& target) {
  const std::string& url = request_.url;
  // Calls of one client share their scheme and authority, and what follows cannot change the
  // origin.
  if (hops_ == 1 && ExtendsAuthority(url, channel_->authority)) {
    target = SplitUrl{.url = url, .user = {}, .password = {}};
    return channel_->origin;
  }
  const UrlPtr parsed = ParseUrl(url);
  if (!parsed) return Error::New("invalid URL");
  std::optional<Origin> origin = OriginOf(parsed.get());
  if (!origin) return Error::New("invalid URL");
  // libcurl gets no URL that holds a password, so none of its messages can quote one.
  std::optional<SplitUrl> split = SplitUserInfo(parsed.get(), url);
  if (!split) return Error::New("invalid URL");
  target = std::move(*split);
  if (hops_ == 1) {  // parsed, with a host: what ParsedAuthority would say
    channel_->authority = ReusableAuthority(url, *origin);
    channel_->origin = *origin;
  }
  return *origin;
}

// libcurl ends an HTTP/2 stream that a GOAWAY left unprocessed with CURLE_HTTP2 and does not send
// it again itself; its error does not tell that from a connection that failed after the stream
// was written. Nor does it send again a stream whose kept connection ended (a FIN, a
// close_notify) before any answer: CURLE_PARTIAL_FILE, "HTTP/2 stream 3 was not closed cleanly
// before end of the underlying stream". The request goes out once more when libcurl's trace
// showed the GOAWAY below the stream, else where the keep-alive race allows it.
bool Transfer::StreamMayGoAgain() const {
  return hop_.finished &&
         (hop_.result == CURLE_HTTP2 || hop_.result == CURLE_HTTP2_STREAM ||
          hop_.result == CURLE_PARTIAL_FILE) &&
         hop_.header_bytes == 0 && hop_.kept && resent_ < kMostResends &&
         (AboveGoaway() || IsResendable(request_.method, request_.headers));
}

bool Transfer::AboveGoaway() const {
  return hop_.stream > 0 && hop_.goaway_last && hop_.stream > *hop_.goaway_last;
}

void Transfer::Detach() {
  if (attached_) {
    curl_multi_remove_handle(multi_, channel_->easy.get());
    attached_ = false;
  }
}

// Runs the transfer until `done()` holds or the transfer ends, within the transfer's limits.
template <class Done>
Error Transfer::Pump(Done done) {
  CURLM* multi = multi_;
  for (;;) {
    if (done() || hop_.finished) return {};
    if (Error e = request_.context.Err()) return Abort(e);
    const auto now = MonotonicNow();
    if (timeout_at_ && now >= *timeout_at_) return Abort(ErrTimeout());

    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return Abort(Error::New(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        hop_.finished = true;
        hop_.result = msg->data.result;
      }
    }
    if (done() || hop_.finished) return {};

    auto wake_at = now + std::chrono::seconds(1);
    if (timeout_at_) wake_at = std::min(wake_at, *timeout_at_);
    if (auto deadline = request_.context.Deadline()) wake_at = std::min(wake_at, *deadline);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - MonotonicNow());
    const int wait_ms = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      return Abort(Error::New(curl_multi_strerror(mc)));
    }
  }
}

// Lets libcurl go on with a body held back until its reader came.
Error Transfer::Resume() {
  if (!body_.Release()) return {};
  if (const CURLcode rc = curl_easy_pause(channel_->easy.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
    // What was held could not be taken (a limit, say): the transfer ends here.
    Detach();
    hop_.finished = true;
    hop_.result = rc;
    body_.Drop();
    return Fail();
  }
  return {};
}

Error Transfer::Abort(Error cause) {
  Detach();  // an unfinished transfer's connection is closed, never reused
  hop_.finished = true;
  closed_ = true;
  body_.Drop();
  abort_error_ = Wrapped(std::move(cause));
  return abort_error_;
}

void Transfer::DrainRedirectBody() {
  body_.Drain();
  if (Resume()) return;
  (void)Pump([] { return false; });
  Detach();
}

Error Transfer::Wrapped(Error cause) const {
  return Error::Wrap(RequestPrefix(request_.method, request_.url), std::move(cause));
}

Error Transfer::TooLarge() const {
  return Error::New("response body larger than " + std::to_string(settings_->max_body_bytes) +
                    " bytes");
}

Error Transfer::ClosedError() const {
  return abort_error_ ? abort_error_ : Wrapped(Error::New("read on closed response body"));
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Channel*>(self)->transfer;
  Hop& hop = transfer->hop_;
  const std::size_t n = size * count;
  hop.header_bytes += n;
  if (hop.header_bytes > kMaxResponseHeaderBytes) {
    hop.headers_too_large = true;
    return 0;  // ends the transfer
  }
  const bool was_done = hop.head.done;
  ReadHeaderLine(hop.head, std::string_view(data, n), transfer->request_.method == "HEAD");
  if (!was_done && hop.head.done) {
    transfer->body_.HeadDone(hop.head.body_length, hop.head.encoded);
    if (transfer->shared_ && !transfer->ChooseBodyOnLoop()) {
      hop.body_too_large = true;
      return 0;
    }
  }
  return n;
}

// Receives decoded bytes: libcurl undoes every content encoding first, so the bounds count what
// the answer really takes in memory.
std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Channel*>(self)->transfer->body_.Receive(data, size * count);
}

}  // namespace kiv::internal
