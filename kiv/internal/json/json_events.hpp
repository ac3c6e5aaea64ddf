// SPDX-License-Identifier: Apache-2.0
// What the handlers of the JSON library's parser events (JSON::sax_parse) share. Answers are read
// through events rather than a document wherever the destination is not a document: an error
// answer, a token answer, a list of texts, a check of raw JSON text keep only what they need.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "kiv/error.hpp"
#include "kiv/json.hpp"

namespace kiv::internal {

// Documents nested deeper are refused, when read and when written: the JSON library's own
// operations on a document (copying, comparing, writing) recurse, and no API answer comes near.
inline constexpr std::size_t kMaxJSONDepth = 1000;

// The base of a handler: every event taken and passed over, the nesting counted and held to a
// limit, and the first failure kept. A handler defines the events it needs; those of objects and
// arrays call Enter and Leave.
class ParserEvents {
 public:
  using number_integer_t = JSON::number_integer_t;
  using number_unsigned_t = JSON::number_unsigned_t;
  using number_float_t = JSON::number_float_t;
  using string_t = JSON::string_t;
  using binary_t = JSON::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return Enter(); }
  bool key(string_t&) { return true; }
  bool end_object() { return Leave(); }
  bool start_array(std::size_t) { return Enter(); }
  bool end_array() { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(detail::JSONError(e));
  }

  // The failure that stopped the parser: its syntax error ("json: ..."), the nesting limit, or
  // one of the handler's own. Empty while none.
  const Error& error() const { return error_; }

 protected:
  // No limit, for the handlers that keep nothing below the top levels: the parser itself does
  // not recurse, so deeper nesting costs them nothing, and what they decode stays as it was.
  static constexpr std::size_t kNoDepthLimit = static_cast<std::size_t>(-1);

  explicit ParserEvents(std::size_t max_depth = kMaxJSONDepth) : max_depth_(max_depth) {}

  // The number of objects and arrays open around the current event.
  std::size_t depth() const { return depth_; }

  bool Enter() {
    if (++depth_ > max_depth_) return Fail(Error::New("json: exceeded max depth"));
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  // Keeps `e` and stops the parser.
  bool Fail(Error e) {
    error_ = std::move(e);
    return false;
  }

 private:
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  Error error_;
};

}  // namespace kiv::internal
