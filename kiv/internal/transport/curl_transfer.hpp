// SPDX-License-Identifier: Apache-2.0
// One transfer of the built-in HTTP client: a request through its redirects, then the final
// answer's body.
//
// It runs on libcurl's multi interface, one easy handle to a multi handle, so that every wait is a
// poll that a context's cancellation wakes at once and that ends at the transfer's time limit. A
// channel (the pair, channel_pool.hpp) outlives its transfers. Redirects are followed here, not by
// libcurl, so that each hop is checked (scheme, origin, credentials) before it is sent. The body
// stays in libcurl until its reader comes (BodyBuffer), so that an answer is never held twice and
// never beyond its bounds. Each hop watches its request leave, so that a failure can tell "not
// sent" from "sent, no answer". A kept connection is looked at before it carries a request: one on
// which anything waits (a TLS close_notify, a FIN, a reset, an HTTP/2 GOAWAY) was closed by the
// server and is never written on. libcurl's own second sending of a request on a new connection
// goes ahead once where the first provably did not arrive, or where the request may be repeated
// (the keep-alive race); otherwise it is refused.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/http.hpp"
#include "kiv/internal/transport/body_buffer.hpp"
#include "kiv/internal/transport/channel_pool.hpp"
#include "kiv/internal/transport/curl_handles.hpp"
#include "kiv/internal/transport/origin.hpp"
#include "kiv/internal/transport/response_head.hpp"
#include "kiv/internal/transport/transport_settings.hpp"

namespace kiv::internal {

// A connection of an event loop idle this long is not reused, and is closed.
inline constexpr int kLoopConnectionIdleSeconds = 60;

// What a transfer on an event loop takes from the loop: the multi handle that its hops join, and
// the loop's keeping of sockets. Those belong to the loop, not to the transfer: a connection
// outlives the transfer that opened it in the loop's connection cache, and keeps the close
// callback of the handle that opened it.
struct SharedMulti {
  CURLM* multi = nullptr;
  std::uint64_t call = 0;                               // the loop's name of the transfer's call
  void* data = nullptr;                                 // of both callbacks
  void (*opened)(void* data, curl_socket_t) = nullptr;  // a connection's socket was made
  // A new connection is ready to carry a request (its TLS handshake done): what it speaks.
  void (*connected)(void* data, CURL* easy) = nullptr;
  // A request goes out once more, on another connection than the one that failed under it.
  void (*resent)(void* data) = nullptr;
  // Calls wait for a connection being made that may carry them as HTTP/2 streams.
  bool pipewait = true;
  curl_closesocket_callback close = nullptr;
};

// One thread at a time; gives its channel back to the pool when destroyed.
//
// A transfer runs either on its channel's own multi handle, driven by the calling thread (Start,
// then the body's reads), or on an event loop's (`shared`): BeginOnLoop starts it, and the loop
// reports each hop's end to HopFinished, which goes on with the next hop or gives the answer,
// its body read whole within the bounds. The loop bounds its time and watches its context.
class Transfer {
 public:
  Transfer(std::shared_ptr<ChannelPool> pool, std::unique_ptr<Channel> channel,
           std::shared_ptr<const TransportSettings> settings, HttpRequest request,
           std::optional<SharedMulti> shared = std::nullopt);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Sends the request, following redirects, until the final response's headers have arrived.
  Error Start();

  int status() const { return hop_.head.status; }
  const std::string& reason() const { return hop_.head.reason; }
  const std::string& version() const { return hop_.head.version; }
  Headers TakeHeaders() { return std::move(hop_.head.headers); }
  const HttpRequest& request() const { return request_; }

  // The final answer's status line and headers, as the HTTP layer gives them; no body yet.
  HttpResponse TakeResponseHead();

  // On an event loop: starts the first hop. An error ends the transfer at once.
  Error BeginOnLoop();
  // On an event loop, once libcurl ended the present hop with `result`: nothing while a further
  // hop runs (a redirect, or the request once more on a new connection), else the answer with its
  // body whole, or the failure.
  std::optional<Result<HttpResponse>> HopFinished(CURLcode result);
  // On an event loop: a hop that has no connection yet, nor one being made, joins the multi
  // handle again, so that libcurl chooses its connection anew (nothing of it was sent).
  void RestartIfUnconnected();
  // The call that the loop runs this transfer for.
  std::uint64_t loop_call() const { return shared_ ? shared_->call : 0; }
  // Ends a transfer on an event loop with `cause`: its error.
  Error Cancel(Error cause) { return Abort(std::move(cause)); }

  // The body, as ResponseBody reads it.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  Result<std::string> ReadAll();
  void Close();

 private:
  // What one hop learns; reset as a whole when the next begins.
  struct Hop {
    ResponseHead head;
    std::size_t header_bytes = 0;  // interim answers included
    bool headers_too_large = false;
    bool finished = false;  // libcurl is done with the transfer
    CURLcode result = CURLE_OK;
    // Whether the hop's request may have reached the server (see CloseAttempt).
    bool issued = false;                    // bytes of it were written on an earlier connection
    bool request_open = false;              // a connection is ready and may be carrying it
    bool resend_refused = false;            // libcurl's own second sending was stopped
    curl_off_t request_bytes_at_start = 0;  // RequestBytes() when that connection was ready
    const ProxySetting* proxy = nullptr;    // the hop's proxy, of settings_; null: direct
    int sendings = 0;                       // connections that were ready to carry it
    bool opened = false;                    // a socket was opened since the last of them
    bool kept = false;  // the last of them was kept from before, not opened for it
    // What libcurl's trace told of an HTTP/2 stream on a kept connection: its id, and the last
    // stream that a GOAWAY said the server processed; of the connection that carries the request
    // now, cleared when another one does.
    std::uint32_t stream = 0;
    std::optional<std::uint32_t> goaway_last;
    // On an event loop: the final answer announced a body beyond the bound.
    bool body_too_large = false;
  };

  // Begins the next hop, or (`again`) the present hop's request once more on a new connection.
  Error BeginHop(bool again = false);
  // Checks the hop's request and chooses its proxy; fills `target` and `proxy` (null: direct).
  Error PlanHop(bool again, SplitUrl& target, const ProxySetting*& proxy);
  // Whether the hop's HTTP/2 stream failed on a kept connection so that it goes out once more.
  bool StreamMayGoAgain() const;
  // Whether a GOAWAY left the hop's HTTP/2 stream unprocessed (RFC 9113, section 8.7).
  bool AboveGoaway() const;
  // The origin of the hop's URL, parsed once: from the channel when the URL begins with the
  // authority it served last. Fills `target`.
  Result<Origin> OriginOfHop(SplitUrl& target);
  // Whether the transfer ended so that the handle may serve the next one as it is.
  bool EndedCleanly() const;
  void Detach();
  template <class Done>
  Error Pump(Done done);
  Error Resume();
  Error Abort(Error cause);
  void DrainRedirectBody();

  Error Wrapped(Error cause) const;
  Error TooLarge() const;
  Error Fail() const;
  Error Classified(std::string reason) const;
  bool FailedAtProxy() const;
  const Error* Sentinel() const;
  const Error* HopSentinel() const;
  Error ClosedError() const;

  bool RequestIssued() const;
  curl_off_t RequestBytes() const;
  void CloseAttempt();
  bool MaySendAgain() const;
  bool StreamRefused() const;
  bool AllowNewConnection();

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static int OnSocket(void* self, curl_socket_t socket, curlsocktype purpose);
  static int OnRequestReady(void* self, char* remote_ip, char* local_ip, int remote_port,
                            int local_port);
  static int OnSocketClose(void* self, curl_socket_t socket);
  // On an event loop, where a hop runs its body to the end: at the final head, whether the body
  // is kept whole or, for a redirect, drained. False: the announced body is beyond the bound.
  bool ChooseBodyOnLoop();
  static int OnTrace(CURL* easy, curl_infotype type, char* data, std::size_t size, void* self);

  std::shared_ptr<ChannelPool> pool_;
  std::unique_ptr<Channel> channel_;
  std::optional<SharedMulti> shared_;  // set on an event loop
  CURLM* multi_;                       // the channel's, or the loop's
  std::shared_ptr<const TransportSettings> settings_;
  Error abort_error_;  // why the transfer was cut short
  HttpRequest request_;
  std::optional<std::chrono::steady_clock::time_point> timeout_at_;
  Context::Subscription subscription_;
  int hops_ = 0;  // begun so far
  // Sendings of the request after its first, let through: on HTTP/2 connections that many calls
  // share, a GOAWAY may end the connection that carried it the second time too.
  static constexpr int kMostResends = 8;
  int resent_ = 0;
  bool libcurl_resent_ = false;  // libcurl tried a second sending, let through or not
  bool attached_ = false;
  bool closed_ = false;
  Hop hop_;
  BodyBuffer body_;
};

}  // namespace kiv::internal
