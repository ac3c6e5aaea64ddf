// SPDX-License-Identifier: Apache-2.0
// The in-memory form of the configuration files: named sections of named keys with text values,
// both kept in the order in which they were first added, with lookups that fall back to parent
// sections and %(name)s value interpolation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/base/error.hpp"

namespace kiv::inifile {

class ConfigDocument;
class ConfigKey;
class ConfigSection;

// Value interpolation makes at most this many passes over a value, for the whole expansion.
inline constexpr int maxInterpolationPasses = 99;

// Value interpolation never makes a pass whose result would be longer than this many bytes
// (1 MiB): it stops there and returns the text of the last pass that fitted, with its remaining
// references in place (the stored value itself when even the first pass would not fit). Each pass
// may double the text, so without a bound 99 passes could exhaust memory.
inline constexpr std::size_t maxExpandedLength = std::size_t{1} << 20;

namespace detail {
// Index from name to section by a hash that document.cpp computes, so that the parent search can
// look up each prefix of a long dotted name without hashing it again. Not locked by itself.
class SectionIndex {
 public:
  ConfigSection* find(std::string_view name, std::uint64_t hash) const;
  void insert(std::uint64_t hash, ConfigSection* section) { items_.emplace(hash, section); }

 private:
  std::unordered_multimap<std::uint64_t, ConfigSection*> items_;
};

// Where the keys of a document live: the keys themselves, the bytes of their values and the
// sections' key indexes. Defined in document.cpp; not locked by itself.
class KeyStore;

// One slot of a section's key index: the key, null in an empty slot. No hash is kept, to halve
// the index; keys are compared by name, and hashed again only when the index grows.
struct KeySlot {
  ConfigKey* key;
};

// For the loader: setKey with a long value that it has gathered in `value`, whose bytes the
// document takes over instead of copying them; `value` is left empty or as it was.
struct LoaderAccess {
  static Result<const ConfigKey*> setKeyTaking(ConfigSection& section, std::string_view name,
                                               std::string& value);
};
}  // namespace detail

// One key of a section. Its name never changes; its value changes only through
// ConfigSection::setKey. Owned by its document; valid as long as the document lives.
class ConfigKey {
 public:
  ConfigKey(const ConfigKey&) = delete;
  ConfigKey& operator=(const ConfigKey&) = delete;
  ~ConfigKey() = default;

  const std::string& name() const noexcept { return name_; }
  // The section that holds this key.
  const ConfigSection& section() const noexcept { return section_; }

  // The stored value, before interpolation. A copy, so that it stays whole while another thread
  // sets the key.
  std::string value() const;

  // The value with its %(name)s references replaced, pass after pass (at most
  // maxInterpolationPasses, never beyond maxExpandedLength). Each pass takes the leftmost
  // reference, looks its name up with findKey on the section that holds this key (falling back
  // to the default section when that finds nothing or finds this key itself), and replaces every
  // occurrence of the reference by the stored value found. A reference that resolves to nothing
  // ends the expansion, leaving it and every later reference in place. A value without "%" is
  // returned as it is. Never fails.
  std::string expandedValue() const;

 private:
  friend class ConfigSection;
  friend class detail::KeyStore;
  ConfigKey(const ConfigSection& section, std::string_view name) : section_(section), name_(name) {}

  const ConfigSection& section_;
  const std::string name_;
  // The value is the first size_ of capacity_ bytes at value_, which the document's key store
  // owns. Guarded by the document's lock, as is next_.
  char* value_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  ConfigKey* next_ = nullptr;  // the section's next key in keyOrder
};

// One named section of a document. Owned by its document; valid as long as the document lives.
class ConfigSection {
 public:
  ConfigSection(const ConfigSection&) = delete;
  ConfigSection& operator=(const ConfigSection&) = delete;

  const std::string& name() const noexcept { return name_; }
  // The document that holds this section.
  const ConfigDocument& document() const noexcept { return document_; }

  // Gives the key `name` of this section the value, adding the key (last in keyOrder) when there
  // is none, and returns it; an existing key keeps its place. Fails for an empty name with
  // "error creating new key: empty key name".
  Result<const ConfigKey*> setKey(std::string_view name, std::string_view value);

  // The key `name` of this section, or else of the nearest existing parent section that has it
  // (the parents of a.b.c are a.b, then a). Never falls back to the default section except where
  // it is a parent by name ("DEFAULT.x", ".x"). Fails with
  // "error when getting key of section %q: key %q not exists", naming the last section searched.
  Result<const ConfigKey*> findKey(std::string_view name) const;

  // The names of the keys, in the order in which they were first added.
  std::vector<std::string> keyOrder() const;

 private:
  friend class ConfigDocument;
  friend class detail::KeyStore;
  friend struct detail::LoaderAccess;
  ConfigSection(ConfigDocument& document, std::string name)
      : document_(document), name_(std::move(name)) {}
  const ConfigKey* findOwnKey(std::string_view name, std::uint64_t nameHash) const;
  // setKey; `whole`, when given, holds exactly `value` and may be taken over.
  Result<const ConfigKey*> setKeyFrom(std::string_view name, std::string_view value,
                                      std::string* whole);

  ConfigDocument& document_;
  const std::string name_;
  // Guarded by the document's lock: the keys in keyOrder, linked through ConfigKey::next_, and
  // their index, an open-addressing table of mask_ + 1 slots (none before the first key).
  ConfigKey* firstKey_ = nullptr;
  ConfigKey* lastKey_ = nullptr;
  std::size_t keyCount_ = 0;
  std::unique_ptr<detail::KeySlot[]> slots_;
  std::size_t mask_ = 0;
};

// A configuration document. Make one with newConfigDocument or emptyConfigDocument (or load one
// with loadConfigFiles). Sections and keys are only ever added, never removed or renamed.
//
// Thread safety: every operation takes the document's reader/writer lock, so a document may be
// read from several threads at once, also while another thread adds to it. No operation holds the
// lock while it calls another.
class ConfigDocument {
 public:
  ConfigDocument(const ConfigDocument&) = delete;
  ConfigDocument& operator=(const ConfigDocument&) = delete;
  ~ConfigDocument();

  // The name of the default section.
  static constexpr std::string_view defaultSectionName = "DEFAULT";

  // The section `name`, added (last in sectionOrder) when there is none; an existing section is
  // returned unchanged. Fails for an empty name with "empty section name".
  Result<ConfigSection*> addSection(std::string_view name);

  // The section `name`; the default section "DEFAULT" for an empty name. Fails with
  // "section %q does not exist". Names compare byte for byte.
  Result<const ConfigSection*> findSection(std::string_view name) const;

  // The names of the sections, in the order in which they were first added.
  std::vector<std::string> sectionOrder() const;

 private:
  friend class ConfigSection;
  friend class ConfigKey;
  friend std::unique_ptr<ConfigDocument> newConfigDocument();

  ConfigDocument();
  const ConfigSection* findSectionHashed(std::string_view name, std::uint64_t hash) const;

  // Guards the document, its sections and their keys.
  mutable std::shared_mutex guard_;
  // sectionOrder_ owns the sections; sectionTable_ finds them by name.
  detail::SectionIndex sectionTable_;
  std::vector<std::unique_ptr<ConfigSection>> sectionOrder_;
  // The keys of every section, with their values. Made with the document, never null.
  const std::unique_ptr<detail::KeyStore> keys_;
};

// A document with no sections.
std::unique_ptr<ConfigDocument> newConfigDocument();

// A document that holds the default section, with no keys, and nothing else.
std::unique_ptr<ConfigDocument> emptyConfigDocument();

}  // namespace kiv::inifile
