// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/curl_options.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/internal/transport/tls_policy.hpp"
#include "kiv/internal/transport/trust_store.hpp"

namespace kiv::internal {

Error EasyOptions::error() const {
  if (failed_name_ == nullptr) return {};
  return Error::New(std::string("cannot set ") + failed_name_ + ": " +
                    curl_easy_strerror(failed_code_));
}

namespace {

// What is the same for every hop: the protocols, the TLS floor and verification, the trust
// decided when the client was made, no signals and no redirects of libcurl's own.
void SetPolicy(EasyOptions& options, const TransportSettings& settings) {
  // The client's one store when it could be read: libcurl then reads no file at all. Otherwise
  // the handle names the files, and libcurl reads them (and says why they do not load) at each
  // connection, until the store can be read when a later transfer sets its options afresh.
  X509_STORE* store = settings.trust ? settings.trust->Get() : nullptr;
  // An empty setting must not fall back to libcurl's built-in bundle: it was decided when the
  // client was made, and an HTTPS proxy is trusted exactly like the API.
  const char* ca_file = store || settings.ca_file.empty() ? nullptr : settings.ca_file.c_str();
  const char* ca_dir = store || settings.ca_dir.empty() ? nullptr : settings.ca_dir.c_str();
  options.Set(KIV_CURLOPT(CURLOPT_PROTOCOLS_STR), "http,https")
      .Set(KIV_CURLOPT(CURLOPT_PATH_AS_IS), 1L)
      .Set(KIV_CURLOPT(CURLOPT_NOSIGNAL), 1L)
      .Set(KIV_CURLOPT(CURLOPT_FOLLOWLOCATION), 0L)
      .Set(KIV_CURLOPT(CURLOPT_ACCEPT_ENCODING), "")
      .Set(KIV_CURLOPT(CURLOPT_TCP_KEEPALIVE), 1L)
      .Set(KIV_CURLOPT(CURLOPT_SSLVERSION), static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      .Set(KIV_CURLOPT(CURLOPT_PROXY_SSLVERSION), static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      // Called for an HTTPS proxy's context as well as for the API server's.
      .Set(KIV_CURLOPT(CURLOPT_SSL_CTX_FUNCTION), &ApplyTlsPolicy)
      .Set(KIV_CURLOPT(CURLOPT_SSL_CTX_DATA), static_cast<void*>(store))
      .Set(KIV_CURLOPT(CURLOPT_SSL_VERIFYPEER), 1L)
      .Set(KIV_CURLOPT(CURLOPT_SSL_VERIFYHOST), 2L)
      .Set(KIV_CURLOPT(CURLOPT_PROXY_SSL_VERIFYPEER), 1L)
      .Set(KIV_CURLOPT(CURLOPT_PROXY_SSL_VERIFYHOST), 2L)
      .Set(KIV_CURLOPT(CURLOPT_CAINFO), ca_file)
      .Set(KIV_CURLOPT(CURLOPT_CAPATH), ca_dir)
      .Set(KIV_CURLOPT(CURLOPT_PROXY_CAINFO), ca_file)
      .Set(KIV_CURLOPT(CURLOPT_PROXY_CAPATH), ca_dir)
      .Set(KIV_CURLOPT(CURLOPT_SUPPRESS_CONNECT_HEADERS), 1L);
  // The client decides which hosts bypass the proxy; libcurl must not apply its own reading of
  // NO_PROXY, nor read the variable itself when the options replace it.
  options.Set(KIV_CURLOPT(CURLOPT_NOPROXY), "");
  if (settings.connect_timeout > std::chrono::nanoseconds::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(settings.connect_timeout);
    options.Set(KIV_CURLOPT(CURLOPT_CONNECTTIMEOUT_MS),
                static_cast<long>(std::min<std::int64_t>(ms.count(), LONG_MAX)));
  }
}

// The request line's method and the body. Each option is set every time (libcurl's own order:
// no body first, then GET, HEAD or the custom method with its body), so that a handle that
// served a POST sends a GET as a GET.
void SetMethod(EasyOptions& options, const HttpRequest& request) {
  const std::string& method = request.method;
  const std::string& body = request.body;
  const char* none = nullptr;
  options.Set(KIV_CURLOPT(CURLOPT_POSTFIELDS), none)
      .Set(KIV_CURLOPT(CURLOPT_POSTFIELDSIZE_LARGE), curl_off_t{-1})
      .Set(KIV_CURLOPT(CURLOPT_HTTPGET), 1L);
  if (method == "GET" && body.empty()) {
    options.Set(KIV_CURLOPT(CURLOPT_CUSTOMREQUEST), none);
  } else if (method == "HEAD" && body.empty()) {
    options.Set(KIV_CURLOPT(CURLOPT_CUSTOMREQUEST), none).Set(KIV_CURLOPT(CURLOPT_NOBODY), 1L);
  } else {
    options.Set(KIV_CURLOPT(CURLOPT_CUSTOMREQUEST), method.c_str());
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      options.Set(KIV_CURLOPT(CURLOPT_POSTFIELDS), body.data())
          .Set(KIV_CURLOPT(CURLOPT_POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(body.size()));
    }
  }
}

}  // namespace

Error SetChannelOptions(CURL* easy, const TransportSettings& transport, char* error_buffer,
                        const HopCallbacks& callbacks) {
  EasyOptions options(easy);
  SetPolicy(options, transport);
  options.Set(KIV_CURLOPT(CURLOPT_ERRORBUFFER), error_buffer)
      .Set(KIV_CURLOPT(CURLOPT_HEADERFUNCTION), callbacks.header)
      .Set(KIV_CURLOPT(CURLOPT_HEADERDATA), callbacks.data)
      .Set(KIV_CURLOPT(CURLOPT_WRITEFUNCTION), callbacks.body)
      .Set(KIV_CURLOPT(CURLOPT_WRITEDATA), callbacks.data)
      .Set(KIV_CURLOPT(CURLOPT_SOCKOPTFUNCTION), callbacks.socket)
      .Set(KIV_CURLOPT(CURLOPT_SOCKOPTDATA), callbacks.data)
      .Set(KIV_CURLOPT(CURLOPT_PREREQFUNCTION), callbacks.ready)
      .Set(KIV_CURLOPT(CURLOPT_PREREQDATA), callbacks.data)
      .Set(KIV_CURLOPT(CURLOPT_CLOSESOCKETFUNCTION), callbacks.close)
      .Set(KIV_CURLOPT(CURLOPT_CLOSESOCKETDATA),
           callbacks.close_data != nullptr ? callbacks.close_data : callbacks.data)
      .Set(KIV_CURLOPT(CURLOPT_DEBUGFUNCTION), callbacks.trace)
      .Set(KIV_CURLOPT(CURLOPT_DEBUGDATA), callbacks.data);
  return options.error();
}

Error SetHopOptions(CURL* easy, const HopSettings& hop, HopOptionsSet& last) {
  const bool proxy_login = hop.proxy != nullptr && hop.proxy->has_credentials();
  const bool login = !hop.target.user.empty() || !hop.target.password.empty();
  const bool plain_get = hop.request.method == "GET" && hop.request.body.empty();
  const bool known = std::exchange(last.known, false);
  const char* none = nullptr;
  EasyOptions options(easy);
  if (!known || last.url != hop.target.url) {
    options.Set(KIV_CURLOPT(CURLOPT_URL), hop.target.url.c_str());
  }
  if (!known || !last.direct || hop.proxy != nullptr) {
    options.Set(KIV_CURLOPT(CURLOPT_PROXY), hop.proxy == nullptr ? "" : hop.proxy->url.c_str())
        .Set(KIV_CURLOPT(CURLOPT_PROXYUSERNAME), proxy_login ? hop.proxy->user.c_str() : none)
        .Set(KIV_CURLOPT(CURLOPT_PROXYPASSWORD), proxy_login ? hop.proxy->password.c_str() : none);
  }
  if (!known || last.headers != hop.headers) {
    options.Set(KIV_CURLOPT(CURLOPT_HTTPHEADER), hop.headers);
  }
  if (!known || !last.no_login || login) {
    options.Set(KIV_CURLOPT(CURLOPT_USERNAME), login ? hop.target.user.c_str() : none)
        .Set(KIV_CURLOPT(CURLOPT_PASSWORD), login ? hop.target.password.c_str() : none);
  }
  if (!known || last.fresh_connection != hop.fresh_connection) {
    options.Set(KIV_CURLOPT(CURLOPT_FRESH_CONNECT), hop.fresh_connection ? 1L : 0L);
  }
  if (!known || last.trace != hop.trace) {
    options.Set(KIV_CURLOPT(CURLOPT_VERBOSE), hop.trace ? 1L : 0L);
  }
  if (!known || !last.plain_get || !plain_get) SetMethod(options, hop.request);
  if (Error e = options.error()) return e;
  // In place: the URL's copy keeps its room from call to call.
  if (last.url != hop.target.url) last.url = hop.target.url;
  last.direct = hop.proxy == nullptr;
  last.no_login = !login;
  last.headers = hop.headers;
  last.fresh_connection = hop.fresh_connection;
  last.trace = hop.trace;
  last.plain_get = plain_get;
  last.known = true;
  return {};
}

namespace {

// Calls `line(name, separator, value)` for each line of the list that HeaderList builds.
template <class Line>
void ForEachHeaderLine(const HttpRequest& request, Line line) {
  for (const auto& [name, value] : request.headers.entries()) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    line(name, value.empty() ? ";" : ": ", value);
  }
  // libcurl's own additions that would change what the request says.
  if (!request.headers.Has("Accept")) line("Accept:", "", "");
  if (!request.headers.Has("Content-Type")) line("Content-Type:", "", "");
  line("Expect:", "", "");
}

}  // namespace

Result<SlistPtr> HeaderList(const HttpRequest& request) {
  SlistPtr list;
  bool listed = true;
  std::string text;
  ForEachHeaderLine(request,
                    [&](std::string_view name, std::string_view separator, std::string_view value) {
                      text.assign(name).append(separator).append(value);
                      curl_slist* next = curl_slist_append(list.get(), text.c_str());
                      if (next) {
                        (void)list.release();
                        list.reset(next);
                      } else {
                        listed = false;
                      }
                    });
  if (!listed) return Error::New("cannot build the request headers");
  return list;
}

bool HeaderListMatches(const curl_slist* list, const HttpRequest& request) {
  bool same = true;
  ForEachHeaderLine(request, [&](std::string_view name, std::string_view separator,
                                 std::string_view value) {
    if (!same || list == nullptr) {
      same = false;
      return;
    }
    std::string_view data(list->data);
    same = data.size() == name.size() + separator.size() + value.size() && data.starts_with(name) &&
           data.substr(name.size()).starts_with(separator) && data.ends_with(value);
    list = list->next;
  });
  return same && list == nullptr;
}

}  // namespace kiv::internal
