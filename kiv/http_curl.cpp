// The built-in HTTP client, on libcurl's multi interface so that a context's cancellation can
// interrupt any wait at once.
#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kiv/http.hpp"
#include "kiv/quote.hpp"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// A redirect answer's body is read and dropped so that its connection can serve the next hop;
// beyond this size the connection is closed instead.
constexpr std::size_t kMaxDrainedBody = 64 * 1024;

// A function-local static is initialised once even when several threads arrive together, so
// repeated calls cost nothing. libcurl wants its global set-up finished before other calls into
// it, which is why NewHttpClient calls this before it builds a client.
void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// libcurl's handles are allocated inside the library and have to go back through its own cleanup
// functions; these deleters let unique_ptr do that on every return path.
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

// getenv returns null for a variable that is not set, and a std::string must not be built from
// null, so an unset variable and an empty one look the same to callers.
std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The upper-case name wins. A variable that is set but empty counts as absent, so the lower-case
// one is still consulted.
std::string FirstEnv(const char* upper, const char* lower) {
  std::string value = GetEnv(upper);
  return value.empty() ? GetEnv(lower) : value;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// True when one of the folders (separated by ':') holds an entry named like "5ad8a5d6.0", the
// form in which OpenSSL looks certificates up by subject.
bool HasHashedCertificates(const std::string& folders) {
  std::size_t start = 0;
  // The bound is inclusive so that the last folder, which has no ':' after it, is still visited.
  // For "a:b" (size 3) start goes 0, 2, 4 and the loop ends after two folders.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    // An empty element or a folder that cannot be opened is skipped, and the search goes on with
    // the next one.
    std::unique_ptr<DIR, DirCloser> dir(folder.empty() ? nullptr : opendir(folder.c_str()));
    if (!dir) continue;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      // Eight lower-case hex digits, a dot at index 8, then digits up to the end. "5ad8a5d6.0"
      // passes; "5ad8a5d6.r0" does not, because index 9 is no digit. The size test comes first so
      // that name[8] is within the text.
      if (name.size() >= 10 && name[8] == '.' && name.find_first_not_of("0123456789abcdef") == 8 &&
          name.find_first_not_of("0123456789", 9) == std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

// What the process environment says, read once per client.
struct Settings {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
  std::string ca_file;
  std::string ca_dir;
  std::chrono::nanoseconds default_timeout{0};
  int max_redirects = 10;
  std::size_t max_body_bytes = 0;
};

// Resolves environment and options into plain values that stay constant for the client's life.
// ca_dir has to be settled before ca_file, because the choice of the bundle depends on what the
// folder holds.
Settings ReadSettings(const HttpClientOptions& options) {
  Settings s;
  s.https_proxy = FirstEnv("HTTPS_PROXY", "https_proxy");
  // Under CGI, HTTP_PROXY comes from the client's "Proxy:" header and must not be trusted.
  s.http_proxy = GetEnv("REQUEST_METHOD").empty() ? FirstEnv("HTTP_PROXY", "http_proxy")
                                                  : GetEnv("http_proxy");
  s.no_proxy = FirstEnv("NO_PROXY", "no_proxy");
  s.ca_file = GetEnv("SSL_CERT_FILE");
  s.ca_dir = GetEnv("SSL_CERT_DIR");
  const curl_version_info_data* built_in = curl_version_info(CURLVERSION_NOW);
  // capath and cainfo are the locations libcurl was built with; either may be null, and a
  // std::string cannot be assigned from null.
  if (s.ca_dir.empty() && built_in->capath != nullptr) s.ca_dir = built_in->capath;
  // The system's folder holds the same authorities as its bundle file, but a handshake reads only
  // the few it needs from it, where the bundle would be parsed whole by every process (tens of
  // milliseconds). The bundle stays the source only where the folder has no hashed entries.
  if (s.ca_file.empty() && !HasHashedCertificates(s.ca_dir) && built_in->cainfo != nullptr) {
    s.ca_file = built_in->cainfo;
  }
  s.default_timeout = options.timeout;
  s.max_redirects = options.max_redirects;
  s.max_body_bytes = options.max_body_bytes;
  return s;
}

// CR and LF are stripped at the end only, since libcurl hands over header lines with their line
// ending still attached.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// An IPv6 host from a URL comes in brackets, so "[::1]" is reduced to "::1" before it is compared.
bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return EqualFoldASCII(host, "localhost") || host == "::1" || host.starts_with("127.");
}

// The text is allocated by libcurl and must be released with curl_free, hence the copy. A missing
// part and a failed lookup both give an empty result.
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
  // Members are destroyed in reverse order, so the easy handle is cleaned up before the multi
  // handle it was used with.
  MultiPtr multi{curl_multi_init()};
  EasyPtr easy{curl_easy_init()};
};

// Lends each channel to one exchange at a time, so the handles themselves need no lock; the mutex
// guards just the idle list. A new channel is made when none is idle, so the pool grows with the
// number of exchanges open at once.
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
    // Created outside the lock so that other threads are not held up. A channel with either handle
    // missing is dropped, and the caller gets null.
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
           std::shared_ptr<const Settings> settings, HttpRequest request)
      : pool_(std::move(pool)),
        channel_(std::move(channel)),
        settings_(std::move(settings)),
        request_(std::move(request)) {
    // The clock starts here, once, so the limit covers all redirects and the later reading of the
    // body together. A zero or negative value leaves timeout_at_ unset, which Pump takes as no
    // limit.
    const auto timeout = request_.timeout.value_or(settings_->default_timeout);
    if (timeout > std::chrono::nanoseconds::zero()) {
      timeout_at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    }
    CURLM* multi = channel_->multi.get();
    // curl_multi_wakeup may be called from another thread while this one waits in curl_multi_poll.
    // The callback captures the multi handle alone and touches no state of the exchange; Pump then
    // finds the cancellation through the context.
    subscription_ = request_.context.OnCancel([multi] { curl_multi_wakeup(multi); });
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ~Exchange() {
    // The order matters: the transfer leaves the multi handle first, then the cancellation
    // callback is dropped, and only then does the channel return to the pool. Otherwise the next
    // exchange could receive a busy handle or be woken by this request's context.
    Detach();
    subscription_ = {};
    if (channel_) pool_->Give(std::move(channel_));
  }

  // Sends the request, following redirects, until the final response's headers have arrived.
  Error Start() {
    for (int redirects = 0;; ++redirects) {
      // Each pass is one hop: BeginHop resets the per-hop state, and Pump runs until the headers
      // are complete. Pump also returns without error when the transfer merely ends, which is why
      // headers_done_ is tested again afterwards.
      if (Error e = BeginHop()) return e;
      if (Error e = Pump([this] { return headers_done_; })) return e;
      if (!headers_done_) return Fail();  // the transfer ended before a complete answer

      std::string location = response_headers_.Get("Location");
      const bool redirect =
          status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
      // A redirect status without a Location is handed to the caller as an ordinary response. Body
      // bytes that came along with the headers already wait in body_.
      if (!redirect || location.empty()) return {};

      Result<std::string> target = ResolveLocation(location);
      if (!target) return Wrapped(target.error());
      // With a limit of 10, ten redirects are followed and the eleventh redirect answer fails with
      // "stopped after 10 redirects". The error names the target that was not visited.
      if (redirects >= settings_->max_redirects) {
        return Error::Wrap(Prefix(request_.method, *target),
                           Error::New("stopped after " + std::to_string(redirects) + " redirects"));
      }
      // Draining also detaches the transfer, and that has to come before PrepareRedirect: libcurl
      // holds a pointer into request_.body, which PrepareRedirect may clear. PrepareRedirect in
      // turn needs status_, which the next BeginHop resets.
      DrainRedirectBody();
      PrepareRedirect(std::move(*target));
    }
  }

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  Headers TakeHeaders() { return std::move(response_headers_); }
  const HttpRequest& request() const { return request_; }

  Result<std::size_t> Read(char* buffer, std::size_t size) {
    if (closed_) return ClosedError();
    // Bytes already buffered are served without touching the network, the time limit or the
    // context.
    if (Error e = Pump([this] { return body_.size() > body_offset_; })) return e;
    // Nothing buffered after Pump means the transfer has ended. A failure is reported only here,
    // so bytes that arrived before it are delivered first; a good end gives 0.
    if (body_.size() == body_offset_) {
      if (result_ != CURLE_OK) return Fail();
      return std::size_t{0};
    }
    const std::size_t n = std::min(size, body_.size() - body_offset_);
    std::memcpy(buffer, body_.data() + body_offset_, n);
    body_offset_ += n;
    // Emptying the buffer once it is consumed keeps a long piecewise read from accumulating the
    // whole body.
    if (body_offset_ == body_.size()) {
      body_.clear();
      body_offset_ = 0;
    }
    return n;
  }

  Result<std::string> ReadAll() {
    if (closed_) return ClosedError();
    // Tells OnBody to enforce the size limit from now on; reading in pieces with Read leaves it
    // off.
    collecting_all_ = true;
    const std::size_t limit = settings_->max_body_bytes;
    // An answer announced as too large is refused before any of it is read.
    const std::string length = response_length_;
    // At most 19 digits are accepted, which always fit an unsigned 64-bit number, so stoull cannot
    // overflow or throw. With a limit of 67108864, a length of "67108865" is refused and
    // "67108864" goes on.
    if (limit > 0 && !length.empty() && length.size() < 20 &&
        length.find_first_not_of("0123456789") == std::string::npos &&
        std::stoull(length) > limit) {
      return Abort(TooLarge());
    }
    // The condition never holds, so Pump returns only when the transfer ends or a limit cuts it
    // short.
    if (Error e = Pump([] { return false; })) return e;
    if (result_ != CURLE_OK) return Fail();
    // Starts at the offset, so bytes handed out by earlier Read calls are not repeated.
    std::string rest = body_.substr(body_offset_);
    body_.clear();
    body_offset_ = 0;
    return rest;
  }

  void Close() {
    closed_ = true;
    Detach();
  }

 private:
  static std::string Prefix(std::string_view method, std::string_view url) {
    return std::string(method) + " " + Quote(url);
  }
  std::string Prefix() const { return Prefix(request_.method, request_.url); }
  Error Wrapped(Error cause) const { return Error::Wrap(Prefix(), std::move(cause)); }

  Error TooLarge() const {
    return Error::New("response body larger than " + std::to_string(settings_->max_body_bytes) +
                      " bytes");
  }

  // The error of a transfer that ended without success.
  Error Fail() const {
    // Checked first because libcurl sees just a refused write, and its own message would hide the
    // real reason.
    if (over_limit_) return Wrapped(TooLarge());
    if (result_ == CURLE_OK) {
      return Wrapped(Error::New("connection closed before the response was complete"));
    }
    // The error buffer holds the more specific message when libcurl wrote one; the generic text
    // for the code is the fallback.
    std::string reason =
        error_buffer_[0] != '\0' ? error_buffer_.data() : curl_easy_strerror(result_);
    return Wrapped(Error::New(std::move(reason)));
  }

  Error BeginHop() {
    CURL* easy = channel_->easy.get();
    // Clears every option of the previous hop or exchange, including pointers to callbacks' data
    // and buffers that may no longer exist. Connections survive, since they belong to the multi
    // handle's cache.
    curl_easy_reset(easy);
    status_ = 0;
    reason_.clear();
    response_headers_ = Headers();
    headers_done_ = false;
    finished_ = false;
    result_ = CURLE_OK;
    body_.clear();
    body_offset_ = 0;
    drained_ = 0;
    draining_ = false;
    error_buffer_[0] = '\0';

    UrlPtr url(curl_url());
    // CURLU_NON_SUPPORT_SCHEME lets a URL with a foreign scheme parse, so that the check below can
    // name the scheme instead of reporting an invalid URL.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request_.url.c_str(),
                             CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
      return Wrapped(Error::New("invalid URL"));
    }
    const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    if (scheme != "https" && scheme != "http") {
      return Wrapped(Error::New("unsupported protocol scheme " + Quote(scheme)));
    }
    const std::string host = UrlPart(url.get(), CURLUPART_HOST);
    // Chosen anew for each hop, as a redirect can change the scheme.
    const std::string& proxy = scheme == "https" ? settings_->https_proxy : settings_->http_proxy;

    curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl from using signals, which act on the whole process and do not mix with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Start follows redirects itself, so that it can count them and rewrite method, body and
    // headers between hops.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(easy, CURLOPT_PROXY, IsLoopbackHost(host) ? "" : proxy.c_str());
    // Keeps a proxy's answer to CONNECT out of OnHeader. Its "200" followed by a blank line would
    // otherwise count as the final response's headers.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings_->no_proxy.empty()) {
      curl_easy_setopt(easy, CURLOPT_NOPROXY, settings_->no_proxy.c_str());
    }
    // An empty setting must not fall back to libcurl's built-in bundle: it was decided above.
    curl_easy_setopt(easy, CURLOPT_CAINFO,
                     settings_->ca_file.empty() ? nullptr : settings_->ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH,
                     settings_->ca_dir.empty() ? nullptr : settings_->ca_dir.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    const std::string& method = request_.method;
    const bool has_body = !request_.body.empty();
    if (method == "GET" && !has_body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !has_body) {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // Replaces just the method's name; the body options below decide whether content is sent.
      // POST, PUT and PATCH set them even for an empty body, so that the request states a length
      // of zero.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
        // libcurl does not copy this data, so request_.body must stay unchanged until the transfer
        // is detached. The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_.body.size()));
      }
    }

    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next) list = next;
    };
    for (const auto& [name, value] : request_.headers.entries()) {
      // "Name;" is how libcurl is told to send a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own additions that would change what the request says.
    if (!request_.headers.Has("Accept")) append("Accept:");
    if (!request_.headers.Has("Content-Type")) append("Content-Type:");
    // Without this libcurl may add "Expect: 100-continue" to a larger body and hold it back while
    // waiting for an interim answer.
    append("Expect:");
    // libcurl keeps a pointer to the list, so the exchange owns it for the length of the transfer.
    // Replacing the previous hop's list is possible here because the reset above removed the
    // handle's reference to it.
    header_list_.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_.get());

    if (curl_multi_add_handle(channel_->multi.get(), easy) != CURLM_OK) {
      return Wrapped(Error::New("cannot start the transfer"));
    }
    // Set only after a successful add, so Detach never removes a handle that was not added.
    attached_ = true;
    return {};
  }

  // May be called repeatedly: the destructor, Close, Abort and the redirect path all come through
  // here.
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
      // An empty error means that the condition holds or that the transfer is over, even if it
      // failed. Callers therefore look at their own condition or at result_ next.
      if (done() || finished_) return {};
      // Cancellation is checked before the time limit, so it is the cause reported when both
      // apply.
      if (Error e = request_.context.Err()) return Abort(e);
      const auto now = Clock::now();
      if (timeout_at_ && now >= *timeout_at_) return Abort(ErrTimeout());

      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return Abort(Error::New(curl_multi_strerror(mc)));
      }
      int queued = 0;
      // The end of a transfer is announced only through this queue. The channel carries a single
      // easy handle, so a DONE message can only be about this exchange.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      if (done() || finished_) return {};

      // Waits for at most a second, or less if the time limit or the context's deadline is nearer.
      // Socket activity and libcurl's own timers end the wait earlier.
      auto wake_at = now + std::chrono::seconds(1);
      if (timeout_at_) wake_at = std::min(wake_at, *timeout_at_);
      if (auto deadline = request_.context.Deadline()) wake_at = std::min(wake_at, *deadline);
      // Rounded up so that the last fraction is slept through: 0.4 ms left becomes a wait of 1 ms,
      // where 0 would spin until the deadline. A deadline already past gives a negative count,
      // which is raised to 0.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now());
      const int wait_ms = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
      // A wake-up sent between the context check and this call is not lost: libcurl remembers it
      // and the poll returns at once.
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
        return Abort(Error::New(curl_multi_strerror(mc)));
      }
    }
  }

  Error Abort(Error cause) {
    Detach();  // an unfinished transfer's connection is closed, never reused
    finished_ = true;
    closed_ = true;
    // Kept so that later reads repeat the real cause, such as a time-out, rather than a plain
    // "read on closed response body".
    abort_error_ = Wrapped(std::move(cause));
    return abort_error_;
  }

  Error ClosedError() const {
    return abort_error_ ? abort_error_ : Wrapped(Error::New("read on closed response body"));
  }

  // The outcome is ignored because the redirect is already known. A body beyond the cap ends the
  // transfer through OnBody, and a time limit reached here is met again by the next hop's Pump.
  void DrainRedirectBody() {
    draining_ = true;
    body_.clear();
    (void)Pump([] { return false; });
    Detach();
  }

  Result<std::string> ResolveLocation(const std::string& location) const {
    UrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request_.url.c_str(),
                             CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
      return Error::New("invalid URL");
    }
    // Setting a URL on a handle that already holds one resolves it against that one, so a Location
    // of "/b" keeps the current scheme and host while an absolute one replaces them.
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
      return Error::New("failed to parse Location header " + Quote(location) + ": " +
                        curl_url_strerror(rc));
    }
    return UrlPart(url.get(), CURLUPART_URL);
  }

  void PrepareRedirect(std::string target) {
    const bool keeps_body = status_ == 307 || status_ == 308;
    if (!keeps_body) {
      // After 303 every method but HEAD becomes GET; after 301 and 302 POST does. A POST answered
      // with 302 thus goes on as a GET without body, while 307 and 308 repeat method and body
      // unchanged.
      if (status_ == 303 ? request_.method != "HEAD" : request_.method == "POST") {
        request_.method = "GET";
      }
      request_.body.clear();
      // These describe the body that was just dropped and would be wrong for the next request.
      request_.headers.Del("Content-Type");
      request_.headers.Del("Content-Length");
    }
    if (HostOf(target) != HostOf(request_.url)) {
      // Credentials meant for one host are not handed to another.
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        request_.headers.Del(name);
      }
    }
    request_.url = std::move(target);
  }

  static std::string HostOf(const std::string& text) {
    UrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
      return {};
    }
    std::string host = UrlPart(url.get(), CURLUPART_HOST);
    // Host names do not depend on letter case, so they are folded before being compared; the
    // explicit ranges keep the result independent of the locale.
    std::transform(host.begin(), host.end(), host.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return host;
  }

  // libcurl calls back through a plain C function pointer, so the exchange arrives as the user
  // pointer. Returning any other count than the one received would abort the transfer.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::string_view line(data, size * count);
    exchange->HandleHeaderLine(line);
    return size * count;
  }

  void HandleHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {  // a new answer begins: interim ones are forgotten
      response_headers_ = Headers();
      status_ = 0;
      reason_.clear();
      // For "HTTP/1.1 404 Not Found" the code is "404" and the reason "Not Found". "HTTP/2 200"
      // has no phrase, so reason_ stays empty and Send fills in the standard one. A code longer
      // than three digits leaves status_ at 0.
      const auto space = line.find(' ');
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
      // A blank line ends a header block, but after an interim answer such as 100 the wait goes
      // on: the next status line clears what was collected.
      if (status_ >= 200) {
        headers_done_ = true;
        // Copied because TakeHeaders moves the headers out before the body is read, and ReadAll
        // still needs the length.
        response_length_ = response_headers_.Get("Content-Length");
      }
      return;
    }
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    // Add rather than Set, so that a header sent several times, such as Set-Cookie, keeps all its
    // values.
    response_headers_.Add(TrimOWS(trimmed.substr(0, colon)), TrimOWS(trimmed.substr(colon + 1)));
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t n = size * count;
    if (exchange->draining_) {
      exchange->drained_ += n;
      // Accepting fewer bytes than offered makes libcurl fail the transfer and close its
      // connection, which bounds the time spent on a body nobody reads.
      return exchange->drained_ > kMaxDrainedBody ? 0 : n;
    }
    const std::size_t limit = exchange->settings_->max_body_bytes;
    // Counts unread bytes plus the new piece: with a limit of 100 and 90 waiting, a piece of 20
    // makes 110 and is refused. over_limit_ lets Fail name the size as the cause.
    if (exchange->collecting_all_ && limit > 0 &&
        exchange->body_.size() - exchange->body_offset_ + n > limit) {
      exchange->over_limit_ = true;
      return 0;  // ends the transfer
    }
    exchange->body_.append(data, n);
    return n;
  }

  // Shared ownership of pool and settings lets a response body outlive the client that produced
  // it; the channel still finds its way back.
  std::shared_ptr<ChannelPool> pool_;
  std::unique_ptr<Channel> channel_;
  std::shared_ptr<const Settings> settings_;
  Error abort_error_;  // why the exchange was cut short
  HttpRequest request_;
  std::optional<Clock::time_point> timeout_at_;
  Context::Subscription subscription_;
  SlistPtr header_list_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};

  bool attached_ = false;
  bool finished_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::string reason_;
  Headers response_headers_;
  bool headers_done_ = false;
  std::string body_;
  std::size_t body_offset_ = 0;
  bool draining_ = false;
  std::size_t drained_ = 0;
  bool collecting_all_ = false;
  bool over_limit_ = false;
  std::string response_length_;  // the final answer's Content-Length, if any
};

// Ties the exchange's life to the response: destroying the body destroys the exchange, which
// returns its channel to the pool. Close only stops the transfer, and the channel stays borrowed
// until then.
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
      : settings_(std::make_shared<const Settings>(ReadSettings(options))) {}

  Result<HttpResponse> Send(HttpRequest request) override {
    std::unique_ptr<Channel> channel = pool_->Take();
    // Handled before the request is moved into the exchange, as the error text still needs its
    // method and URL.
    if (!channel) {
      return Error::Wrap(request.method + " " + Quote(request.url),
                         Error::New("cannot create a transfer handle"));
    }
    auto exchange =
        std::make_unique<Exchange>(pool_, std::move(channel), settings_, std::move(request));
    // On failure the exchange is destroyed on return, which detaches the transfer and gives the
    // channel back.
    if (Error e = exchange->Start()) return e;
    HttpResponse response;
    response.status_code = exchange->status();
    const std::string reason =
        exchange->reason().empty() ? StatusText(exchange->status()) : exchange->reason();
    // With a reason this gives "404 Not Found"; a code with neither a sent nor a standard phrase
    // gives the bare number without a trailing space.
    response.status = std::to_string(exchange->status()) + (reason.empty() ? "" : " " + reason);
    response.headers = exchange->TakeHeaders();
    // Taken from the exchange because redirects may have changed both. They must be copied before
    // the exchange is moved into the body below.
    response.method = exchange->request().method;
    response.url = exchange->request().url;
    response.body = std::make_unique<ExchangeBody>(std::move(exchange));
    return response;
  }

 private:
  // Settings are const after construction and the pool locks itself, so concurrent Send calls
  // share no other state in this object.
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<ChannelPool> pool_ = std::make_shared<ChannelPool>();
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  GlobalInit();
  return std::make_shared<CurlHttpClient>(options);
}

}  // namespace kiv
