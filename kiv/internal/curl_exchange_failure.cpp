// SPDX-License-Identifier: Apache-2.0
// How an exchange tells what failed: "not sent" (ErrConnect) while nothing of the request was
// handed to a connection, "sent, no answer" (ErrNoResponse) once it may have been read, and why
// libcurl's own second sending of a request is refused.
#include <string>

#include "kiv/internal/curl_exchange.hpp"
#include "kiv/internal/redact.hpp"

namespace kiv::internal {
namespace {

// The payload of a classified transfer failure, whose text is libcurl's alone.
struct CurlFailure {
  CURLcode code;
};

}  // namespace

// The error of a transfer that ended without success.
Error Exchange::Fail() const {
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
    return Wrapped(Classified(
        "connection closed before any answer, after the request was sent; not sent again"));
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
bool Exchange::FailedAtProxy() const {
  if (hop_.proxy == nullptr || Sentinel() != &ErrConnect()) return false;
  long connect_code = 0;
  curl_easy_getinfo(channel_->easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
  return connect_code < 200 || connect_code > 299;
}

// `reason` as the error of the transfer, with the sentinel cause that tells what failed.
Error Exchange::Classified(std::string reason) const {
  if (const Error* sentinel = Sentinel()) {
    return Error::WithPayload(std::move(reason), CurlFailure{hop_.result}, *sentinel);
  }
  return Error::New(std::move(reason));
}

// The sentinel cause of a failed transfer that a caller may retry, or null: ErrConnect() while
// nothing of the request was handed to a connection, ErrNoResponse() once it may have been read
// by the server and no byte of an answer came.
const Error* Exchange::Sentinel() const {
  long connect_code = 0;
  if (curl_easy_getinfo(channel_->easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code) ==
          CURLE_OK &&
      connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    return &ErrConnect();  // the proxy did not open the tunnel
  }
  if (hop_.resend_refused) return &ErrNoResponse();
  if (!RequestIssued()) {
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
      case CURLE_OK:
      case CURLE_GOT_NOTHING:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        return &ErrConnect();
      default:
        return nullptr;
    }
  }
  switch (hop_.result) {
    case CURLE_OK:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // The hop's answer had not begun: header_bytes counts the whole lines of interim answers
      // too, and the proxy's answer to CONNECT is not passed on.
      return hop_.header_bytes == 0 ? &ErrNoResponse() : nullptr;
    default:
      return nullptr;
  }
}

// Whether bytes of the present hop's request were handed to a connection.
bool Exchange::RequestIssued() const {
  return hop_.issued || (hop_.request_open && RequestBytes() > hop_.request_bytes_at_start);
}

// What libcurl has written of requests on this handle, CONNECTs to a proxy included.
curl_off_t Exchange::RequestBytes() const {
  long bytes = 0;
  curl_easy_getinfo(channel_->easy.get(), CURLINFO_REQUEST_SIZE, &bytes);
  return bytes;
}

// libcurl sends a request again on a new connection, by itself, when the connection it reused
// ended before any answer. The server may have read and carried out the first one, so that is
// refused: only a caller's retry policy repeats a request. A new connection before anything of
// the request was written is no second sending and goes ahead.
// Called before each new connection of the hop, and once its connection is ready.
void Exchange::CloseAttempt() {
  if (hop_.request_open && RequestBytes() > hop_.request_bytes_at_start) hop_.issued = true;
  hop_.request_open = false;
}

int Exchange::OnSocket(void* self, curl_socket_t, curlsocktype) {
  auto* exchange = static_cast<Channel*>(self)->exchange;
  exchange->CloseAttempt();
  if (exchange->hop_.issued) {
    exchange->hop_.resend_refused = true;
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

int Exchange::OnRequestReady(void* self, char*, char*, int, int) {
  auto* exchange = static_cast<Channel*>(self)->exchange;
  exchange->CloseAttempt();
  if (exchange->hop_.issued) {
    exchange->hop_.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  exchange->hop_.request_bytes_at_start = exchange->RequestBytes();
  exchange->hop_.request_open = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace kiv::internal
