// SPDX-License-Identifier: Apache-2.0
#include "inifile/document.hpp"

#include <limits>
#include <mutex>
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

// ConfigKey

std::string ConfigKey::value() const {
  const std::shared_lock lock(section_.document().guard_);
  return value_;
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
  return keyTable_.find(name, hash);
}

Result<const ConfigKey*> ConfigSection::setKey(std::string_view name, std::string value) {
  if (name.empty()) return Error::New("error creating new key: empty key name");
  const std::uint64_t hash = hashName(name);
  const std::unique_lock lock(document_.guard_);
  if (ConfigKey* key = keyTable_.find(name, hash)) {
    key->value_ = std::move(value);
    return key;
  }
  keyOrder_.push_back(
      std::unique_ptr<ConfigKey>(new ConfigKey(*this, std::string(name), std::move(value))));
  ConfigKey* key = keyOrder_.back().get();
  keyTable_.insert(hash, key);
  return key;
}

Result<const ConfigKey*> ConfigSection::findKey(std::string_view name) const {
  const std::uint64_t keyHash = hashName(name);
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
  names.reserve(keyOrder_.size());
  for (const auto& key : keyOrder_) names.push_back(key->name());
  return names;
}

// ConfigDocument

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
