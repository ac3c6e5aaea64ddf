// SPDX-License-Identifier: Apache-2.0
// Decoding answers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kiv/json.hpp"

namespace {

void BM_DecodeListing(benchmark::State& state) {
  std::string listing = "[";
  for (int i = 0; i < state.range(0); ++i) {
    // Builds a JSON array of strings, with a comma before each name but the first:
    // "vps-0.kiv.example","vps-1.kiv.example" and so on.
    listing += (i ? ",\"" : "\"") + std::string("vps-") + std::to_string(i) + ".kiv.example\"";
  }
  listing += "]";
  for (auto _ : state) {
    // A new vector each round, so its growth is part of the measured time; the listing is built
    // once, outside it.
    std::vector<std::string> names;
    kiv::Error e = kiv::detail::DecodeJSON(listing, names);
    benchmark::DoNotOptimize(names.data());
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listing.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeListing)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
