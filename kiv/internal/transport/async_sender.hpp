// SPDX-License-Identifier: Apache-2.0
// The asynchronous side of an HTTP client: an exchange that is started and completes later, on a
// thread of the HTTP client's. The built-in client runs it on event loops over libcurl's multi
// interface; an HTTP client of the user's own has none, and its Send is then run off the caller's
// thread by the API client.
#pragma once

#include <functional>

#include "kiv/http.hpp"

namespace kiv::internal {

// What an asynchronous exchange reports, both on the thread that carries it (an event loop's).
struct AsyncExchangeHooks {
  // Runs once, just before the request leaves, after any wait behind a connection cap: the
  // Logger's LogRequest. May be empty.
  std::function<void(const HttpRequest&)> started;
  // Runs once, with what Send would give, the body read whole (a StringBody) within the HTTP
  // client's bounds. Runs also when the exchange never started (a refused request, the HTTP
  // client destroyed with it in flight); it may then run on the thread that called SendAsync.
  std::function<void(Result<HttpResponse>)> done;
};

class AsyncSender {
 public:
  virtual ~AsyncSender() = default;
  // Starts `request` and returns at once. The request's context and timeout bound the exchange as
  // they bound Send; time spent waiting behind a connection cap counts against them.
  virtual void SendAsync(HttpRequest request, AsyncExchangeHooks hooks) = 0;
};

// The asynchronous side of a built-in HTTP client; null for any other.
AsyncSender* AsyncSenderOf(HttpClient& http);

}  // namespace kiv::internal
