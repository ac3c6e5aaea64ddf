// SPDX-License-Identifier: Apache-2.0
#include "inifile/document.hpp"

#include <sys/auxv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>

#include "kiv/base/quote.hpp"

namespace kiv::inifile {
namespace {

// Names hash as polynomials modulo the Mersenne prime 2^61 - 1: the hash of a name is built byte
// by byte, so the hashes of all its prefixes come out of one pass.
constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kBase = 0x1F3D5B79A2C4E68DULL % kModulus;

__extension__ typedef unsigned __int128 WideProduct;

std::uint64_t reduce(std::uint64_t x) noexcept {
  x = (x & kModulus) + (x >> 61);
  return x >= kModulus ? x - kModulus : x;
}

std::uint64_t extendHash(std::uint64_t hash, char byte) noexcept {
  const WideProduct product = static_cast<WideProduct>(hash) * kBase;
  const auto folded =
      static_cast<std::uint64_t>(product & kModulus) + static_cast<std::uint64_t>(product >> 61);
  // The + 1 keeps NUL bytes from vanishing into the hash.
  return reduce(reduce(folded) + static_cast<unsigned char>(byte) + 1);
}

std::uint64_t hashName(std::string_view name) noexcept {
  std::uint64_t hash = 0;
  for (const char byte : name) hash = extendHash(hash, byte);
  return hash;
}

// The hash of every prefix of one name: of(k) is hashName(name.substr(0, k)).
class PrefixHashes {
 public:
  explicit PrefixHashes(std::string_view name) : prefix_(name.size() + 1) {
    for (std::size_t i = 0; i < name.size(); ++i) prefix_[i + 1] = extendHash(prefix_[i], name[i]);
  }
  std::uint64_t of(std::size_t length) const noexcept { return prefix_[length]; }

 private:
  std::vector<std::uint64_t> prefix_;
};

// Key names hash eight bytes at a step, from a seed drawn once per process, so that no file can
// be written whose keys all collide in the index.
std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

// The 16 random bytes that the kernel hands every process: no call that could fail or block.
// Without them (never on Linux) the seed still differs from run to run, by address and time.
std::uint64_t processSeed() noexcept {
  std::uint64_t seed = 0;
  if (const auto random = ::getauxval(AT_RANDOM); random != 0) {
    std::memcpy(&seed, reinterpret_cast<const void*>(random), sizeof seed);
  } else {
    seed = reinterpret_cast<std::uintptr_t>(&seed) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return mix(seed);
}

std::uint64_t hashKeyName(std::string_view name) noexcept {
  constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ULL;
  static const std::uint64_t seed = processSeed();
  std::uint64_t hash = seed ^ (name.size() * kStep);
  const char* bytes = name.data();
  std::size_t left = name.size();
  for (; left >= 8; bytes += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    hash = (hash ^ word) * kStep;
    hash ^= hash >> 29;
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, left);
    hash = (hash ^ word) * kStep;
  }
  // The index takes the low bits, which the products above leave poorly mixed.
  return mix(hash);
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

}  // namespace

namespace detail {

ConfigSection* SectionIndex::find(std::string_view name, std::uint64_t hash) const {
  const auto [first, last] = items_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second->name() == name) return it->second;
  }
  return nullptr;
}

// The keys are made in blocks and their values cut from larger blocks of bytes, so that a load
// does not allocate for each key; each section indexes its keys in an open-addressing table of
// its own, small enough to stay in cache while the loader fills it. Nothing is freed before the
// document goes: a value that outgrows its room moves to a room of at least twice the size, so the
// bytes left behind stay within a small multiple of the largest value each key has held.
class KeyStore {
 public:
  KeyStore() = default;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;
  ~KeyStore() {
    for (KeyBlock& block : keyBlocks_) {
      for (std::size_t i = 0; i < block.used; ++i) block.key(i)->~ConfigKey();
    }
  }

  static ConfigKey* find(const ConfigSection& section, std::string_view name,
                         std::uint64_t hash) noexcept {
    if (section.slots_ == nullptr) return nullptr;
    for (std::size_t i = hash & section.mask_;; i = (i + 1) & section.mask_) {
      const KeySlot& slot = section.slots_.get()[i];
      if (slot.key == nullptr) return nullptr;
      if (slot.key->name_ == name) return slot.key;
    }
  }

  // A new key of the section, which has no key of that name.
  ConfigKey* add(ConfigSection& section, std::string_view name, std::uint64_t hash) {
    if ((section.keyCount_ + 1) * 4 > (section.mask_ + 1) * 3 || section.slots_ == nullptr) {
      grow(section);
    }
    if (keyBlocks_.empty() || keyBlocks_.back().used == keyBlocks_.back().capacity) {
      const std::size_t capacity =
          keyBlocks_.empty() ? 8 : std::min<std::size_t>(keyBlocks_.back().capacity * 2, 4096);
      keyBlocks_.push_back(
          KeyBlock{std::make_unique_for_overwrite<Storage[]>(capacity), 0, capacity});
    }
    KeyBlock& block = keyBlocks_.back();
    ConfigKey* key = new (&block.storage[block.used]) ConfigKey(section, name);
    ++block.used;
    place(section, hash, key);
    (section.lastKey_ != nullptr ? section.lastKey_->next_ : section.firstKey_) = key;
    section.lastKey_ = key;
    ++section.keyCount_;
    return key;
  }

  // A value at least this long may be taken over whole rather than copied (setKeyFrom).
  static constexpr std::size_t kTakenAtLeast = 64 * 1024;

  // Gives the key the bytes of `value`, which is left empty.
  void take(ConfigKey& key, std::string& value) {
    // Kept as strings: a string this long has its bytes on the heap, where moving the string
    // into the list, or the list growing, leaves them.
    taken_.push_back(std::move(value));
    value.clear();
    std::string& bytes = taken_.back();
    key.value_ = bytes.data();
    key.size_ = bytes.size();
    key.capacity_ = bytes.size();
  }

  void assign(ConfigKey& key, std::string_view value) {
    if (value.size() > key.capacity_) {
      const std::size_t capacity = std::max(value.size(), key.capacity_ * 2);
      key.value_ = allocate(capacity);
      key.capacity_ = capacity;
    }
    if (!value.empty()) std::memmove(key.value_, value.data(), value.size());
    key.size_ = value.size();
  }

 private:
  struct Storage {
    alignas(ConfigKey) unsigned char bytes[sizeof(ConfigKey)];
  };
  struct KeyBlock {
    std::unique_ptr<Storage[]> storage;
    std::size_t used;
    std::size_t capacity;
    ConfigKey* key(std::size_t i) noexcept {
      return std::launder(reinterpret_cast<ConfigKey*>(&storage[i]));
    }
  };

  static constexpr std::size_t kFirstByteBlock = 2048;
  static constexpr std::size_t kLargestByteBlock = std::size_t{256} << 10;

  static void place(ConfigSection& section, std::uint64_t hash, ConfigKey* key) noexcept {
    std::size_t i = hash & section.mask_;
    KeySlot* const slots = section.slots_.get();
    while (slots[i].key != nullptr) i = (i + 1) & section.mask_;
    slots[i] = KeySlot{key};
  }

  // A table twice the size, the first of 8 slots. Tables come from the heap, not from the byte
  // blocks, so that the ones left behind are reused for the next sections' tables.
  static void grow(ConfigSection& section) {
    const std::size_t oldSize = section.slots_ != nullptr ? section.mask_ + 1 : 0;
    const std::size_t size = oldSize != 0 ? oldSize * 2 : 8;
    const std::unique_ptr<KeySlot[]> old =
        std::exchange(section.slots_, std::make_unique<KeySlot[]>(size));
    section.mask_ = size - 1;
    for (std::size_t i = 0; i < oldSize; ++i) {
      if (old[i].key != nullptr) place(section, hashKeyName(old[i].key->name_), old[i].key);
    }
  }

  // Room for `size` bytes, which stays until the store goes.
  char* allocate(std::size_t size) {
    if (size > blockSize_ / 4) {
      // A large value gets a block of its own, so that the current block is not left half used.
      byteBlocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      return byteBlocks_.back().get();
    }
    if (size > left_) {
      blockSize_ =
          byteBlocks_.empty() ? kFirstByteBlock : std::min(blockSize_ * 2, kLargestByteBlock);
      byteBlocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
      next_ = byteBlocks_.back().get();
      left_ = blockSize_;
    }
    char* room = next_;
    next_ += size;
    left_ -= size;
    return room;
  }

  std::vector<KeyBlock> keyBlocks_;
  std::vector<std::unique_ptr<char[]>> byteBlocks_;
  std::vector<std::string> taken_;           // values taken over whole
  std::size_t blockSize_ = kFirstByteBlock;  // of the block that next_ cuts from
  char* next_ = nullptr;
  std::size_t left_ = 0;  // bytes left at next_
};

}  // namespace detail

// ConfigKey

std::string ConfigKey::value() const {
  const std::shared_lock lock(section_.document().guard_);
  return size_ == 0 ? std::string() : std::string(value_, size_);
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

const ConfigKey* ConfigSection::findOwnKey(std::string_view name, std::uint64_t hash) const {
  const std::shared_lock lock(document_.guard_);
  return detail::KeyStore::find(*this, name, hash);
}

Result<const ConfigKey*> ConfigSection::setKey(std::string_view name, std::string_view value) {
  return setKeyFrom(name, value, nullptr);
}

Result<const ConfigKey*> ConfigSection::setKeyFrom(std::string_view name, std::string_view value,
                                                   std::string* whole) {
  if (name.empty()) return Error::New("error creating new key: empty key name");
  const std::uint64_t hash = hashKeyName(name);
  const std::unique_lock lock(document_.guard_);
  detail::KeyStore& keys = *document_.keys_;
  ConfigKey* key = detail::KeyStore::find(*this, name, hash);
  if (key == nullptr) key = keys.add(*this, name, hash);
  if (whole != nullptr && value.size() >= detail::KeyStore::kTakenAtLeast &&
      value.size() > key->capacity_) {
    keys.take(*key, *whole);
  } else {
    keys.assign(*key, value);
  }
  return key;
}

namespace detail {

Result<const ConfigKey*> LoaderAccess::setKeyTaking(ConfigSection& section, std::string_view name,
                                                    std::string& value) {
  return section.setKeyFrom(name, value, &value);
}

}  // namespace detail

Result<const ConfigKey*> ConfigSection::findKey(std::string_view name) const {
  const std::uint64_t keyHash = hashKeyName(name);
  if (const ConfigKey* key = findOwnKey(name, keyHash)) return key;

  // The search goes up through the existing parents; it ends at the last one it reaches, which a
  // failure names. Parents are prefixes of this name, so their hashes come from one pass.
  const ConfigSection* searched = this;
  std::optional<PrefixHashes> prefixes;
  std::string_view candidate = name_;
  for (std::size_t dot = candidate.rfind('.'); dot != std::string_view::npos;
       dot = candidate.rfind('.')) {
    candidate = candidate.substr(0, dot);
    const ConfigSection* parent = nullptr;
    if (candidate.empty()) {
      parent = document_.findSectionHashed(ConfigDocument::defaultSectionName,
                                           hashName(ConfigDocument::defaultSectionName));
    } else {
      if (!prefixes) prefixes.emplace(name_);
      parent = document_.findSectionHashed(candidate, prefixes->of(dot));
    }
    if (parent == nullptr) continue;
    searched = parent;
    if (const ConfigKey* key = parent->findOwnKey(name, keyHash)) return key;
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
  std::vector<std::string> names;
  names.reserve(keyCount_);
  for (const ConfigKey* key = firstKey_; key != nullptr; key = key->next_) {
    names.push_back(key->name());
  }
  return names;
}

// ConfigDocument

ConfigDocument::ConfigDocument() : keys_(std::make_unique<detail::KeyStore>()) {}

ConfigDocument::~ConfigDocument() = default;

Result<ConfigSection*> ConfigDocument::addSection(std::string_view name) {
  if (name.empty()) return Error::New("empty section name");
  const std::uint64_t hash = hashName(name);
  const std::unique_lock lock(guard_);
  if (ConfigSection* section = sectionTable_.find(name, hash)) return section;
  sectionOrder_.push_back(
      std::unique_ptr<ConfigSection>(new ConfigSection(*this, std::string(name))));
  ConfigSection* section = sectionOrder_.back().get();
  sectionTable_.insert(hash, section);
  return section;
}

const ConfigSection* ConfigDocument::findSectionHashed(std::string_view name,
                                                       std::uint64_t hash) const {
  const std::shared_lock lock(guard_);
  return sectionTable_.find(name, hash);
}

Result<const ConfigSection*> ConfigDocument::findSection(std::string_view name) const {
  if (name.empty()) name = defaultSectionName;
  if (const ConfigSection* section = findSectionHashed(name, hashName(name))) return section;
  std::string message = "section ";
  message += Quote(name);
  message += " does not exist";
  return Error::New(std::move(message));
}

std::vector<std::string> ConfigDocument::sectionOrder() const {
  const std::shared_lock lock(guard_);
  std::vector<std::string> names;
  names.reserve(sectionOrder_.size());
  for (const auto& section : sectionOrder_) names.push_back(section->name());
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
