// SPDX-License-Identifier: Apache-2.0
// How a transfer tells what failed: "not sent" (ErrConnect) while nothing of the request was
// handed to a connection, "sent, no answer" (ErrNoResponse) once it may have been read, and when
// libcurl's own second sending of a request on a new connection is let through.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "kiv/internal/transport/curl_transfer.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/request_head.hpp"

namespace kiv::internal {
namespace {

// The payload of a classified transfer failure, whose text is libcurl's alone.
struct CurlFailure {
  CURLcode code;
};

}  // namespace

// The error of a transfer that ended without success.
Error Transfer::Fail() const {
  if (body_.over_limit()) {
    if (body_.collecting_all()) return Wrapped(TooLarge());
    return Wrapped(Error::New("more than " + std::to_string(body_.UnreadBound()) +
                              " bytes of the response body waiting unread"));
  }
  // libcurl's own bound on one header line ends in "out of memory" before we see the line.
  if (hop_.headers_too_large || (!hop_.head.done && hop_.result == CURLE_OUT_OF_MEMORY)) {
    return Wrapped(Error::New("response headers larger than " +
                              std::to_string(kMaxResponseHeaderBytes) + " bytes"));
  }
  if (hop_.resend_refused) {
    return Wrapped(Classified(RequestIssued() ? "connection closed before any answer, after the "
                                                "request was sent; not sent again"
                                              : "connection closed before the request was sent, "
                                                "twice; not sent again"));
  }
  if (hop_.result == CURLE_OK) {
    return Wrapped(Classified("connection closed before the response was complete"));
  }
  // libcurl's message may quote a URL.
  const char* message = channel_->error_buffer.data();
  std::string reason = message[0] != '\0' ? RedactUrlsIn(message) : curl_easy_strerror(hop_.result);
  // libcurl names the proxy's address as it would the server's.
  if (FailedAtProxy()) reason = ProxyPhrase(*hop_.proxy) + ": " + reason;
  return Wrapped(Classified(std::move(reason)));
}

// Whether the transfer failed in its connection to the proxy: before anything of the request was
// sent and before the proxy opened a tunnel (or, without one, before it had the request).
bool Transfer::FailedAtProxy() const {
  if (hop_.proxy == nullptr || Sentinel() != &ErrConnect()) return false;
  long connect_code = 0;
  curl_easy_getinfo(channel_->easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
  return connect_code < 200 || connect_code > 299;
}

// `reason` as the error of the transfer, with the sentinel cause that tells what failed.
Error Transfer::Classified(std::string reason) const {
  if (const Error* sentinel = Sentinel()) {
    return Error::WithPayload(std::move(reason), CurlFailure{hop_.result}, *sentinel);
  }
  return Error::New(std::move(reason));
}

// The sentinel cause of a failed transfer that a caller may retry, or null: ErrConnect() while
// nothing of the request was handed to a connection, ErrNoResponse() once it may have been read
// by the server and no byte of an answer came. Once an earlier hop was answered (a redirect), the
// call reached a server: a later hop's failure to connect is no "not sent" for the call.
const Error* Transfer::Sentinel() const {
  const Error* sentinel = HopSentinel();
  if (sentinel == &ErrConnect() && hops_ > 1) return &ErrNoResponse();
  return sentinel;
}

const Error* Transfer::HopSentinel() const {
  const bool issued = RequestIssued();
  if (hop_.resend_refused) return issued ? &ErrNoResponse() : &ErrConnect();
  long connect_code = 0;
  if (curl_easy_getinfo(channel_->easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code) ==
          CURLE_OK &&
      connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    // The proxy did not open the tunnel; of a second sending, the first may have arrived.
    return issued ? &ErrNoResponse() : &ErrConnect();
  }
  switch (hop_.result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // No time limit of libcurl's is set but the one of connecting.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PROXY:
    // A handshake that broke off; a certificate that fails verification is no failure that
    // another attempt could mend.
    case CURLE_SSL_CONNECT_ERROR:
      // Only a second sending connects after bytes of the request were written.
      return issued ? &ErrNoResponse() : &ErrConnect();
    case CURLE_OK:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    // HTTP/2: a stream that a GOAWAY left unprocessed, or a connection that failed under it.
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // A body cut short; before any answer, an HTTP/2 connection that ended under the stream.
    case CURLE_PARTIAL_FILE:
      if (!issued || AboveGoaway()) return &ErrConnect();
      // The hop's answer had not begun: header_bytes counts the whole lines of interim answers
      // too, and the proxy's answer to CONNECT is not passed on.
      return hop_.header_bytes == 0 ? &ErrNoResponse() : nullptr;
    default:
      return nullptr;
  }
}

// Whether bytes of the present hop's request were handed to a connection.
bool Transfer::RequestIssued() const {
  return hop_.issued || (hop_.request_open && RequestBytes() > hop_.request_bytes_at_start);
}

// What libcurl has written of requests on this handle, CONNECTs to a proxy included.
curl_off_t Transfer::RequestBytes() const {
  long bytes = 0;
  curl_easy_getinfo(channel_->easy.get(), CURLINFO_REQUEST_SIZE, &bytes);
  return bytes;
}

// libcurl sends a request again on a new connection, by itself, when the connection it reused
// ended before any answer, and when HTTP/2 refused the stream (REFUSED_STREAM, or a GOAWAY below
// its id). That goes ahead once per transfer, where it is no second sending of a request that may
// have been carried out (see MaySendAgain); otherwise it is refused, and only a caller's retry
// policy repeats the request.
// Called before each new connection of the hop, and once its connection is ready.
void Transfer::CloseAttempt() {
  if (hop_.request_open && RequestBytes() > hop_.request_bytes_at_start) hop_.issued = true;
  hop_.request_open = false;
}

// Whether the request may go out once more on a new connection, after a connection of this hop
// carried it and ended before any answer.
bool Transfer::MaySendAgain() const {
  if (resent_ >= kMostResends) return false;
  // Nothing of it was written: it did not arrive.
  if (!hop_.issued) return true;
  // libcurl sends again after a fresh connection only for a stream that HTTP/2 refused, which the
  // server did not process (RFC 9113, section 8.7).
  if (!hop_.kept || StreamRefused()) return true;
  // The keep-alive race: the server may have closed the kept connection as the request came, or
  // read it and died. Only a request that may be repeated without harm goes again.
  return IsResendable(request_.method, request_.headers);
}

// At each new connection, and at each connection made ready to carry the hop's request: whether
// it may go ahead.
bool Transfer::AllowNewConnection() {
  CloseAttempt();
  if (hop_.sendings == 0) return true;  // the hop's first connection
  libcurl_resent_ = true;
  if (!MaySendAgain()) {
    hop_.resend_refused = true;
    return false;
  }
  // A refused stream was not processed: the request is as unsent as before it was written.
  if (!hop_.kept || StreamRefused()) hop_.issued = false;
  if (shared_ && shared_->resent) shared_->resent(shared_->data);
  return true;
}

// Whether libcurl's second sending follows an HTTP/2 stream that the server refused on a kept
// connection. libcurl (7.88) logs that second sending as it does one after a kept connection
// that failed under the request ("Connection died, retrying a fresh connect"), but it reports
// every such failure first (a reset, a read or write error: "Recv failure: Connection reset by
// peer"), in the error buffer, and the refusal nowhere. The stream is known from the trace,
// which is read for the requests that the keep-alive race does not let go again.
bool Transfer::StreamRefused() const {
  return hop_.kept && hop_.stream > 0 && channel_->error_buffer[0] == '\0';
}

int Transfer::OnSocket(void* self, curl_socket_t socket, curlsocktype) {
  auto* channel = static_cast<Channel*>(self);
  Transfer* transfer = channel->transfer;
  if (!transfer->AllowNewConnection()) return CURL_SOCKOPT_ERROR;
  if (transfer->shared_) {
    transfer->shared_->opened(transfer->shared_->data, socket);
  } else {
    channel->sockets.push_back(socket);
  }
  transfer->hop_.opened = true;
  return CURL_SOCKOPT_OK;
}

int Transfer::OnRequestReady(void* self, char*, char*, int, int) {
  auto* transfer = static_cast<Channel*>(self)->transfer;
  Hop& hop = transfer->hop_;
  if (!transfer->AllowNewConnection()) return CURL_PREREQFUNC_ABORT;
  if (hop.sendings++ > 0) {
    ++transfer->resent_;
    // What the trace told was of the connection before: a GOAWAY there says nothing of the
    // stream that this one carries.
    hop.stream = 0;
    hop.goaway_last.reset();
  }
  hop.kept = !hop.opened;
  if (hop.opened && transfer->shared_ && transfer->shared_->connected) {
    transfer->shared_->connected(transfer->shared_->data, transfer->channel_->easy.get());
  }
  hop.opened = false;
  hop.request_bytes_at_start = transfer->RequestBytes();
  hop.request_open = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl closes every socket it opened through this, the channel's, whichever transfer runs.
int Transfer::OnSocketClose(void* self, curl_socket_t socket) {
  auto& sockets = static_cast<Channel*>(self)->sockets;
  if (auto found = std::find(sockets.begin(), sockets.end(), socket); found != sockets.end()) {
    sockets.erase(found);
  }
  return close(socket);
}

namespace {

// The decimal number at the start of `text`, or none.
std::optional<std::uint32_t> LeadingNumber(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

// Reads libcurl's trace of a hop on a kept HTTP/2 connection for two facts only: the stream's id
// ("Using Stream ID: 3 ...") and a GOAWAY's last stream ("... GOAWAY, error=0, last_stream=1").
// A text that reads otherwise tells nothing, and the stream is then treated as one that may have
// arrived.
int Transfer::OnTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
  Transfer* transfer = static_cast<Channel*>(self)->transfer;
  if (type != CURLINFO_TEXT || transfer == nullptr) return 0;
  const std::string_view text(data, size);
  Hop& hop = transfer->hop_;
  constexpr std::string_view kStream = "Using Stream ID: ";
  constexpr std::string_view kLast = "last_stream=";
  if (text.starts_with(kStream)) {
    hop.stream = LeadingNumber(text.substr(kStream.size())).value_or(0);
  } else if (const auto goaway = text.find("GOAWAY"); goaway != std::string_view::npos) {
    if (const auto last = text.find(kLast, goaway); last != std::string_view::npos) {
      hop.goaway_last = LeadingNumber(text.substr(last + kLast.size()));
    }
  }
  return 0;
}

}  // namespace kiv::internal
