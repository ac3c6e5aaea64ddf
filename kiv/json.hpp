// SPDX-License-Identifier: Apache-2.0
// JSON encoding of request bodies and decoding of answers into the caller's destinations.
//
// Destinations: `kiv::JSON` (any JSON value; numbers keep their literal text as strings so that
// no digit is lost), integer types (only JSON integers that fit), and any type the JSON library
// can convert to, through its usual hooks (from_json / NLOHMANN_DEFINE_TYPE_*):
//
//   struct Server { std::string name; int cores; };
//   NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Server, name, cores)
//   Server s;
//   kiv::Error e = client->Get("/path/of/one/server", &s);
//
// Members of your own types convert by the JSON library's rules, which are lenient: a fraction
// read into an integer member is truncated, and one beyond the member's range gives no defined
// value. Where the answer's numbers are not trusted, read them as std::int64_t (checked) or as
// kiv::JSON (their literal text).
//
// Bodies are any value the JSON library can write (a struct with the same hooks, kiv::JSON).
// Only the first JSON value of an answer is read; the value null leaves the destination as it
// was. A destination that does not fit the answer gives the decoder's error ("json: ...").
// Everything in namespace detail is internal.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/error.hpp"

namespace kiv {
namespace internal {
struct TextListAccess;
struct PackedTexts;
}  // namespace internal

// The generic destination and body type (nlohmann::json).
using JSON = nlohmann::json;

// The texts of an array-of-texts answer, as views into the answer or into decoded copies of the
// texts that hold escapes: a random-access range of std::string_view, which costs 8 bytes per
// text beside the answer (a list of std::string_view would take 16).
class KIV_EXPORT TextList {
 public:
  class iterator;

  // No text.
  TextList() noexcept;
  // Not copied: the views of a list that the JSON library decoded point into its own copies.
  TextList(const TextList&) = delete;
  TextList& operator=(const TextList&) = delete;
  // Takes over the texts of `other`.
  TextList(TextList&& other) noexcept;
  // Takes over the texts of `other`.
  TextList& operator=(TextList&& other) noexcept;
  ~TextList();

  // The number of texts.
  std::size_t size() const noexcept;
  // Whether there is no text.
  bool empty() const noexcept { return size() == 0; }
  // Text number `i`, counted from 0; `i` must be less than size().
  std::string_view operator[](std::size_t i) const noexcept;
  // The first text, for range-for and the standard algorithms.
  iterator begin() const noexcept;
  // Past the last text.
  iterator end() const noexcept;

 private:
  friend struct internal::TextListAccess;
  std::unique_ptr<internal::PackedTexts> texts_;  // none while there is no text
};

class TextList::iterator {
 public:
  // Its texts are values, not references, as with std::vector<bool>; algorithms and containers
  // still take it as random-access, so that std::vector<std::string>(begin, end) works.
  using iterator_concept = std::random_access_iterator_tag;
  using iterator_category = std::random_access_iterator_tag;
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using reference = std::string_view;

  iterator() = default;
  std::string_view operator*() const noexcept { return (*list_)[index_]; }
  std::string_view operator[](difference_type n) const noexcept {
    return (*list_)[static_cast<std::size_t>(static_cast<difference_type>(index_) + n)];
  }
  iterator& operator++() noexcept { return *this += 1; }
  iterator operator++(int) noexcept {
    iterator before = *this;
    ++*this;
    return before;
  }
  iterator& operator--() noexcept { return *this -= 1; }
  iterator operator--(int) noexcept {
    iterator before = *this;
    --*this;
    return before;
  }
  iterator& operator+=(difference_type n) noexcept {
    index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
    return *this;
  }
  iterator& operator-=(difference_type n) noexcept { return *this += -n; }
  friend iterator operator+(iterator it, difference_type n) noexcept { return it += n; }
  friend iterator operator+(difference_type n, iterator it) noexcept { return it += n; }
  friend iterator operator-(iterator it, difference_type n) noexcept { return it -= n; }
  friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const iterator& a, const iterator& b) noexcept {
    return a.index_ == b.index_;
  }
  friend auto operator<=>(const iterator& a, const iterator& b) noexcept {
    return a.index_ <=> b.index_;
  }

 private:
  friend class TextList;
  iterator(const TextList* list, std::size_t index) noexcept : list_(list), index_(index) {}
  const TextList* list_ = nullptr;
  std::size_t index_ = 0;
};

inline TextList::iterator TextList::begin() const noexcept {
  return {this, 0};
}
inline TextList::iterator TextList::end() const noexcept {
  return {this, size()};
}

// A destination for an answer that is an array of texts, for callers that only pass each text
// on (write it out, look it up) and need no copy of their own:
//
//   kiv::TextListView names{[&](const kiv::TextList& texts) {
//     for (std::string_view t : texts) Print(t);
//     return kiv::Error();
//   }};
//   kiv::Error e = client->Get("/vps/", &names);
//
// `receive` is called once, after the whole answer was decoded and found to be an array of
// texts, so it sees every text or, when the answer does not decode, is not called at all (the
// decoder's error is returned, as for a std::vector<std::string>). The texts and their views
// live only during the call. The answer null calls nothing. What `receive` returns is the call's
// result.
struct TextListView {
  std::function<Error(const TextList& texts)> receive;  // see above
};

namespace detail {

// The text of a JSON library exception, without its internal identifier. The token that an
// error quotes at its end ("last read: '...'") is cut after 64 bytes and followed by
// "...' (cut at 64 of N bytes)", so that an answer of a million digits does not make a megabyte
// of error text.
KIV_EXPORT Error JSONError(const std::exception& e);

// Writes `value` compactly. Fails for numbers that JSON cannot hold (NaN, infinities) and for
// nesting deeper than 1000 levels.
KIV_EXPORT Result<std::string> DumpJSON(const JSON& value);

// Reads the first JSON value of `text`; whatever follows it is not examined. With
// `preserve_numbers`, numbers become strings holding their literal text.
KIV_EXPORT Error ParseFirstValue(std::string_view text, bool preserve_numbers, JSON& out);

// Decodes the first JSON value of `text`, an array of texts, straight into `out` (replacing its
// content) without building a document: the listing answers' common case. null leaves `out`.
KIV_EXPORT Error DecodeJSON(std::string_view text, std::vector<std::string>& out);

// Decodes the first JSON value of `text`, an array of texts, and hands it to `out.receive`.
KIV_EXPORT Error DecodeJSON(std::string_view text, TextListView& out);

template <class T>
Result<std::string> EncodeJSON(const T& value) {
  try {
    return DumpJSON(JSON(value));
  } catch (const std::exception& e) {
    return JSONError(e);
  }
}

template <std::integral T>
Error ConvertInteger(const JSON& value, T& destination) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      destination = static_cast<T>(n);
      return {};
    }
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (std::in_range<T>(n)) {
      destination = static_cast<T>(n);
      return {};
    }
  }
  const std::string what = value.is_number() ? "number " + value.dump() : value.type_name();
  return Error::New("json: cannot unmarshal " + what + " into an integer of " +
                    std::to_string(sizeof(T) * 8) + " bits");
}

// Decodes the first JSON value of `text` into `destination`. The value null leaves it unchanged.
template <class T>
Error DecodeJSON(std::string_view text, T& destination) {
  constexpr bool generic = std::is_same_v<T, JSON>;
  JSON value;
  if (Error e = ParseFirstValue(text, generic, value)) return e;
  if (value.is_null()) return {};
  if constexpr (generic) {
    destination = std::move(value);
    return {};
  } else if constexpr (std::integral<T> && !std::is_same_v<T, bool>) {
    return ConvertInteger(value, destination);
  } else {
    try {
      value.get_to(destination);
      return {};
    } catch (const std::exception& e) {
      return JSONError(e);
    }
  }
}

}  // namespace detail
}  // namespace kiv
