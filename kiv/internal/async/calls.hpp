// SPDX-License-Identifier: Apache-2.0
// A client's asynchronous calls in flight (see Client::ExchangeAsync): each call's steps, the
// registry that ends them when the client goes, and the threads that carry them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/kiv.hpp"

namespace kiv::internal {

struct AsyncRuntime;

class AsyncCalls {
 public:
  AsyncCalls();
  // Closes, unless Close did already.
  ~AsyncCalls();
  // Ends every call in flight with the error of a destroyed client, running its callback here
  // unless another thread is finishing it, waits for the steps in progress and joins the threads.
  // A call started from then on (by one of those callbacks) ends at once with the same error.
  void Close();
  AsyncCalls(const AsyncCalls&) = delete;
  AsyncCalls& operator=(const AsyncCalls&) = delete;

  // Starts a call of `client` (see Client::ExchangeAsync).
  void Start(Client& client, const Context& ctx, std::string_view method, std::string_view path,
             std::optional<std::string> body, bool needAuth,
             std::function<void(Result<CallResponse>)> done, const CallOptions& options);

 private:
  const std::shared_ptr<AsyncRuntime> runtime_;
};

// An exchange's failure of the client's own, as the HTTP client words its failures: the method
// and the URL without user name or password, then the cause.
Error ExchangeError(const HttpRequest& request, Error cause);
// The failure of an exchange of a client whose HTTPClient is empty.
Error NoHttpClientError(const HttpRequest& request);
// The Logger's hooks after an exchange that took `took`, in their order: LogResponse or
// LogFailure, then LogDuration.
void LogExchangeEnd(Logger& logger, const Result<HttpResponse>& outcome,
                    std::chrono::nanoseconds took);

}  // namespace kiv::internal
