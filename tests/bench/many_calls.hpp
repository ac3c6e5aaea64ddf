// SPDX-License-Identifier: Apache-2.0
// What the ways of making many calls at once in many_calls share: the shape of a run, the tally
// of its calls, and the interface that the run's controller drives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kiv {
class Client;
}

namespace kiv::bench {

struct Shape {
  std::string url;   // "https://127.0.0.1:PORT"
  std::string path;  // of every call
  int concurrency = 1;
  // Zero: a burst, each of the `concurrency` calls made once. Above zero: each call followed at
  // once by another (see Tally::Next), for this many seconds once every one of them has ended its
  // first call.
  double seconds = 0;
  bool h2 = false;  // HTTP/2 asked for (the peers; kiv negotiates it by itself)
};

class Tally {
 public:
  // Calls still running (bursts, and the end of sustained runs), or workers still at work.
  std::atomic<long> active{0};
  std::atomic<long> completed{0};
  std::atomic<long> failures{0};
  // Concurrent calls that have ended their first call: all of them once the connections are open.
  std::atomic<long> ramped{0};
  std::atomic<bool> stop{false};

  // A call has ended; `first`: the first of its chain of calls.
  void Record(bool first, bool ok, std::string_view error) {
    ++completed;
    if (first) ++ramped;
    if (ok) return;
    if (failures++ == 0) {
      std::lock_guard lock(mu_);
      first_error_ = error;
    }
  }
  // Whether a call that ended, `ok` or not, is followed by another: in a sustained run that goes
  // on, after a success. A failed call ends its chain, so that calls failing at once (when
  // descriptors run out, say) do not spin.
  bool Next(const Shape& shape, bool ok) const { return ok && shape.seconds > 0 && !stop; }
  std::string first_error() const {
    std::lock_guard lock(mu_);
    return first_error_;
  }

 private:
  mutable std::mutex mu_;
  std::string first_error_;
};

// One way of making the calls. Made with everything ready (client, threads, handles), it starts
// on Go, and counts down Tally::active to zero when it is done; Join then waits for its threads.
class Variant {
 public:
  virtual ~Variant() = default;
  virtual void Go() = 0;
  virtual void Join() = 0;
};

// One kiv::Client for the shape's server, with an access token that calls without
// authentication never send; null, said on standard error, where it cannot be made.
std::unique_ptr<Client> NewKivClient(const Shape& shape);

// The asynchronous API of kiv::Client (many_calls_async.cpp), where the library has it.
std::unique_ptr<Variant> MakeKivAsync(const Shape& shape, Tally& tally);

}  // namespace kiv::bench
