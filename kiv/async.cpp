// SPDX-License-Identifier: Apache-2.0
// The asynchronous road of a call: the synchronous Exchange taken apart into steps that run on
// whichever thread carries the call, so that no thread waits for one. A step enters through the
// client's gate, which closes when the client is destroyed: what arrives after (an exchange's
// end, a timer, a worker's task) finds the gate shut and does nothing.
#include <atomic>
#include <unordered_map>

#include "kiv/internal/async/calls.hpp"
#include "kiv/internal/async/runtime.hpp"
#include "kiv/internal/auth_methods.hpp"
#include "kiv/internal/common/clock.hpp"
#include "kiv/internal/retry_series.hpp"
#include "kiv/internal/transport/async_sender.hpp"

namespace kiv {
namespace internal {

// The private members of a client that its asynchronous calls use.
struct AsyncAccess {
  static Result<HttpRequest> newRequest(Client& client, std::string_view method,
                                        std::string_view path,
                                        const std::optional<std::string>& body, bool needAuth,
                                        const Headers& extra, bool noWait) {
    return client.newRequest(method, path, body, needAuth, &extra, noWait);
  }
  static AsyncCalls& calls(Client& client) { return *client.asyncCalls; }
};

namespace {

// Enough for the work that may block (an HttpClient of the user's own, the time request, a token
// fetch) to go on side by side; the built-in client's exchanges do not take them.
constexpr int kWorkers = 4;

// The payload of the error of a call that the client's destruction ended.
struct ClientDestroyed {};

Error DestroyedError() {
  return Error::WithPayload("the client was destroyed before the call ended", ClientDestroyed{},
                            ErrCanceled());
}

// Runs a callback of the user's: it is not let to end the thread that carries other calls.
void RunCallback(const std::function<void(Result<CallResponse>)>& done,
                 Result<CallResponse> outcome) {
  try {
    done(std::move(outcome));
  } catch (...) {
  }
}

}  // namespace

class AsyncCall;

struct AsyncRuntime {
  StepGate gate;
  // The calls in flight, under gate.mutex().
  std::unordered_map<std::uint64_t, std::shared_ptr<AsyncCall>> calls;
  std::uint64_t next_call = 1;
  WorkerPool workers{kWorkers};
  TimerQueue timers;
};

// One call, from its start to its callback. Its steps run one after another, each on the thread
// that carries it; only Finish may also be called by the client's destruction meanwhile.
class AsyncCall : public std::enable_shared_from_this<AsyncCall> {
 public:
  AsyncCall(Client& client, std::shared_ptr<AsyncRuntime> runtime, const Context& ctx,
            std::string_view method, std::string_view path, std::optional<std::string> body,
            bool needAuth, std::function<void(Result<CallResponse>)> done,
            const CallOptions& options)
      : client_(client),
        runtime_(std::move(runtime)),
        // A context of the call's own, which the client's destruction cancels.
        scope_(Context::WithCancel(ctx)),
        ctx_(scope_.first),
        method_(method),
        path_(path),
        body_(std::move(body)),
        need_auth_(needAuth),
        headers_(options.headers),
        series_(PolicyOf(options, client.Retry), method),
        done_(std::move(done)) {}

  std::uint64_t id = 0;

  // Builds this attempt's request and starts its exchange. `may_block`: on a worker, where
  // authentication may wait; elsewhere a request that cannot be authenticated at once goes there.
  void Begin(bool may_block) {
    Result<HttpRequest> request =
        AsyncAccess::newRequest(client_, method_, path_, body_, need_auth_, headers_, !may_block);
    if (!request && !may_block && request.error().Is(ErrWouldBlock())) {
      return Post([](AsyncCall& call) { call.Begin(true); });
    }
    if (!request) return Finish(series_.Failed(request.error()));
    request->context = ctx_;
    std::shared_ptr<HttpClient> http = client_.HTTPClient;
    if (!http) return Ended(NoHttpClientError(*request));
    // Held for the whole exchange, so that a logger replaced meanwhile still hears its end.
    logger_ = client_.Logger;
    started_at_ = MonotonicNow();

    auto self = shared_from_this();
    AsyncExchangeHooks hooks{.started =
                                 [self](const HttpRequest& sent) {
                                   const Step step(self->runtime_->gate);
                                   if (step) self->Started(sent);
                                 },
                             .done =
                                 [self](Result<HttpResponse> response) {
                                   const Step step(self->runtime_->gate);
                                   if (step) self->Ended(std::move(response));
                                 }};
    if (AsyncSender* sender = AsyncSenderOf(*http)) {
      return sender->SendAsync(std::move(*request), std::move(hooks));
    }
    // An HTTP client without a side of its own: its Send blocks, so a worker carries it. The
    // step lasts as long as the exchange, which the client's destruction cancels.
    auto queued = std::make_shared<QueuedExchange>(std::move(*request), std::move(hooks));
    AwaitWorker(queued);
    runtime_->workers.Post([self, http = std::move(http), queued] {
      const Step step(self->runtime_->gate);
      if (!step || queued->taken.exchange(true)) return;
      self->EndWait();
      queued->hooks.started(queued->request);
      Result<HttpResponse> response = http->Send(std::move(queued->request));
      if (response) {
        if (Error e = ReadBodyWhole(*response)) response = e;
      }
      queued->hooks.done(std::move(response));
    });
  }

  // Ends the call with `outcome`, unless it has ended already: the callback runs here.
  void Finish(Result<CallResponse> outcome) {
    if (finished_.exchange(true)) return;
    {
      std::lock_guard lock(runtime_->gate.mutex());
      runtime_->calls.erase(id);
    }
    const std::function<void(Result<CallResponse>)> done = std::move(done_);
    RunCallback(done, std::move(outcome));
  }

  // Cancels the exchange or wait in progress.
  void Cancel() const { scope_.second(); }

 private:
  // Runs `step` on a worker, through the gate.
  void Post(void (*step)(AsyncCall&)) {
    runtime_->workers.Post([self = shared_from_this(), step] {
      const Step entered(self->runtime_->gate);
      if (entered) step(*self);
    });
  }

  void Started(const HttpRequest& sent) {
    started_at_ = MonotonicNow();
    if (logger_) logger_->LogRequest(sent);
  }

  void Ended(Result<HttpResponse> response) {
    if (logger_) {
      LogExchangeEnd(*logger_, response, MonotonicNow() - started_at_);
      logger_.reset();
    }
    RetrySeries::Next next = series_.After(std::move(response), ctx_);
    if (next.end) return Finish(std::move(*next.end));
    Wait(next.wait);
  }

  // An exchange waiting for a worker, taken once: by the worker, or by the call's cancellation.
  struct QueuedExchange {
    QueuedExchange(HttpRequest sent, AsyncExchangeHooks exchange_hooks)
        : request(std::move(sent)), hooks(std::move(exchange_hooks)) {}
    std::atomic<bool> taken{false};
    HttpRequest request;
    AsyncExchangeHooks hooks;
  };

  // Cancelling the call's context while its exchange waits for a worker (all of them carry
  // other calls) ends the exchange at once, on the timer thread, as one that never started, with
  // the context's error.
  void AwaitWorker(const std::shared_ptr<QueuedExchange>& queued) {
    std::lock_guard lock(wait_mu_);
    wait_ = ctx_.OnCancel([runtime = std::weak_ptr<AsyncRuntime>(runtime_),
                           weak = std::weak_ptr<QueuedExchange>(queued)] {
      if (auto alive = runtime.lock()) {
        alive->timers.At(TimerQueue::Clock::time_point::min(), [weak] {
          const std::shared_ptr<QueuedExchange> unsent = weak.lock();
          if (!unsent || unsent->taken.exchange(true)) return;
          unsent->hooks.done(ExchangeError(unsent->request, ErrCanceled()));
        });
      }
    });
  }

  // The end of a wait: for a timer, or for a worker.
  void EndWait() {
    Context::Subscription ended;
    std::lock_guard lock(wait_mu_);
    ended = std::move(wait_);
  }

  // The wait before the next attempt: a timer, which cancelling the call's context fires at once.
  void Wait(std::chrono::nanoseconds wait) {
    std::lock_guard lock(wait_mu_);
    const TimerQueue::Id timer = runtime_->timers.At(
        TimerQueue::Clock::now() + std::chrono::ceil<TimerQueue::Clock::duration>(wait),
        [self = shared_from_this()] {
          const Step step(self->runtime_->gate);
          if (step) self->WaitOver();
        });
    // Weak: the context must not keep the client's threads alive.
    wait_ = ctx_.OnCancel([runtime = std::weak_ptr<AsyncRuntime>(runtime_), timer] {
      if (auto alive = runtime.lock()) alive->timers.FireNow(timer);
    });
  }

  void WaitOver() {
    EndWait();
    // As a synchronous wait ends: with the context's state at its end.
    if (auto end = series_.AfterWait(ctx_.Err())) return Finish(std::move(*end));
    if (const std::shared_ptr<::kiv::Logger> logger = client_.Logger) {
      logger->LogAttempt(series_.attempt(), series_.waited());
    }
    Begin(false);
  }

  Client& client_;
  const std::shared_ptr<AsyncRuntime> runtime_;
  const std::pair<Context, CancelFunc> scope_;
  const Context& ctx_;
  const std::string method_;
  const std::string path_;
  const std::optional<std::string> body_;
  const bool need_auth_;
  const Headers headers_;
  RetrySeries series_;
  std::function<void(Result<CallResponse>)> done_;  // taken by the one Finish that ends the call
  std::atomic<bool> finished_{false};
  std::shared_ptr<::kiv::Logger> logger_;  // of the attempt in progress
  std::chrono::steady_clock::time_point started_at_;
  std::mutex wait_mu_;
  Context::Subscription wait_;  // of the wait in progress (timer or worker), under wait_mu_
};

AsyncCalls::AsyncCalls() : runtime_(std::make_shared<AsyncRuntime>()) {}

AsyncCalls::~AsyncCalls() {
  Close();
}

void AsyncCalls::Close() {
  std::unordered_map<std::uint64_t, std::shared_ptr<AsyncCall>> live;
  runtime_->gate.Close([&] { live.swap(runtime_->calls); });
  // Their exchanges end at once; a step that finishes one meanwhile wins, and is waited for.
  for (const auto& [id, call] : live) call->Cancel();
  for (const auto& [id, call] : live) call->Finish(DestroyedError());
  live.clear();
  runtime_->gate.AwaitSteps();
  runtime_->timers.Stop();
  runtime_->workers.Stop();
}

void AsyncCalls::Start(Client& client, const Context& ctx, std::string_view method,
                       std::string_view path, std::optional<std::string> body, bool needAuth,
                       std::function<void(Result<CallResponse>)> done, const CallOptions& options) {
  if (Error e = CheckCallHeaders(options.headers)) return RunCallback(done, e);
  auto call = std::make_shared<AsyncCall>(client, runtime_, ctx, method, path, std::move(body),
                                          needAuth, std::move(done), options);
  bool registered = false;
  {
    std::lock_guard lock(runtime_->gate.mutex());
    if (!runtime_->gate.closed()) {
      call->id = runtime_->next_call++;
      runtime_->calls.emplace(call->id, call);
      registered = true;
    }
  }
  if (!registered) return call->Finish(DestroyedError());  // started from a callback of ~Client
  call->Begin(false);
}

}  // namespace internal

void Client::ExchangeAsync(const Context& ctx, std::string_view method, std::string_view path,
                           std::optional<std::string> body, bool needAuth,
                           std::function<void(Result<CallResponse>)> done,
                           const CallOptions& options) {
  internal::AsyncAccess::calls(*this).Start(*this, ctx, method, path, std::move(body), needAuth,
                                            std::move(done), options);
}

}  // namespace kiv
