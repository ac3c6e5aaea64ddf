// SPDX-License-Identifier: Apache-2.0
// Options set on a libcurl handle with every result checked.
#pragma once

#include <curl/curl.h>

#include <string>

#include "kiv/error.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/transport/curl_handles.hpp"
#include "kiv/internal/transport/transport_settings.hpp"

namespace kiv::internal {

// Sets options on an easy handle and keeps the first one that failed. An option that silently
// does not apply (a protocol restriction, a TLS floor, a trust store) would leave a hole, so
// a transfer whose options did not all apply must not start.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  // `value` must have the type libcurl expects for `option`: long, curl_off_t, a pointer or a
  // callback. Does nothing once an option has failed.
  template <class T>
  EasyOptions& Set(CURLoption option, const char* name, T value) {
    if (failed_name_ == nullptr) {
      const CURLcode rc = curl_easy_setopt(easy_, option, value);
      if (rc != CURLE_OK) {
        failed_name_ = name;
        failed_code_ = rc;
      }
    }
    return *this;
  }

  // No error while every option applied; otherwise "cannot set NAME: REASON" for the first one
  // that did not.
  Error error() const;

 private:
  CURL* easy_;
  const char* failed_name_ = nullptr;
  CURLcode failed_code_ = CURLE_OK;
};

// What one hop of a transfer sets on its easy handle.
struct HopSettings {
  const SplitUrl& target;      // the URL without user information, and that user information
  const ProxySetting* proxy;   // null: the host is reached directly
  const HttpRequest& request;  // its method and body
  curl_slist* headers;         // from HeaderList
  bool fresh_connection;       // the kept connection must not carry it
  bool trace;                  // libcurl's trace goes to HopCallbacks::trace
};

// The transfer's own callbacks, all handed `data`.
struct HopCallbacks {
  void* data;
  curl_write_callback header;
  curl_write_callback body;
  curl_sockopt_callback socket;
  curl_prereq_callback ready;
  curl_closesocket_callback close;
  curl_debug_callback trace;
  // The data of `close`, when not `data`: a connection keeps the close callback of the handle
  // that opened it, and may outlive that handle in a shared connection cache.
  void* close_data = nullptr;
};

// Sets on a handle that curl_easy_reset has cleared what is the same for every hop: the
// protocols, the TLS floor and verification, the trust, no signals and no redirects of
// libcurl's own, the connect time-out, the error buffer (CURL_ERROR_SIZE bytes) and the
// callbacks. Error: "cannot set NAME: REASON" for the first option that did not apply.
Error SetChannelOptions(CURL* easy, const TransportSettings& transport, char* error_buffer,
                        const HopCallbacks& callbacks);

// What SetHopOptions last set on a handle. Calls of one client mostly repeat the hop before them
// (the same URL, no proxy or login, a GET), and setting an option again copies its strings; only
// what differs is set. `known` is false until a hop's options all applied, and must become false
// whenever the handle is reset: then every option is set.
struct HopOptionsSet {
  bool known = false;
  std::string url;
  bool direct = false;  // no proxy, so no proxy login either
  bool no_login = false;
  curl_slist* headers = nullptr;
  bool fresh_connection = false;
  bool trace = false;
  bool plain_get = false;  // a GET without body: libcurl's default method
};

// Sets every option of one hop that differs from `last` (each of them when it is not known), so
// that nothing of the hop before stays; `last` then says what the handle holds. Errors as
// SetChannelOptions, and `last` is unknown after one.
Error SetHopOptions(CURL* easy, const HopSettings& hop, HopOptionsSet& last);

// The request's headers as libcurl takes them, and the blanks that stop libcurl from adding
// "Accept", "Content-Type" and "Expect" of its own. Error: "cannot build the request headers".
Result<SlistPtr> HeaderList(const HttpRequest& request);

// Whether `list` holds exactly what HeaderList(request) would build, so that it can serve the
// request as it is.
bool HeaderListMatches(const curl_slist* list, const HttpRequest& request);

}  // namespace kiv::internal

// The option and its name, as EasyOptions::Set takes them.
#define KIV_CURLOPT(option) option, #option
