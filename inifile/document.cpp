// SPDX-License-Identifier: Apache-2.0
// Real configuration files hold tens of keys and a file at most 16 MiB, so the document is built
// from standard containers, to be read easily and to have a linear worst case in time and in
// memory (a few tens of bytes an entry, whatever the shape of the file):
// - Sections and keys live in two deques of the whole document, which never move what they
//   hold: the references that lookups return stay valid while the document lives. A section
//   keeps the order of its keys as a list through them.
// - A table finds the sections by name. A section of up to 8 keys finds them by going through
//   its list; past that, it gets a table of its own (a table per section, even empty, would
//   cost more than most sections hold). The tables are open-addressing ones of 8-byte slots
//   (see NumberTable for why not std::unordered_set). The hash is SipHash under a key drawn for
//   the process: std::hash (and any unkeyed or merely seeded multiply-and-shift hash) lets a
//   crafted file of names that all collide make loading quadratic.
// - One arena holds everything, names and values included, and goes whole with the document: no
//   allocation per key, no walk over every table node when the document is dropped.
// - The parent search looks up only the candidates of a length that some section name has, so a
//   long name of many dots is not hashed once per dot.
#include "inifile/document.hpp"

#include <sys/random.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kiv/base/quote.hpp"

namespace kiv::inifile {
namespace {

// The key of the name tables' hash, drawn once per process. Should the kernel have no random
// bytes to give yet (early in boot), the clock and an address still make a key that no file's
// author can know beforehand.
struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

HashKey drawHashKey() noexcept {
  HashKey key{};
  if (::getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
    key.k0 =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k1 = reinterpret_cast<std::uintptr_t>(&key) * 0x9E3779B97F4A7C15ULL;
  }
  return key;
}

// SipHash-1-3, the keyed hash that hash tables use against crafted collisions: little-endian
// 8-byte words, the last one padded and carrying the length in its top byte.
std::uint64_t sipHash13(const HashKey& key, std::string_view bytes) noexcept {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  const auto absorb = [&](std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  };
  std::size_t at = 0;
  for (; bytes.size() - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    absorb(word);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  for (std::size_t i = 0; at + i < bytes.size(); ++i) {
    last |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  absorb(last);
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// A match of the pattern %\(([^)]+)\)s: the bytes [begin, end) and the name between the
// parentheses.
struct Reference {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view name;
};

// Finds references by hand, in time linear in the text. The name of a reference can hold no ")",
// so a "%(" at `at` starts a reference exactly when the first ")" after it is not right after the
// "(" and is followed by "s". That first ")" only moves forward as `at` does, so it is cached.
class ReferenceScanner {
 public:
  explicit ReferenceScanner(std::string_view text) : text_(text) {}

  // The reference that starts at `at`, if one does.
  std::optional<Reference> at(std::size_t at) {
    if (at + 1 >= text_.size() || text_[at] != '%' || text_[at + 1] != '(') return std::nullopt;
    const std::size_t nameBegin = at + 2;
    if (close_ != std::string_view::npos && close_ < nameBegin) {
      close_ = text_.find(')', nameBegin);
    }
    if (close_ == std::string_view::npos || close_ == nameBegin || close_ + 1 >= text_.size() ||
        text_[close_ + 1] != 's') {
      return std::nullopt;
    }
    return Reference{at, close_ + 2, text_.substr(nameBegin, close_ - nameBegin)};
  }

  // The leftmost reference at or after `from`.
  std::optional<Reference> next(std::size_t from) {
    for (std::size_t at = text_.find('%', from); at != std::string_view::npos;
         at = text_.find('%', at + 1)) {
      if (auto reference = this->at(at)) return reference;
      if (close_ == std::string_view::npos) break;  // no ")" left: nothing further can match
    }
    return std::nullopt;
  }

  // True when no ")" lies at or after the last position looked at.
  bool exhausted() const noexcept { return close_ == std::string_view::npos; }

 private:
  std::string_view text_;
  std::size_t close_ = 0;  // the first ")" at or after the last name start; npos when none
};

// Where `reference` occurs in `text`, from its first occurrence on, without overlaps, but no more
// than `limit` + 1 of them: a pass that more would not fit stops counting there. An occurrence is
// a reference itself (its name cannot hold ")"), so only reference starts with a name of the same
// length are compared; their names lie in disjoint stretches of the text.
std::vector<std::size_t> occurrences(std::string_view text, const Reference& reference,
                                     std::size_t limit) {
  std::vector<std::size_t> found{reference.begin};
  ReferenceScanner scanner(text);
  for (std::size_t at = text.find('%', reference.end);
       at != std::string_view::npos && found.size() <= limit; at = text.find('%', at + 1)) {
    const auto candidate = scanner.at(at);
    if (candidate && candidate->name.size() == reference.name.size() &&
        candidate->name == reference.name) {
      found.push_back(at);
      at = candidate->end - 1;
    } else if (scanner.exhausted()) {
      break;
    }
  }
  return found;
}

// The tables' hash of a name, keyed by a secret of the process so that no file can be written
// whose names collide in them.
std::size_t hashName(std::string_view name) {
  static const HashKey key = drawHashKey();
  return sipHash13(key, name);
}

// Entries kept elsewhere (in a deque, by number), found by name: open addressing with linear
// probing, each slot 8 bytes (the entry's number plus one, 0 for a free slot, and 32 bits of its
// name's hash), doubled when three quarters are taken. A search reads one slot, and an entry
// only where the hash matches. (With std::unordered_set each search of a large table followed
// two or three pointers to places out of the cache, and a node and a bucket cost more than a
// slot: a file of 2 million empty sections loaded slower than in the release before.)
class NumberTable {
 public:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  explicit NumberTable(std::pmr::memory_resource* memory) : slots_(memory) {}

  // The number of the entry named `name`, whose hash is `hash`, or `none`. `nameOf` gives the
  // name of an entry by its number.
  template <class NameOf>
  std::uint32_t find(std::uint32_t hash, std::string_view name, const NameOf& nameOf) const {
    if (slots_.empty()) return none;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.entry == 0) return none;
      if (slot.hash == hash && nameOf(slot.entry - 1) == name) return slot.entry - 1;
    }
  }

  // Adds entry `number`, whose name is not in the table yet.
  void add(std::uint32_t hash, std::uint32_t number) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    place({number + 1, hash});
    ++count_;
  }

 private:
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t hash = 0;
  };

  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = slot.hash & mask;
    while (slots_[at].entry != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }

  void grow() {
    std::pmr::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2),
                               slots_.get_allocator());
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.entry != 0) place(slot);
    }
  }

  std::pmr::vector<Slot> slots_;  // a power of two of them, or none
  std::size_t count_ = 0;
};

// The 32 bits of a name's hash that the tables keep.
std::uint32_t hashOf(std::string_view name) {
  return static_cast<std::uint32_t>(hashName(name));
}

// The number that the next entry of `entries` gets. Numbers are 32-bit: a document holds fewer
// entries than that by far (a file has at most 16 MiB).
template <class Deque>
std::uint32_t nextNumber(const Deque& entries) {
  if (entries.size() >= NumberTable::none) throw std::length_error("too many entries");
  return static_cast<std::uint32_t>(entries.size());
}

// Makes an object in `memory` that is never destroyed: see ~ConfigDocument.
template <class T, class... Args>
T& make(std::pmr::memory_resource& memory, Args&&... args) {
  return *std::pmr::polymorphic_allocator<>(&memory).new_object<T>(std::forward<Args>(args)...);
}

}  // namespace

// Every section and key of a document, and the table that finds the sections. The parent search
// looks up only candidates of a length that some section name has.
struct ConfigDocument::Contents {
  explicit Contents(std::pmr::memory_resource* memory)
      : sections(memory), keys(memory), sectionTable(memory), nameLengths(memory) {}
  std::pmr::deque<ConfigSection> sections;  // sectionOrder
  std::pmr::deque<ConfigKey> keys;          // by number
  NumberTable sectionTable;
  std::pmr::set<std::size_t> nameLengths;

  const ConfigSection* findSection(std::string_view name) const {
    const std::uint32_t found = sectionTable.find(
        hashOf(name), name, [this](std::uint32_t n) { return sections[n].name(); });
    return found == NumberTable::none ? nullptr : &sections[found];
  }
};

// The table of a section of many keys: numbers of the document's keys.
struct ConfigSection::KeyTable {
  explicit KeyTable(std::pmr::memory_resource* memory) : keys(memory) {}
  NumberTable keys;
};

// ConfigKey

std::string ConfigKey::value() const {
  const std::shared_lock lock(section_.document().guard_);
  return std::string(value_);
}

std::string ConfigKey::expandedValue() const {
  std::string text = value();
  if (text.find('%') == std::string::npos) return text;

  const ConfigSection& home = section_;
  for (int pass = 0; pass < maxInterpolationPasses; ++pass) {
    const std::optional<Reference> reference = ReferenceScanner(text).next(0);
    if (!reference) break;

    Result<const ConfigKey*> found = home.findKey(reference->name);
    if (!found.ok() || found.value() == this) {
      const Result<const ConfigSection*> defaults = home.document().findSection("");
      found = defaults.ok() ? defaults.value()->findKey(reference->name) : defaults.error();
    }
    if (!found.ok()) break;
    const std::string replacement = found.value()->value();

    const std::size_t referenceLength = reference->end - reference->begin;
    // A pass that lengthens the text fits the bound with at most `limit` occurrences: one that
    // will not fit ends as soon as that is certain, not after counting every occurrence.
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    if (replacement.size() > referenceLength) {
      if (text.size() > maxExpandedLength) break;
      limit = (maxExpandedLength - text.size()) / (replacement.size() - referenceLength);
    }
    const std::vector<std::size_t> at = occurrences(text, *reference, limit);
    if (at.size() > limit) break;
    const std::size_t kept = text.size() - at.size() * referenceLength;
    // Checked by division so that the product cannot overflow.
    if (kept > maxExpandedLength ||
        (!replacement.empty() && at.size() > (maxExpandedLength - kept) / replacement.size())) {
      break;
    }

    std::string expanded;
    expanded.reserve(kept + at.size() * replacement.size());
    std::size_t copied = 0;
    for (const std::size_t start : at) {
      expanded.append(text, copied, start - copied);
      expanded += replacement;
      copied = start + referenceLength;
    }
    expanded.append(text, copied, std::string::npos);
    text = std::move(expanded);
  }
  return text;
}

// ConfigSection

const ConfigKey* ConfigSection::findOwnKey(std::string_view name) const {
  const std::shared_lock lock(document_.guard_);
  return ownKey(name);
}

ConfigKey* ConfigSection::ownKey(std::string_view name) const {
  std::pmr::deque<ConfigKey>& keys = document_.contents_.keys;
  if (keyTable_ != nullptr) {
    const std::uint32_t found = keyTable_->keys.find(
        hashOf(name), name, [&keys](std::uint32_t n) { return keys[n].name(); });
    return found == NumberTable::none ? nullptr : &keys[found];
  }
  for (std::uint32_t n = first_; n != NumberTable::none; n = keys[n].next_) {
    if (keys[n].name_ == name) return &keys[n];
  }
  return nullptr;
}

Result<const ConfigKey*> ConfigSection::setKey(std::string_view name, std::string_view value) {
  if (name.empty()) return Error::New("error creating new key: empty key name");
  const std::unique_lock lock(document_.guard_);
  std::pmr::deque<ConfigKey>& keys = document_.contents_.keys;
  ConfigKey* key = ownKey(name);
  if (key == nullptr) {
    const std::uint32_t number = nextNumber(keys);
    key = &keys.emplace_back(ConfigKey::Made(), *this, document_.store(name));
    (last_ != NumberTable::none ? keys[last_].next_ : first_) = number;
    last_ = number;
    if (keyTable_ != nullptr) {
      keyTable_->keys.add(hashOf(name), number);
    } else if (++keyCount_ > maxKeysWithoutTable) {
      KeyTable& table = make<KeyTable>(document_.memory_, &document_.memory_);
      for (std::uint32_t n = first_; n != NumberTable::none; n = keys[n].next_) {
        table.keys.add(hashOf(keys[n].name_), n);
      }
      keyTable_ = &table;
    }
  }
  // A value set again and again keeps one copy.
  if (key->value_ != value) key->value_ = document_.store(value);
  return key;
}

Result<const ConfigKey*> ConfigSection::findKey(std::string_view name) const {
  if (const ConfigKey* key = findOwnKey(name)) return key;

  // The search goes up through the existing parents; it ends at the last one it reaches, which a
  // failure names.
  const ConfigSection* searched = this;
  std::string_view candidate = name_;
  for (std::size_t dot = candidate.rfind('.'); dot != std::string_view::npos;
       dot = candidate.rfind('.')) {
    candidate = candidate.substr(0, dot);
    const ConfigSection* parent = candidate.empty()
                                      ? document_.lookUp(ConfigDocument::defaultSectionName)
                                      : document_.lookUpParent(candidate);
    if (parent == nullptr) continue;
    searched = parent;
    if (const ConfigKey* key = parent->findOwnKey(name)) return key;
  }
  std::string message = "error when getting key of section ";
  message += Quote(searched->name_);
  message += ": key ";
  message += Quote(name);
  message += " not exists";
  return Error::New(std::move(message));
}

std::vector<std::string> ConfigSection::keyOrder() const {
  const std::shared_lock lock(document_.guard_);
  const std::pmr::deque<ConfigKey>& keys = document_.contents_.keys;
  std::vector<std::string> names;
  for (std::uint32_t n = first_; n != NumberTable::none; n = keys[n].next_) {
    names.emplace_back(keys[n].name());
  }
  return names;
}

// ConfigDocument

ConfigDocument::ConfigDocument() : contents_(make<Contents>(memory_, &memory_)) {}

// Sections, keys and their tables are made in memory_ and never destroyed one by one: all they
// own is in memory_ too, which goes whole here. Destroying them would only walk every node of
// every table, which costs a large document more than its whole load.
ConfigDocument::~ConfigDocument() = default;

std::string_view ConfigDocument::store(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(memory_.allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

Result<ConfigSection*> ConfigDocument::addSection(std::string_view name) {
  if (name.empty()) return Error::New("empty section name");
  const std::unique_lock lock(guard_);
  const std::uint32_t hash = hashOf(name);
  const std::uint32_t found = contents_.sectionTable.find(
      hash, name, [this](std::uint32_t n) { return contents_.sections[n].name(); });
  if (found != NumberTable::none) return &contents_.sections[found];
  const std::uint32_t number = nextNumber(contents_.sections);
  ConfigSection& added = contents_.sections.emplace_back(ConfigSection::Made(), *this, store(name));
  contents_.sectionTable.add(hash, number);
  contents_.nameLengths.insert(name.size());
  return &added;
}

const ConfigSection* ConfigDocument::lookUp(std::string_view name) const {
  const std::shared_lock lock(guard_);
  return contents_.findSection(name);
}

const ConfigSection* ConfigDocument::lookUpParent(std::string_view candidate) const {
  const std::shared_lock lock(guard_);
  // The candidates are the prefixes of one name: comparing each with the sections would cost the
  // square of a long name of many dots. A length that no section has needs no comparison.
  if (!contents_.nameLengths.contains(candidate.size())) return nullptr;
  return contents_.findSection(candidate);
}

Result<const ConfigSection*> ConfigDocument::findSection(std::string_view name) const {
  if (name.empty()) name = defaultSectionName;
  if (const ConfigSection* section = lookUp(name)) return section;
  std::string message = "section ";
  message += Quote(name);
  message += " does not exist";
  return Error::New(std::move(message));
}

std::vector<std::string> ConfigDocument::sectionOrder() const {
  const std::shared_lock lock(guard_);
  std::vector<std::string> names;
  names.reserve(contents_.sections.size());
  for (const ConfigSection& section : contents_.sections) names.emplace_back(section.name());
  return names;
}

std::unique_ptr<ConfigDocument> newConfigDocument() {
  return std::unique_ptr<ConfigDocument>(new ConfigDocument());
}

std::unique_ptr<ConfigDocument> emptyConfigDocument() {
  std::unique_ptr<ConfigDocument> document = newConfigDocument();
  (void)document->addSection(ConfigDocument::defaultSectionName);
  return document;
}

}  // namespace kiv::inifile
