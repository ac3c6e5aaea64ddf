// SPDX-License-Identifier: Apache-2.0
// The in-memory form of the configuration files: named sections of named keys with text values,
// both kept in the order in which they were first added, with lookups that fall back to parent
// sections and %(name)s value interpolation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <memory_resource>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/error.hpp"

namespace kiv::inifile {

class ConfigDocument;
class ConfigSection;

// Value interpolation makes at most this many passes over a value, for the whole expansion.
inline constexpr int maxInterpolationPasses = 99;

// Value interpolation never makes a pass whose result would be longer than this many bytes
// (1 MiB): it stops there and returns the text of the last pass that fitted, with its remaining
// references in place (the stored value itself when even the first pass would not fit). Each pass
// may double the text, so without a bound 99 passes could exhaust memory.
inline constexpr std::size_t maxExpandedLength = std::size_t{1} << 20;

// One key of a section. Its name never changes; its value changes only through
// ConfigSection::setKey. Owned by its document; valid as long as the document lives.
class ConfigKey {
  // Only a section makes keys; the tag lets its container construct them in place.
  struct Made {
    explicit Made() = default;
  };

 public:
  // `name` is held by the document already.
  ConfigKey(Made, const ConfigSection& section, std::string_view name)
      : section_(section), name_(name) {}
  ConfigKey(const ConfigKey&) = delete;
  ConfigKey& operator=(const ConfigKey&) = delete;
  ~ConfigKey() = default;

  std::string_view name() const noexcept { return name_; }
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

  const ConfigSection& section_;
  const std::string_view name_;  // in the document's memory
  std::string_view value_;       // in the document's memory, guarded by its lock
  // The number of the section's next key in keyOrder (among the document's keys), or none:
  // guarded likewise.
  std::uint32_t next_ = std::numeric_limits<std::uint32_t>::max();
};

// One named section of a document. Owned by its document; valid as long as the document lives.
class ConfigSection {
  // Only a document makes sections; the tag lets its container construct them in place.
  struct Made {
    explicit Made() = default;
  };

 public:
  // `name` is held by the document already.
  ConfigSection(Made, ConfigDocument& document, std::string_view name)
      : document_(document), name_(name) {}
  ConfigSection(const ConfigSection&) = delete;
  ConfigSection& operator=(const ConfigSection&) = delete;

  std::string_view name() const noexcept { return name_; }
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
  friend class ConfigKey;
  struct KeyTable;

  // Sections of this many keys at most find them by going through them.
  static constexpr std::size_t maxKeysWithoutTable = 8;

  const ConfigKey* findOwnKey(std::string_view name) const;
  ConfigKey* ownKey(std::string_view name) const;

  // A section of few keys, the common shape (and one an attacker would pick for a document of
  // many sections), holds no table: it costs little more than its name. Its keys keep their
  // order as a list, which is also searched until the section has a table.
  ConfigDocument& document_;
  const std::string_view name_;  // in the document's memory
  // keyOrder, as the numbers of the document's keys (none: no key), guarded by its lock.
  std::uint32_t first_ = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last_ = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t keyCount_ = 0;    // until the section has a table
  KeyTable* keyTable_ = nullptr;  // in the document's memory, once keyCount_ passes the bound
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
  // The section `name` if there is one, under the lock for reading. A parent candidate is looked
  // up only when some section has a name of its length.
  const ConfigSection* lookUp(std::string_view name) const;
  const ConfigSection* lookUpParent(std::string_view candidate) const;

  struct Contents;

  // A copy of `text` in memory_, under the lock for writing.
  std::string_view store(std::string_view text);

  // Guards the document, its sections and their keys.
  mutable std::shared_mutex guard_;
  // Everything the document holds: sections, keys, their names and values, and the tables that
  // find them. Used only under the lock for writing.
  std::pmr::monotonic_buffer_resource memory_;
  Contents& contents_;  // in memory_
};

// A document with no sections.
std::unique_ptr<ConfigDocument> newConfigDocument();

// A document that holds the default section, with no keys, and nothing else.
std::unique_ptr<ConfigDocument> emptyConfigDocument();

}  // namespace kiv::inifile
