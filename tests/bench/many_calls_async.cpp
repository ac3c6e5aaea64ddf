// SPDX-License-Identifier: Apache-2.0
// many_calls' kiv-async: one kiv::Client, every call started through CallAPIAsync with a
// completion callback, and each finished call of a sustained run followed at once by the next,
// started from its callback. Built only where the library has the asynchronous API.
#include <string>
#include <vector>

#include "kiv/kiv.hpp"
#include "many_calls.hpp"

namespace kiv::bench {
namespace {

using Names = std::vector<std::string>;

class KivAsync : public Variant {
 public:
  KivAsync(const Shape& shape, Tally& tally, std::unique_ptr<Client> client)
      : shape_(shape), tally_(tally), client_(std::move(client)) {
    tally_.active = shape.concurrency;
  }
  void Go() override {
    for (int i = 0; i < shape_.concurrency; ++i) Start(true);
  }
  // Every call has ended by now (Tally::active is 0): the client goes with no call in flight.
  void Join() override { client_.reset(); }

 private:
  // `first`: the first call of its chain.
  void Start(bool first) {
    client_->CallAPIAsync<Names>(
        ctx_, "GET", shape_.path, nullptr, false,
        [this, first](AsyncResult<Names> result) { Done(first, std::move(result)); });
  }
  void Done(bool first, AsyncResult<Names> result) {
    const bool ok = result && result->size() == 2;
    tally_.Record(first, ok, result ? "unexpected answer" : result.error().message());
    if (tally_.Next(shape_, ok)) {
      Start(false);
    } else {
      --tally_.active;
    }
  }

  const Shape& shape_;
  Tally& tally_;
  const Context ctx_ = Context::Background();
  std::unique_ptr<Client> client_;
};

}  // namespace

std::unique_ptr<Variant> MakeKivAsync(const Shape& shape, Tally& tally) {
  std::unique_ptr<Client> client = NewKivClient(shape);
  return client ? std::make_unique<KivAsync>(shape, tally, std::move(client)) : nullptr;
}

}  // namespace kiv::bench
