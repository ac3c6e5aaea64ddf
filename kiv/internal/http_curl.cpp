// SPDX-License-Identifier: Apache-2.0
// The built-in HTTP client, on libcurl's multi interface so that a context's cancellation can
// interrupt any wait at once.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "kiv/http.hpp"
#include "kiv/internal/curl_options.hpp"
#include "kiv/internal/origin.hpp"
#include "kiv/internal/redact.hpp"
#include "kiv/internal/request_head.hpp"
#include "kiv/internal/tls_policy.hpp"
#include "kiv/internal/transport_settings.hpp"
#include "kiv/quote.hpp"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;
using internal::EasyOptions;
using internal::Origin;
using internal::OriginOf;
using internal::TransportSettings;

// A redirect answer's body is read and dropped so that its connection can serve the next hop;
// beyond this size the connection is closed instead.
constexpr std::size_t kMaxDrainedBody = 64 * 1024;

// The least that may wait unread for Read, whatever ReadAll's limit; also the most reserved for
// an announced body when ReadAll has no limit.
constexpr std::size_t kDefaultUnreadBound = 64 * 1024 * 1024;

// The payload of a classified transfer failure, whose text is libcurl's alone.
struct CurlFailure {
  CURLcode code;
};

// Headers that carry credentials, which are never handed to another origin.
constexpr const char* kCredentialHeaders[] = {
    "Authorization", "X-Kiv-Application", "X-Kiv-Consumer",   "X-Kiv-Timestamp", "X-Kiv-Signature",
    "Cookie",        "Cookie2",           "Www-Authenticate",
};

CURLcode GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// "METHOD \"url\"", the start of every error text of an exchange; the URL without credentials.
std::string Prefix(std::string_view method, std::string_view url) {
  const std::string shown = internal::IsToken(method) ? std::string(method) : Quote(method);
  return shown + " " + Quote(internal::RedactUrl(url));
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

// A multi handle with its one easy handle. The multi handle's connection cache (and its cache of
// the loaded trust store) survives between exchanges, which is how connections are reused.
struct Channel {
  MultiPtr multi{curl_multi_init()};
  EasyPtr easy{curl_easy_init()};
};

class ChannelPool {
 public:
  std::unique_ptr<Channel> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto channel = std::move(idle_.back());
        idle_.pop_back();
        return channel;
      }
    }
    auto channel = std::make_unique<Channel>();
    if (!channel->multi || !channel->easy) return nullptr;
    return channel;
  }

  void Give(std::unique_ptr<Channel> channel) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(channel));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Channel>> idle_;  // last in, first out: the warmest goes first
};

// One exchange: the hops of a request through its redirects, then the final response's body.
class Exchange {
 public:
  Exchange(std::shared_ptr<ChannelPool> pool, std::unique_ptr<Channel> channel,
           std::shared_ptr<const TransportSettings> settings, HttpRequest request)
      : pool_(std::move(pool)),
        channel_(std::move(channel)),
        settings_(std::move(settings)),
        request_(std::move(request)) {
    const auto timeout = request_.timeout.value_or(settings_->default_timeout);
    if (timeout > std::chrono::nanoseconds::zero()) {
      timeout_at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    }
    CURLM* multi = channel_->multi.get();
    subscription_ = request_.context.OnCancel([multi] { curl_multi_wakeup(multi); });
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ~Exchange() {
    Detach();
    subscription_ = {};
    if (channel_) pool_->Give(std::move(channel_));
  }

  // Sends the request, following redirects, until the final response's headers have arrived.
  Error Start() {
    for (int redirects = 0;; ++redirects) {
      if (Error e = BeginHop()) return e;
      if (Error e = Pump([this] { return headers_done_; })) return e;
      if (!headers_done_) return Fail();  // the transfer ended before a complete answer

      std::string location = response_headers_.Get("Location");
      const bool redirect =
          status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
      if (!redirect || location.empty()) return {};

      Result<std::string> target = ResolveLocation(location);
      if (!target) return Wrapped(target.error());
      if (Error e = CheckRedirect(*target)) return Wrapped(e);
      if (redirects >= settings_->max_redirects) {
        return Error::Wrap(Prefix(request_.method, *target),
                           Error::New("stopped after " + std::to_string(redirects) + " redirects"));
      }
      DrainRedirectBody();
      PrepareRedirect(std::move(*target));
    }
  }

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& version() const { return version_; }
  Headers TakeHeaders() { return std::move(response_headers_); }
  const HttpRequest& request() const { return request_; }

  Result<std::size_t> Read(char* buffer, std::size_t size) {
    if (closed_) return ClosedError();
    if (over_limit_) return Fail();
    if (body_.size() == body_offset_ && size > 0) {
      // Nothing waits: libcurl writes straight into the caller's buffer, and only what does not
      // fit there waits in body_.
      direct_ = buffer;
      direct_size_ = size;
      direct_filled_ = 0;
      Error e = Resume();
      if (!e) e = Pump([this] { return direct_filled_ > 0 || body_.size() > body_offset_; });
      direct_ = nullptr;
      if (direct_filled_ > 0) return direct_filled_;
      if (e) return e;
    } else if (Error e = Resume()) {
      return e;
    } else if (e = Pump([this] { return body_.size() > body_offset_; }); e) {
      return e;
    }
    if (over_limit_) return Fail();
    if (body_.size() == body_offset_) {
      if (result_ != CURLE_OK) return Fail();
      return std::size_t{0};
    }
    const std::size_t n = std::min(size, body_.size() - body_offset_);
    std::memcpy(buffer, body_.data() + body_offset_, n);
    body_offset_ += n;
    if (body_offset_ == body_.size()) {
      body_.clear();
      body_offset_ = 0;
    }
    return n;
  }

  Result<std::string> ReadAll() {
    if (closed_) return ClosedError();
    collecting_all_ = true;
    if (over_limit_) return Fail();
    const std::size_t limit = settings_->max_body_bytes;
    if (limit > 0 && body_.size() - body_offset_ > limit) return Abort(TooLarge());
    if (body_offset_ > 0) {
      body_.erase(0, body_offset_);
      body_offset_ = 0;
    }
    if (const std::optional<std::uint64_t> length = AnnouncedLength()) {
      // An answer announced as too large is refused before any of it is read.
      if (limit > 0 && *length > limit) return Abort(TooLarge());
      // One allocation instead of growing by doubling. The announcement is the server's word,
      // so it is bounded by the limit; libcurl fails a shorter answer, whose body is dropped.
      const std::uint64_t most = limit > 0 ? limit : kDefaultUnreadBound;
      const std::uint64_t consumed = received_ - body_.size();
      if (*length > consumed) {
        body_.reserve(static_cast<std::size_t>(std::min(*length - consumed, most)));
      }
    }
    if (Error e = Resume()) return e;
    if (Error e = Pump([] { return false; })) return e;
    if (result_ != CURLE_OK) {
      std::string().swap(body_);
      return Fail();
    }
    // Moved, not copied: the body may be as large as the limit.
    std::string rest = std::move(body_);
    body_ = std::string();
    return rest;
  }

  void Close() {
    closed_ = true;
    Detach();
  }

 private:
  // The final answer's body size as its Content-Length announces it, if that is a plain number.
  std::optional<std::uint64_t> AnnouncedLength() const {
    const std::string& length = response_length_;
    if (length.empty() || length.size() > 19 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(length);
  }

  // Lets libcurl go on with a body held back until its reader came (see OnBody). libcurl hands
  // over what it held before this returns, so the reader's buffer must be set first.
  Error Resume() {
    holding_ = false;
    if (!paused_) return {};
    paused_ = false;
    if (const CURLcode rc = curl_easy_pause(channel_->easy.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
      // What was held could not be taken (a limit, say): the transfer ends here.
      Detach();
      finished_ = true;
      result_ = rc;
      std::string().swap(body_);
      return Fail();
    }
    return {};
  }

  Error Wrapped(Error cause) const {
    return Error::Wrap(Prefix(request_.method, request_.url), std::move(cause));
  }

  Error TooLarge() const {
    return Error::New("response body larger than " + std::to_string(settings_->max_body_bytes) +
                      " bytes");
  }

  // How many decoded bytes may wait in body_. ReadAll keeps its limit. Before it, and for a
  // caller of Read, one call of libcurl delivers up to 100 reads of 16 KiB, decoded, at once: the
  // bound is then at least kDefaultUnreadBound, so that legitimate bursts fit.
  std::size_t UnreadBound() const {
    const std::size_t limit = settings_->max_body_bytes;
    if (collecting_all_) return limit;
    return std::max(limit, kDefaultUnreadBound);
  }

  Error Unread() const {
    return Error::New("more than " + std::to_string(UnreadBound()) +
                      " bytes of the response body waiting unread");
  }

  // The error of a transfer that ended without success.
  Error Fail() const {
    if (over_limit_) return Wrapped(collecting_all_ ? TooLarge() : Unread());
    // libcurl's own bound on one header line ends in "out of memory" before we see the line.
    if (headers_too_large_ || (!headers_done_ && result_ == CURLE_OUT_OF_MEMORY)) {
      return Wrapped(Error::New("response headers larger than " +
                                std::to_string(kMaxResponseHeaderBytes) + " bytes"));
    }
    if (result_ == CURLE_OK) {
      return Wrapped(Classified("connection closed before the response was complete"));
    }
    // libcurl's message may quote a URL.
    std::string reason = error_buffer_[0] != '\0' ? internal::RedactUrlsIn(error_buffer_.data())
                                                  : curl_easy_strerror(result_);
    return Wrapped(Classified(std::move(reason)));
  }

  // The sentinel cause of a failed transfer that a caller may retry, or null.
  const Error* Sentinel() const {
    long connect_code = 0;
    if (curl_easy_getinfo(channel_->easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code) ==
            CURLE_OK &&
        connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
      return &ErrConnect();  // the proxy did not open the tunnel
    }
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      // No time limit of libcurl's is set but the one of connecting.
      case CURLE_OPERATION_TIMEDOUT:
        return &ErrConnect();
      case CURLE_OK:
      case CURLE_GOT_NOTHING:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        // The hop's answer had not begun: header_bytes_ counts the whole lines of interim answers
        // too, and the proxy's answer to CONNECT is not passed on.
        return header_bytes_ == 0 ? &ErrNoResponse() : nullptr;
      default:
        return nullptr;
    }
  }

  // `reason` as the error of the transfer, with the sentinel cause that tells what failed.
  Error Classified(std::string reason) const {
    if (const Error* sentinel = Sentinel()) {
      return Error::WithPayload(std::move(reason), CurlFailure{result_}, *sentinel);
    }
    return Error::New(std::move(reason));
  }

  Error BeginHop() {
    CURL* easy = channel_->easy.get();
    curl_easy_reset(easy);
    status_ = 0;
    reason_.clear();
    response_headers_ = Headers();
    header_bytes_ = 0;
    headers_done_ = false;
    finished_ = false;
    result_ = CURLE_OK;
    body_.clear();
    body_offset_ = 0;
    received_ = 0;
    response_length_.clear();
    holding_ = true;
    paused_ = false;
    drained_ = 0;
    draining_ = false;
    error_buffer_[0] = '\0';

    // The first hop's request was checked by Send; a redirect changes it.
    if (hops_++ > 0) {
      if (Error e = internal::CheckRequestHead(request_)) return Wrapped(e);
    }
    // Parsed once for the origin and the user information.
    UrlPtr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, request_.url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
      return Wrapped(Error::New("invalid URL"));
    }
    const std::optional<Origin> origin = OriginOf(parsed.get());
    if (!origin) return Wrapped(Error::New("invalid URL"));
    if (origin->scheme != "https" && origin->scheme != "http") {
      return Wrapped(Error::New("unsupported protocol scheme " + Quote(origin->scheme)));
    }
    // libcurl gets no URL that holds a password, so none of its messages can quote one.
    const std::optional<internal::SplitUrl> target =
        internal::SplitUserInfo(parsed.get(), request_.url);
    if (!target) return Wrapped(Error::New("invalid URL"));
    const internal::ProxySetting& proxy =
        origin->scheme == "https" ? settings_->https_proxy : settings_->http_proxy;
    const bool direct = internal::IsLoopbackHost(origin->host);
    if (!direct && !proxy.valid) {
      return Wrapped(Error::New("the proxy URL in " + proxy.variable + " does not parse"));
    }
    const char* no_file = nullptr;
    const std::string& ca_file = settings_->ca_file;
    const std::string& ca_dir = settings_->ca_dir;
    EasyOptions options(easy);
    options.Set(KIV_CURLOPT(CURLOPT_URL), target->url.c_str())
        .Set(KIV_CURLOPT(CURLOPT_PROTOCOLS_STR), "http,https")
        .Set(KIV_CURLOPT(CURLOPT_PATH_AS_IS), 1L)
        .Set(KIV_CURLOPT(CURLOPT_NOSIGNAL), 1L)
        .Set(KIV_CURLOPT(CURLOPT_FOLLOWLOCATION), 0L)
        .Set(KIV_CURLOPT(CURLOPT_ACCEPT_ENCODING), "")
        .Set(KIV_CURLOPT(CURLOPT_TCP_KEEPALIVE), 1L)
        .Set(KIV_CURLOPT(CURLOPT_ERRORBUFFER), error_buffer_.data())
        .Set(KIV_CURLOPT(CURLOPT_SSLVERSION), static_cast<long>(CURL_SSLVERSION_TLSv1_2))
        .Set(KIV_CURLOPT(CURLOPT_PROXY_SSLVERSION), static_cast<long>(CURL_SSLVERSION_TLSv1_2))
        .Set(KIV_CURLOPT(CURLOPT_SSL_CTX_FUNCTION), &internal::RaiseTlsFloor)
        .Set(KIV_CURLOPT(CURLOPT_SSL_VERIFYPEER), 1L)
        .Set(KIV_CURLOPT(CURLOPT_SSL_VERIFYHOST), 2L)
        .Set(KIV_CURLOPT(CURLOPT_PROXY_SSL_VERIFYPEER), 1L)
        .Set(KIV_CURLOPT(CURLOPT_PROXY_SSL_VERIFYHOST), 2L)
        // An empty setting must not fall back to libcurl's built-in bundle: it was decided when
        // the client was made, and an HTTPS proxy is trusted exactly like the API.
        .Set(KIV_CURLOPT(CURLOPT_CAINFO), ca_file.empty() ? no_file : ca_file.c_str())
        .Set(KIV_CURLOPT(CURLOPT_CAPATH), ca_dir.empty() ? no_file : ca_dir.c_str())
        .Set(KIV_CURLOPT(CURLOPT_PROXY_CAINFO), ca_file.empty() ? no_file : ca_file.c_str())
        .Set(KIV_CURLOPT(CURLOPT_PROXY_CAPATH), ca_dir.empty() ? no_file : ca_dir.c_str())
        .Set(KIV_CURLOPT(CURLOPT_PROXY), direct ? "" : proxy.url.c_str())
        .Set(KIV_CURLOPT(CURLOPT_SUPPRESS_CONNECT_HEADERS), 1L)
        .Set(KIV_CURLOPT(CURLOPT_HEADERFUNCTION), &Exchange::OnHeader)
        .Set(KIV_CURLOPT(CURLOPT_HEADERDATA), static_cast<void*>(this))
        .Set(KIV_CURLOPT(CURLOPT_WRITEFUNCTION), &Exchange::OnBody)
        .Set(KIV_CURLOPT(CURLOPT_WRITEDATA), static_cast<void*>(this));
    if (!settings_->no_proxy.empty()) {
      options.Set(KIV_CURLOPT(CURLOPT_NOPROXY), settings_->no_proxy.c_str());
    }
    if (settings_->connect_timeout > std::chrono::nanoseconds::zero()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(settings_->connect_timeout);
      options.Set(KIV_CURLOPT(CURLOPT_CONNECTTIMEOUT_MS),
                  static_cast<long>(std::min<std::int64_t>(ms.count(), LONG_MAX)));
    }
    if (!direct && proxy.has_credentials()) {
      options.Set(KIV_CURLOPT(CURLOPT_PROXYUSERNAME), proxy.user.c_str())
          .Set(KIV_CURLOPT(CURLOPT_PROXYPASSWORD), proxy.password.c_str());
    }
    if (!target->user.empty() || !target->password.empty()) {
      // Kept in members: libcurl copies them, but the URL of the hop must outlive the transfer.
      options.Set(KIV_CURLOPT(CURLOPT_USERNAME), target->user.c_str())
          .Set(KIV_CURLOPT(CURLOPT_PASSWORD), target->password.c_str());
    }

    const std::string& method = request_.method;
    const bool has_body = !request_.body.empty();
    if (method == "GET" && !has_body) {
      options.Set(KIV_CURLOPT(CURLOPT_HTTPGET), 1L);
    } else if (method == "HEAD" && !has_body) {
      options.Set(KIV_CURLOPT(CURLOPT_NOBODY), 1L);
    } else {
      options.Set(KIV_CURLOPT(CURLOPT_CUSTOMREQUEST), method.c_str());
      if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
        options.Set(KIV_CURLOPT(CURLOPT_POSTFIELDS), request_.body.data())
            .Set(KIV_CURLOPT(CURLOPT_POSTFIELDSIZE_LARGE),
                 static_cast<curl_off_t>(request_.body.size()));
      }
    }

    curl_slist* list = nullptr;
    bool listed = true;
    auto append = [&list, &listed](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next) {
        list = next;
      } else {
        listed = false;
      }
    };
    for (const auto& [name, value] : request_.headers.entries()) {
      // "Name;" is how libcurl is told to send a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own additions that would change what the request says.
    if (!request_.headers.Has("Accept")) append("Accept:");
    if (!request_.headers.Has("Content-Type")) append("Content-Type:");
    append("Expect:");
    header_list_.reset(list);
    if (!listed) return Wrapped(Error::New("cannot build the request headers"));
    options.Set(KIV_CURLOPT(CURLOPT_HTTPHEADER), header_list_.get());
    if (Error e = options.error()) return Wrapped(e);

    if (curl_multi_add_handle(channel_->multi.get(), easy) != CURLM_OK) {
      return Wrapped(Error::New("cannot start the transfer"));
    }
    attached_ = true;
    return {};
  }

  void Detach() {
    if (attached_) {
      curl_multi_remove_handle(channel_->multi.get(), channel_->easy.get());
      attached_ = false;
    }
  }

  // Runs the transfer until `done()` holds or the transfer ends, within the exchange's limits.
  template <class Done>
  Error Pump(Done done) {
    CURLM* multi = channel_->multi.get();
    for (;;) {
      if (done() || finished_) return {};
      if (Error e = request_.context.Err()) return Abort(e);
      const auto now = Clock::now();
      if (timeout_at_ && now >= *timeout_at_) return Abort(ErrTimeout());

      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return Abort(Error::New(curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      if (done() || finished_) return {};

      auto wake_at = now + std::chrono::seconds(1);
      if (timeout_at_) wake_at = std::min(wake_at, *timeout_at_);
      if (auto deadline = request_.context.Deadline()) wake_at = std::min(wake_at, *deadline);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now());
      const int wait_ms = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
        return Abort(Error::New(curl_multi_strerror(mc)));
      }
    }
  }

  Error Abort(Error cause) {
    Detach();  // an unfinished transfer's connection is closed, never reused
    finished_ = true;
    closed_ = true;
    std::string().swap(body_);
    abort_error_ = Wrapped(std::move(cause));
    return abort_error_;
  }

  Error ClosedError() const {
    return abort_error_ ? abort_error_ : Wrapped(Error::New("read on closed response body"));
  }

  void DrainRedirectBody() {
    draining_ = true;
    body_.clear();
    if (Resume()) return;
    (void)Pump([] { return false; });
    Detach();
  }

  Result<std::string> ResolveLocation(const std::string& location) const {
    UrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request_.url.c_str(),
                             CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
      return Error::New("invalid URL");
    }
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
      return Error::New("failed to parse Location header " + Quote(internal::RedactUrl(location)) +
                        ": " + curl_url_strerror(rc));
    }
    return UrlPart(url.get(), CURLUPART_URL);
  }

  // Whether the redirect to `target` may be followed.
  Error CheckRedirect(const std::string& target) const {
    const std::optional<Origin> from = OriginOf(request_.url);
    const std::optional<Origin> to = OriginOf(target);
    const std::string shown = Quote(internal::RedactUrl(target));
    if (!from || !to) return Error::New("invalid redirect target " + shown);
    if (from->scheme == "https" && to->scheme != "https") {
      return Error::New("redirect from https to " + to->scheme + " " + shown + " refused");
    }
    if (*from != *to && !settings_->follow_cross_origin_redirects) {
      return Error::New("redirect to another origin " + shown + " not followed");
    }
    return {};
  }

  void PrepareRedirect(std::string target) {
    const bool keeps_body = status_ == 307 || status_ == 308;
    if (!keeps_body) {
      if (status_ == 303 ? request_.method != "HEAD" : request_.method == "POST") {
        request_.method = "GET";
      }
      request_.body.clear();
      request_.headers.Del("Content-Type");
      request_.headers.Del("Content-Length");
    }
    const std::optional<Origin> from = OriginOf(request_.url);
    const std::optional<Origin> to = OriginOf(target);
    if (!from || !to || *from != *to) {
      // Credentials meant for one origin are not handed to another, nor back later.
      for (const char* name : kCredentialHeaders) request_.headers.Del(name);
    }
    request_.url = std::move(target);
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t n = size * count;
    exchange->header_bytes_ += n;
    if (exchange->header_bytes_ > kMaxResponseHeaderBytes) {
      exchange->headers_too_large_ = true;
      return 0;  // ends the transfer
    }
    exchange->HandleHeaderLine(std::string_view(data, n));
    return n;
  }

  void HandleHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {  // a new answer begins: interim ones are forgotten
      response_headers_ = Headers();
      status_ = 0;
      reason_.clear();
      const auto space = line.find(' ');
      version_ = std::string(line.substr(0, std::min(space, line.size())));
      if (space != std::string_view::npos) {
        std::string_view rest = line.substr(space + 1);
        const auto code_end = rest.find_first_not_of("0123456789");
        const std::string_view code = rest.substr(0, code_end);
        if (!code.empty() && code.size() <= 3) status_ = std::atoi(std::string(code).c_str());
        if (code_end != std::string_view::npos)
          reason_ = std::string(TrimOWS(rest.substr(code_end)));
      }
      return;
    }
    const std::string_view trimmed = TrimOWS(line);
    if (trimmed.empty()) {
      if (status_ >= 200) {
        headers_done_ = true;
        // The length counts the body only as it travels unencoded and unchunked; a HEAD request
        // and these statuses have no body whatever it says.
        const bool bodiless = request_.method == "HEAD" || status_ == 204 || status_ == 304;
        const bool encoded = response_headers_.Has("Content-Encoding");
        if (!bodiless && !encoded && !response_headers_.Has("Transfer-Encoding")) {
          response_length_ = response_headers_.Get("Content-Length");
        }
        // libcurl would hold back all that it decodes from one read, bombs too, beyond our
        // limits: an encoded body is taken in as it comes.
        if (encoded) holding_ = false;
      }
      return;
    }
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    response_headers_.Add(TrimOWS(trimmed.substr(0, colon)), TrimOWS(trimmed.substr(colon + 1)));
  }

  // Receives decoded bytes: libcurl undoes every content encoding first, so the bound below
  // counts what the answer really takes in memory.
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t n = size * count;
    if (exchange->draining_) {
      exchange->drained_ += n;
      return exchange->drained_ > kMaxDrainedBody ? 0 : n;
    }
    if (exchange->holding_) {
      const std::optional<std::uint64_t> length = exchange->AnnouncedLength();
      const std::size_t limit = exchange->settings_->max_body_bytes;
      if (exchange->received_ == 0 && length && *length == n && (limit == 0 || n <= limit)) {
        // The whole body at once, as small answers come: taken in its exact size, and the
        // transfer can end without waiting for the reader.
        exchange->body_.reserve(n);
      } else {
        // Otherwise the bytes wait in libcurl until the caller reads: a reader of the whole
        // body first sizes it from Content-Length, a reader in pieces takes them into its own
        // buffer.
        exchange->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
    }
    const std::size_t bound = exchange->UnreadBound();
    const std::size_t unread = exchange->body_.size() - exchange->body_offset_;
    const std::size_t direct_room =
        exchange->direct_ != nullptr ? exchange->direct_size_ - exchange->direct_filled_ : 0;
    const std::size_t waiting = n > direct_room ? n - direct_room : 0;
    if (bound > 0 && (waiting > bound || unread > bound - waiting)) {
      exchange->over_limit_ = true;
      return 0;  // ends the transfer
    }
    exchange->received_ += n;
    std::size_t rest = n;
    if (exchange->direct_ != nullptr) {
      const std::size_t fits = std::min(n, exchange->direct_size_ - exchange->direct_filled_);
      std::memcpy(exchange->direct_ + exchange->direct_filled_, data, fits);
      exchange->direct_filled_ += fits;
      data += fits;
      rest -= fits;
    }
    exchange->body_.append(data, rest);
    return n;
  }

  std::shared_ptr<ChannelPool> pool_;
  std::unique_ptr<Channel> channel_;
  std::shared_ptr<const TransportSettings> settings_;
  Error abort_error_;  // why the exchange was cut short
  HttpRequest request_;
  std::optional<Clock::time_point> timeout_at_;
  Context::Subscription subscription_;
  SlistPtr header_list_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};

  int hops_ = 0;  // begun so far
  bool attached_ = false;
  bool finished_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::string reason_;
  std::string version_;
  Headers response_headers_;
  std::size_t header_bytes_ = 0;  // of the present hop, interim answers included
  bool headers_too_large_ = false;
  bool headers_done_ = false;
  std::string body_;
  std::size_t body_offset_ = 0;
  bool draining_ = false;
  std::size_t drained_ = 0;
  bool collecting_all_ = false;
  bool over_limit_ = false;
  std::string response_length_;  // the final answer's Content-Length where it sizes the body
  std::uint64_t received_ = 0;   // decoded bytes of the final answer's body so far
  bool holding_ = false;         // the body is held back until Read or ReadAll (see OnBody)
  bool paused_ = false;          // libcurl holds back the body
  char* direct_ = nullptr;       // the buffer of a Read that libcurl writes into directly
  std::size_t direct_size_ = 0;
  std::size_t direct_filled_ = 0;
};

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

  Result<HttpResponse> Send(HttpRequest request) override {
    if (const CURLcode rc = GlobalInit(); rc != CURLE_OK) {
      return Error::Wrap(
          Prefix(request.method, request.url),
          Error::New(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc)));
    }
    // Before any connection is made, so that nothing of a bad request leaves.
    if (Error e = internal::CheckRequestHead(request)) {
      return Error::Wrap(Prefix(request.method, request.url), std::move(e));
    }
    std::unique_ptr<Channel> channel = pool_->Take();
    if (!channel) {
      return Error::Wrap(Prefix(request.method, request.url),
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
    response.headers = exchange->TakeHeaders();
    response.version = exchange->version();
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
