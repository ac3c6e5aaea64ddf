// SPDX-License-Identifier: Apache-2.0
// Decoding answers: listings of names and answers of objects, into each kind of destination.
//
//   bench_json --kiv_write_bodies=DIR   writes the bodies decoded here into DIR (names-N.json,
//                                       objects-N.json) for a peer to decode the same bytes
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/internal/json/json_reference.hpp"
#include "kiv/json.hpp"

namespace bench_json {

// A record as a caller would declare it for the objects answer.
struct Vps {
  std::string name;
  std::string state;
  std::int64_t memory = 0;
  double disk = 0;
  std::string zone;
  std::vector<std::string> ips;
};
// Generates the to_json and from_json functions for Vps. They must sit in the same namespace as
// the struct, because the JSON library finds them by argument-dependent lookup. The member names
// double as the JSON keys, so they have to match those written by Objects: a key absent from the
// body makes the conversion throw.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Vps, name, state, memory, disk, zone, ips)

}  // namespace bench_json

namespace {

using bench_json::Vps;

// Builds a JSON array of n strings: 2 gives ["vps-0.kiv.example","vps-1.kiv.example"] and 0 gives
// []. The text depends on n alone, so every decoder given the same n reads the same bytes.
std::string Names(std::int64_t n) {
  std::string body = "[";
  for (std::int64_t i = 0; i < n; ++i) {
    // The std::string in the middle makes the + signs concatenate; without it two character
    // pointers would be added, which does not compile.
    body += (i ? ",\"" : "\"") + std::string("vps-") + std::to_string(i) + ".kiv.example\"";
  }
  body += "]";
  return body;
}

// Builds a JSON array of n objects whose keys are the members of Vps.
std::string Objects(std::int64_t n) {
  std::string body = "[";
  for (std::int64_t i = 0; i < n; ++i) {
    if (i) body += ',';
    // Values cycle with i. For i = 300, memory is 4096 * (1 + 0) = 4096, the zone ends in 1 + 0 =
    // 1, and the last two parts of the address are 300 / 256 = 1 and 300 % 256 = 44. Addresses
    // repeat after 65,536 objects.
    body += R"({"name":"vps-)" + std::to_string(i) +
            R"(.kiv.example","state":"running","memory":)" + std::to_string(4096 * (1 + i % 4)) +
            R"(,"disk":80.5,"zone":"eu-west-)" + std::to_string(1 + i % 3) + R"(","ips":["10.0.)" +
            std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + R"("]})";
  }
  body += "]";
  return body;
}

using Maker = std::string (*)(std::int64_t);

const std::string& Body(Maker make, std::int64_t n) {
  // Each body is made once per run, as each benchmark is run several times.
  static std::map<std::pair<Maker, std::int64_t>, std::string> made;
  // The key pairs the maker with n, so names and objects of the same count stay apart. Map nodes
  // do not move on later insertions, so references handed out earlier stay valid.
  auto [it, inserted] = made.try_emplace({make, n});
  if (inserted) it->second = make(n);
  return it->second;
}

// Times DecodeJSON into a new Destination per iteration, so constructing and destroying the
// destination count too. The body must hold state.range(0) elements, since the item rate is
// computed from that argument and not from what was decoded.
template <class Destination>
void Decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    Destination destination;
    kiv::Error e = kiv::detail::DecodeJSON(body, destination);
    benchmark::DoNotOptimize(&destination);
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NamesIntoVector(benchmark::State& state) {
  Decode<std::vector<std::string>>(state, Body(Names, state.range(0)));
}

void BM_NamesIntoView(benchmark::State& state) {
  const std::string& body = Body(Names, state.range(0));
  std::size_t seen = 0;
  for (auto _ : state) {
    // The callback stores only the number of texts, so this measures decoding without keeping a
    // string per name. It writes to seen by reference, which is why seen is declared outside the
    // loop.
    kiv::TextListView view{[&seen](const kiv::TextList& texts) {
      seen = texts.size();
      return kiv::Error();
    }};
    kiv::Error e = kiv::detail::DecodeJSON(body, view);
    benchmark::DoNotOptimize(seen);
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NamesIntoJSON(benchmark::State& state) {
  Decode<kiv::JSON>(state, Body(Names, state.range(0)));
}

void BM_ObjectsIntoJSON(benchmark::State& state) {
  Decode<kiv::JSON>(state, Body(Objects, state.range(0)));
}

void BM_ObjectsIntoStructs(benchmark::State& state) {
  Decode<std::vector<Vps>>(state, Body(Objects, state.range(0)));
}

// Today's decoders as they were before the fast one: the JSON library's parser alone.
void BM_NamesIntoVectorReference(benchmark::State& state) {
  const std::string& body = Body(Names, state.range(0));
  for (auto _ : state) {
    std::vector<std::string> names;
    bool is_null = false;
    kiv::Error e = kiv::internal::ReferenceDecodeTexts(body, names, is_null);
    benchmark::DoNotOptimize(names.data());
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Decodes in two steps, unlike Decode: the body is first parsed into a JSON value, which then
// becomes the destination. For structs the time therefore includes building and freeing that
// intermediate value.
template <class Destination>
void DecodeReference(benchmark::State& state, const std::string& body) {
  constexpr bool generic = std::is_same_v<Destination, kiv::JSON>;
  for (auto _ : state) {
    Destination destination;
    kiv::JSON value;
    kiv::Error e = kiv::internal::ReferenceParseFirstValue(body, generic, value);
    if constexpr (generic) {
      // Moving hands the parsed tree over, so no deep copy is added to the parser's time.
      destination = std::move(value);
    } else {
      // Converts each array element through the from_json generated for Vps.
      value.get_to(destination);
    }
    benchmark::DoNotOptimize(&destination);
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ObjectsIntoJSONReference(benchmark::State& state) {
  DecodeReference<kiv::JSON>(state, Body(Objects, state.range(0)));
}

void BM_ObjectsIntoStructsReference(benchmark::State& state) {
  DecodeReference<std::vector<Vps>>(state, Body(Objects, state.range(0)));
}

// What the destinations cost to build with nothing to parse: the allocations, which bound the
// decoders into copies.
void BM_NamesCopyOfVector(benchmark::State& state) {
  std::vector<std::string> decoded;
  // Decoding happens once, before the timed loop; an Error that tests true means it failed.
  if (kiv::detail::DecodeJSON(Body(Names, state.range(0)), decoded)) state.SkipWithError("decode");
  for (auto _ : state) {
    std::vector<std::string> copy = decoded;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ObjectsCopyOfJSON(benchmark::State& state) {
  kiv::JSON decoded;
  if (kiv::detail::DecodeJSON(Body(Objects, state.range(0)), decoded))
    state.SkipWithError("decode");
  for (auto _ : state) {
    // Copies the whole tree, and frees it at the end of the iteration, so both are timed.
    kiv::JSON copy = decoded;
    benchmark::DoNotOptimize(&copy);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each Arg is the element count that the function reads as state.range(0).
BENCHMARK(BM_NamesIntoVector)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NamesIntoView)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NamesIntoJSON)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObjectsIntoJSON)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObjectsIntoStructs)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NamesCopyOfVector)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObjectsCopyOfJSON)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NamesIntoVectorReference)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObjectsIntoJSONReference)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObjectsIntoStructsReference)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Writes the bodies for a peer; false when a file cannot be written.
bool WriteBodies(const std::string& dir) {
  // The same makers and counts as the benchmarks registered above; keep the two in step, or a peer
  // will decode other bytes than those measured here.
  const std::tuple<const char*, Maker, std::int64_t> bodies[] = {
      {"names", Names, 10000}, {"names", Names, 1000000}, {"objects", Objects, 10000}};
  for (const auto& [name, make, n] : bodies) {
    const std::string path = dir + "/" + name + "-" + std::to_string(n) + ".json";
    std::ofstream out(path, std::ios::binary);
    out << make(n);
    // Flushing pushes buffered bytes out before the check, so a failed write shows here as well as
    // a failed open. The directory must already exist, as opening a file does not create it.
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--kiv_write_bodies=";
  // Recognized only as the sole argument; next to others it goes on to the benchmark library,
  // which reports it as unrecognized. With DIR set to out, the first file is out/names-10000.json.
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWrite)) {
    return WriteBodies(std::string(std::string_view(argv[1]).substr(kWrite.size()))) ? 0 : 1;
  }
  // Removes the flags the library knows from argv, so it has to run before the check for leftover
  // arguments.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
