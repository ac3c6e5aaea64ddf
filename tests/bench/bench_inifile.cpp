// SPDX-License-Identifier: Apache-2.0
// Loading configuration files: realistic ones of 10 to 1,000 keys and their lookups, large
// generated ones up to the 16 MiB limit, crafted ones of colliding names; and expanding values.
//
// Load sizes are in KiB: 960, 3840 and 15360 (1x, 4x, 16x), the largest just below the 16 MiB
// that a configuration file may hold. Linear time shows as the same bytes per second at every
// size.
//
// BM_LoaderVersusInih measures the loader against inih (libinih), a C parser that builds nothing,
// on the same files in the same run: each iteration loads the file with both, in alternating
// order, and the counters give MB/s of each and the ratio. Run with repetitions for the spread:
//   bench_inifile --benchmark_filter=Versus --benchmark_repetitions=10
// (the ratios of each repetition, kiv/inih, hold better on a busy machine than the MB/s do).
#include <benchmark/benchmark.h>
#include <ini.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inifile/document.hpp"
#include "inifile/loader.hpp"

namespace {

using kiv::inifile::ConfigDocument;
using kiv::inifile::ConfigKey;
using kiv::inifile::loadConfigFiles;

// Appends the parts one after another. (Not "text" + std::to_string(n): g++ 12 warns falsely
// about that at -O2.)
template <class... Parts>
void append(std::string& out, const Parts&... parts) {
  ((out += parts), ...);
}

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  append(out, parts...);
  return out;
}

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kiv-bench-inifile-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

// One section of every kind of line: short keys with comments and quotes, a long line, a value
// continued over 20 lines, a multi-line value of 20 lines and numbered keys.
void appendSection(std::string& out, int n) {
  append(out, "# section ", std::to_string(n), "\n[service-", std::to_string(n), ".eu]\n");
  for (int k = 0; k < 20; ++k) {
    append(out, "key_", std::to_string(k), " = value-", std::to_string(n * 31 + k), " ; note\n");
  }
  out += "quoted = \"a quoted value\"\nsecret = `s3cr#t;value`\n";
  append(out, "long = ", std::string(2000, 'L'), "\n");
  out += "continued = first part \\\n";
  for (int l = 0; l < 20; ++l) append(out, "    continued part ", std::to_string(l), " \\\n");
  out += "    last part\n";
  out += "multi = `first line\n";
  for (int l = 0; l < 20; ++l) append(out, "  multi-line value, line ", std::to_string(l), "\n");
  out += "last line`\n";
  for (int d = 0; d < 5; ++d) append(out, "- = item ", std::to_string(d), "\n");
  out += "endpoint = %(region)s/%(key_1)s\n\n";
}

// A generated configuration of about `kibibytes` KiB, made once per size.
const std::string& generatedContent(int kibibytes) {
  static std::map<int, std::string> contents;
  auto [it, added] = contents.try_emplace(kibibytes);
  if (added) {
    const std::size_t target = static_cast<std::size_t>(kibibytes) << 10;
    it->second = "[DEFAULT]\nregion = kiv-eu\n";
    for (int n = 0; it->second.size() < target; ++n) appendSection(it->second, n);
  }
  return it->second;
}

// The path of a file holding generatedContent(kibibytes), written once per size.
const std::string& generatedFile(int kibibytes) {
  static std::map<int, std::string> files;
  auto [it, added] = files.try_emplace(kibibytes);
  if (added) {
    append(it->second, scratch().path(), "/kiv-", std::to_string(kibibytes), ".conf");
    std::ofstream(it->second, std::ios::binary) << generatedContent(kibibytes);
  }
  return it->second;
}

// A key-dense configuration of about `kibibytes` KiB: sections of 20 short keys, about 41 bytes a
// key, so that 16,100 KiB hold 400,000 keys.
const std::string& keyDenseContent(int kibibytes) {
  static std::map<int, std::string> contents;
  auto [it, added] = contents.try_emplace(kibibytes);
  if (added) {
    const std::size_t target = static_cast<std::size_t>(kibibytes) << 10;
    std::string& out = it->second;
    out = "[DEFAULT]\nregion = kiv-eu\n";
    for (int n = 0; out.size() < target; ++n) {
      append(out, "[host-", std::to_string(n), ".example]\n");
      for (int k = 0; k < 20 && out.size() < target; ++k) {
        append(out, "option_", std::to_string(k), " = value-", std::to_string(n), "-",
               std::to_string(k), "-abcdefghijklmn\n");
      }
    }
  }
  return it->second;
}

const std::string& writtenFile(const std::string& name, const std::string& content) {
  static std::map<std::string, std::string> files;
  auto [it, added] = files.try_emplace(name);
  if (added) {
    append(it->second, scratch().path(), "/", name);
    std::ofstream(it->second, std::ios::binary) << content;
  }
  return it->second;
}

// Loads with `load` once per iteration; a failure ends the benchmark with its error.
template <class Load>
void loadEveryIteration(benchmark::State& state, const Load& load) {
  for (auto _ : state) {
    auto loaded = load();
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_LoadFile(benchmark::State& state) {
  const std::string& path = generatedFile(static_cast<int>(state.range(0)));
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  loadEveryIteration(state, [&] { return loadConfigFiles({path}); });
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_LoadFile)->Arg(960)->Arg(3840)->Arg(15360)->Unit(benchmark::kMillisecond);

// The same bytes from memory: the difference to BM_LoadFile is the cost of the file.
void BM_LoadFromMemory(benchmark::State& state) {
  const std::string& content = generatedContent(static_cast<int>(state.range(0)));
  loadEveryIteration(state,
                     [&] { return kiv::inifile::loadConfigFromMemory("kiv.conf", content); });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}
BENCHMARK(BM_LoadFromMemory)->Arg(960)->Arg(3840)->Arg(15360)->Unit(benchmark::kMillisecond);

// A small file, as a real configuration is: the file's own costs (stat, open, read, close)
// against the parse, from the file and from memory.
void BM_LoadSmall(benchmark::State& state) {
  const bool fromFile = state.range(0) == 1;
  const std::string content = "[kiv-eu]\napplication_key = k\napplication_secret = s\n";
  const std::string path = scratch().path() + "/small.conf";
  std::ofstream(path, std::ios::binary) << content;
  loadEveryIteration(state, [&] {
    return fromFile ? loadConfigFiles({path})
                    : kiv::inifile::loadConfigFromMemory("kiv.conf", content);
  });
  state.SetLabel(fromFile ? "file" : "memory");
}
BENCHMARK(BM_LoadSmall)->Arg(1)->Arg(0);

// One value of many continued lines, and one of many lines between backquotes.
void BM_LoadOneLongValue(benchmark::State& state) {
  const bool continued = state.range(0) == 0;
  const auto lines = static_cast<int>(state.range(1));
  const std::string path = scratch().path() + "/one-value.conf";
  {
    std::string content = continued ? "v = start\\\n" : "v = `start\n";
    for (int l = 0; l < lines; ++l) content += continued ? "   a continued line\\\n" : "a line\n";
    content += continued ? "end\n" : "end`\n";
    std::ofstream(path, std::ios::binary) << content;
  }
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  loadEveryIteration(state, [&] { return loadConfigFiles({path}); });
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel(continued ? "continued" : "multi-line");
}
BENCHMARK(BM_LoadOneLongValue)
    ->ArgsProduct({{0, 1}, {40'000, 160'000, 640'000}})
    ->Unit(benchmark::kMillisecond);

// A configuration of `keys` keys as real ones are written: sections of ten keys with values of a
// credential's length, a comment and a blank line before each section.
std::string realisticContent(int keys) {
  std::string out = "# generated\n[default]\nendpoint = kiv-eu\n";
  for (int k = 0; k < keys; ++k) {
    if (k % 10 == 0)
      append(out, "\n# section ", std::to_string(k / 10), "\n[kiv-", std::to_string(k / 10), "]\n");
    append(out, "application_key_", std::to_string(k % 10), " = 7kbG7Bk7S9Nt7ZSV",
           std::to_string(k), "\n");
  }
  return out;
}

// Loading a realistic configuration of 10, 100 or 1,000 keys: range(1) 1 from a file, 0 from
// memory.
void BM_LoadKeys(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  const bool fromFile = state.range(1) == 1;
  const std::string content = realisticContent(keys);
  const std::string& path = writtenFile(cat("realistic-", std::to_string(keys), ".conf"), content);
  loadEveryIteration(state, [&] {
    return fromFile ? loadConfigFiles({path})
                    : kiv::inifile::loadConfigFromMemory("kiv.conf", content);
  });
  state.SetItemsProcessed(state.iterations() * keys);
  state.SetLabel(fromFile ? "file" : "memory");
}
BENCHMARK(BM_LoadKeys)->ArgsProduct({{10, 100, 1000}, {1, 0}});

// Looking every key of a realistic configuration up as configuration resolution does:
// findSection, findKey, expandedValue. Items are lookups.
void BM_LookUpKeys(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  auto loaded = kiv::inifile::loadConfigFromMemory("kiv.conf", realisticContent(keys));
  if (!loaded.ok()) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  const ConfigDocument& document = *loaded.value();
  std::vector<std::pair<std::string, std::string>> names;
  for (int k = 0; k < keys; ++k) {
    names.emplace_back(cat("kiv-", std::to_string(k / 10)),
                       cat("application_key_", std::to_string(k % 10)));
  }
  for (auto _ : state) {
    for (const auto& [section, key] : names) {
      benchmark::DoNotOptimize(
          document.findSection(section).value()->findKey(key).value()->expandedValue());
    }
  }
  state.SetItemsProcessed(state.iterations() * keys);
}
BENCHMARK(BM_LookUpKeys)->Arg(10)->Arg(100)->Arg(1000);

// Names of one length that the standard library's std::hash maps to one value, whatever its
// seed: for the 64-bit MurmurHash variant of libstdc++, flipping the top bit of one 8-byte word's
// mixed form and of the next one's cancels out. Each name is `pieces` blocks of 16 bytes, block i
// one of two variants chosen by bit i of the name's number, then "-x". Such a twin has bytes of
// 128 and above (never a whole whitespace character at either end of the name) and none that
// the syntax gives a meaning, so that each is a plain key name or section name.
class CollidingNames {
 public:
  explicit CollidingNames(int pieces) {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    const auto random = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (int i = 0; i < pieces; ++i) {
      std::string a, b;
      for (int word = 0; word < 2; ++word) {
        for (;;) {
          std::uint64_t w = 0;
          for (int byte = 0; byte < 8; ++byte)
            w |= std::uint64_t{'a' + random() % 26} << (8 * byte);
          const std::uint64_t twin = unmixed(mixed(w) ^ (std::uint64_t{1} << 63));
          if (!plain(twin)) continue;
          a += bytes(w);
          b += bytes(twin);
          break;
        }
      }
      variants_.emplace_back(std::move(a), std::move(b));
    }
  }

  std::string name(std::size_t number) const {
    std::string out;
    for (std::size_t i = 0; i < variants_.size(); ++i) {
      out += (number >> i) & 1 ? variants_[i].second : variants_[i].first;
    }
    return out + "-x";
  }

 private:
  static constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  static std::uint64_t shiftMix(std::uint64_t v) { return v ^ (v >> 47); }
  static std::uint64_t inverse(std::uint64_t m) {
    std::uint64_t x = m;
    for (int i = 0; i < 6; ++i) x *= 2 - m * x;
    return x;
  }
  static std::uint64_t mixed(std::uint64_t w) { return shiftMix(w * kMul) * kMul; }
  static std::uint64_t unmixed(std::uint64_t d) {
    return shiftMix(d * inverse(kMul)) * inverse(kMul);
  }
  static bool plain(std::uint64_t w) {
    for (int byte = 0; byte < 8; ++byte) {
      const auto c = static_cast<char>(w >> (8 * byte));
      if (static_cast<unsigned char>(c) >= 0x80) continue;
      if (c < '!' || c == '\x7F' ||
          std::string_view("=:[]\"`#;%\\'").find(c) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  }
  static std::string bytes(std::uint64_t w) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &w, 8);
    return out;
  }

  std::vector<std::pair<std::string, std::string>> variants_;
};

// A file of `count` colliding names: keys of one section (`sections` false) or sections.
const std::string& collidingFile(int count, bool sections, bool& colliding) {
  static std::map<std::pair<int, bool>, std::pair<std::string, bool>> files;
  auto [it, added] = files.try_emplace({count, sections});
  if (added) {
    int pieces = 1;
    while ((1 << pieces) < count) ++pieces;
    const CollidingNames names(pieces);
    std::string content = sections ? "" : "[s]\n";
    const std::size_t first = std::hash<std::string>{}(names.name(0));
    bool same = true;
    for (int n = 0; n < count; ++n) {
      const std::string name = names.name(static_cast<std::size_t>(n));
      same = same && std::hash<std::string>{}(name) == first;
      if (sections) {
        append(content, "[", name, "]\n");
      } else {
        append(content, name, " = v\n");
      }
    }
    it->second = {writtenFile(cat("colliding-", std::to_string(count),
                                  sections ? "-sections" : "-keys", ".conf"),
                              content),
                  same};
  }
  colliding = it->second.second;
  return it->second.first;
}

// A crafted ./kiv.conf of names that collide under std::hash: 1,000 of them, and 63,000 (about
// 16 MiB, the file limit). range(1): 0 keys of one section, 1 sections.
void BM_LoadCollidingNames(benchmark::State& state) {
  bool colliding = false;
  const std::string& path =
      collidingFile(static_cast<int>(state.range(0)), state.range(1) == 1, colliding);
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  loadEveryIteration(state, [&] { return loadConfigFiles({path}); });
  state.SetBytesProcessed(state.iterations() * size);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(cat(state.range(1) == 1 ? "sections" : "keys",
                     colliding ? ", colliding under std::hash" : ", NOT colliding"));
}
BENCHMARK(BM_LoadCollidingNames)
    ->ArgsProduct({{1000, 63000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The peer's handlers: one that does nothing, and one that fills a hash map from
// "section\0name" to the value, as a caller of a parser that builds nothing would.
int inihIgnore(void*, const char*, const char*, const char*) {
  return 1;
}

int inihFillMap(void* user, const char* section, const char* name, const char* value) {
  auto& map = *static_cast<std::unordered_map<std::string, std::string>*>(user);
  std::string key(section);
  key += '\0';
  key += name;
  map.insert_or_assign(std::move(key), value);
  return 1;
}

// inih reports a line it cannot take (such as a line past its 200-byte limit) and goes on, so
// its result is not checked: it is a measuring stick, not a reader of this dialect.
void inihLoad(const std::string& path, bool fillMap) {
  if (fillMap) {
    std::unordered_map<std::string, std::string> map;
    if (ini_parse(path.c_str(), inihFillMap, &map) < 0) std::abort();
    benchmark::DoNotOptimize(map);
  } else {
    if (ini_parse(path.c_str(), inihIgnore, nullptr) < 0) std::abort();
  }
}

// The loader, building the whole document, against inih with an empty handler and with one
// that fills a hash map, on the same file: each iteration loads it with all three, the one that
// goes first changing every iteration. range(0): 0 the key-dense file (400,000 keys, 16,100
// KiB), 1 the long-value file of BM_LoadFile/15360.
void BM_LoaderVersusInih(benchmark::State& state) {
  const bool keyDense = state.range(0) == 0;
  const std::string& path =
      keyDense ? writtenFile("key-dense.conf", keyDenseContent(16100)) : generatedFile(15360);
  const auto size = static_cast<double>(std::filesystem::file_size(path));
  using Clock = std::chrono::steady_clock;
  Clock::duration spent[3]{};
  std::int64_t round = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const int peer = static_cast<int>((round + i) % 3);
      const Clock::time_point start = Clock::now();
      if (peer == 0) {
        auto loaded = loadConfigFiles({path});
        if (!loaded.ok()) {
          state.SkipWithError(loaded.error().message().c_str());
          return;
        }
        benchmark::DoNotOptimize(loaded);
      } else {
        inihLoad(path, peer == 2);
      }
      spent[peer] += Clock::now() - start;
    }
    ++round;
  }
  const auto megabytesPerSecond = [&](int peer) {
    return size * static_cast<double>(state.iterations()) / 1e6 /
           std::chrono::duration<double>(spent[peer]).count();
  };
  state.counters["kiv_MB/s"] = megabytesPerSecond(0);
  state.counters["inih_MB/s"] = megabytesPerSecond(1);
  state.counters["inih_map_MB/s"] = megabytesPerSecond(2);
  state.counters["kiv/inih"] = megabytesPerSecond(0) / megabytesPerSecond(1);
  state.counters["kiv/inih_map"] = megabytesPerSecond(0) / megabytesPerSecond(2);
  state.SetLabel(keyDense ? "key-dense" : "long-value");
}
// A fixed count of rounds: one round takes most of a second, mainly for the hash map, so a
// minimum time would often mean a single round, the first, which alone pays for memory first
// touched.
BENCHMARK(BM_LoaderVersusInih)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);

// The shapes of a 16 MiB file that an attacker would pick: many tiny entries (each costs the
// document far more than its bytes), one entry of great size, and names that collide under
// std::hash.
enum Shape { kEmptySections, kEmptyKeys, kShortKeys, kLongValues, kCollidingNames, kShapes };
constexpr const char* kShapeNames[kShapes] = {"empty-sections", "empty-keys", "short-keys",
                                              "long-values", "colliding-names"};

// A name of 4 bytes for each number below 64^4, none of them a comment, a quote or "-".
std::string shortName(std::size_t n) {
  static constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_.";
  std::string name(4, '0');
  for (int i = 3; i >= 0; --i, n /= 64) name[static_cast<std::size_t>(i)] = kDigits[n % 64];
  return name;
}

// The file of `shape`, as large as a configuration file may be.
std::string shapeContent(Shape shape) {
  const std::size_t limit = kiv::inifile::maxConfigFileSize;
  std::string out;
  out.reserve(limit);
  const auto fill = [&](const auto& line) {
    for (std::size_t n = 0;; ++n) {
      const std::string next = line(n);
      if (out.size() + next.size() > limit) break;
      out += next;
    }
  };
  switch (shape) {
    case kEmptySections:  // [0000]
      fill([](std::size_t n) { return cat("[", shortName(n), "]\n"); });
      break;
    case kEmptyKeys:  // 0000=, all in the default section
      fill([](std::size_t n) { return cat(shortName(n), "=\n"); });
      break;
    case kShortKeys:  // sections of 16 keys 0000=ab
      fill([](std::size_t n) {
        return cat(n % 16 == 0 ? cat("[s", std::to_string(n / 16), "]\n") : std::string(),
                   shortName(n), "=ab\n");
      });
      break;
    case kLongValues:  // 16 keys of almost 1 MiB each
      fill([](std::size_t n) {
        return cat("k", std::to_string(n), " = ", std::string((1 << 20) - 16, 'v'), "\n");
      });
      break;
    case kCollidingNames: {  // 63,000 names of 258 bytes, keys of one section
      bool colliding = false;
      std::ifstream in(collidingFile(63000, false, colliding), std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      break;
    }
    case kShapes:
      break;
  }
  return out;
}

const std::string& shapeFile(Shape shape) {
  static std::map<Shape, std::string> files;
  auto [it, added] = files.try_emplace(shape);
  if (added) it->second = writtenFile(cat(kShapeNames[shape], ".conf"), shapeContent(shape));
  return it->second;
}

// A load of each shape from its file. tests/bench/loader_cost.sh measures the peak memory of
// `kiv config list` on the same files (bench_inifile --write-shapes DIR writes them).
void BM_LoadShape(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string& path = shapeFile(shape);
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  loadEveryIteration(state, [&] { return loadConfigFiles({path}); });
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel(kShapeNames[shape]);
}
BENCHMARK(BM_LoadShape)->DenseRange(0, kShapes - 1)->Unit(benchmark::kMillisecond);

std::unique_ptr<ConfigDocument> documentWith(
    std::initializer_list<std::pair<std::string_view, std::string>> keys) {
  auto document = kiv::inifile::emptyConfigDocument();
  auto* section = document->addSection("DEFAULT").value();
  for (const auto& [name, value] : keys) (void)section->setKey(name, value);
  return document;
}

const ConfigKey& keyOf(const ConfigDocument& document, std::string_view name) {
  return *document.findSection("").value()->findKey(name).value();
}

// Expands `key` in every iteration, counting the bytes it gives; returns their number.
std::size_t ExpandInEveryIteration(benchmark::State& state, const ConfigKey& key) {
  std::size_t produced = 0;
  for (auto _ : state) {
    const std::string expanded = key.expandedValue();
    produced = expanded.size();
    benchmark::DoNotOptimize(expanded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(produced));
  return produced;
}

// One pass replacing N references of a 16-byte value.
void BM_ExpandManyReferences(benchmark::State& state) {
  std::string value;
  for (std::int64_t i = 0; i < state.range(0); ++i) value += "%(a)s ";
  const auto document = documentWith({{"k", value}, {"a", "sixteen bytes..."}});
  ExpandInEveryIteration(state, keyOf(*document, "k"));
}
BENCHMARK(BM_ExpandManyReferences)->Arg(1000)->Arg(4000)->Arg(16000);

// The longest chain that still expands: 99 passes.
void BM_ExpandChainOf99(benchmark::State& state) {
  auto document = kiv::inifile::emptyConfigDocument();
  auto* section = document->addSection("kiv-eu").value();
  for (int i = 0; i < 99; ++i) {
    std::string name, value;
    append(name, "k", std::to_string(i));
    append(value, "%(k", std::to_string(i + 1), ")s");
    (void)section->setKey(name, value);
  }
  (void)section->setKey("k99", "end");
  const ConfigKey& key = *section->findKey("k0").value();
  for (auto _ : state) benchmark::DoNotOptimize(key.expandedValue());
}
BENCHMARK(BM_ExpandChainOf99);

// The worst case: a value that doubles every pass until the 1 MiB bound stops it.
void BM_ExpandDoublingToTheBound(benchmark::State& state) {
  const auto document = documentWith({{"x", "%(x)s%(x)s"}});
  const std::size_t produced = ExpandInEveryIteration(state, keyOf(*document, "x"));
  state.SetLabel(std::to_string(produced) + " bytes returned");
}
BENCHMARK(BM_ExpandDoublingToTheBound)->Unit(benchmark::kMillisecond);

// A value without "%": returned without any search.
void BM_ExpandPlainValue(benchmark::State& state) {
  const auto document = documentWith({{"k", std::string(64, 'p')}});
  const ConfigKey& key = keyOf(*document, "k");
  for (auto _ : state) benchmark::DoNotOptimize(key.expandedValue());
}
BENCHMARK(BM_ExpandPlainValue);

}  // namespace

// bench_inifile --write-shapes DIR writes the files of BM_LoadShape into DIR, as
// DIR/SHAPE.conf, and runs nothing.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-shapes") {
    for (int shape = 0; shape < kShapes; ++shape) {
      const std::string content = shapeContent(static_cast<Shape>(shape));
      std::ofstream(cat(argv[2], "/", kShapeNames[shape], ".conf"), std::ios::binary) << content;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
