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

#include <concepts>
#include <exception>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kiv/base/export.hpp"
#include "kiv/error.hpp"

namespace kiv {

// The generic destination and body type (nlohmann::json).
using JSON = nlohmann::json;

// A destination for an answer that is an array of texts, for callers that only pass each text
// on (write it out, look it up) and need no copy of their own:
//
//   kiv::TextListView names{[&](std::span<const std::string_view> texts) {
//     for (std::string_view t : texts) Print(t);
//     return kiv::Error();
//   }};
//   kiv::Error e = client->Get("/vps/", &names);
//
// `receive` is called once, after the whole answer was decoded and found to be an array of
// texts, so it sees every text or, when the answer does not decode, is not called at all (the
// decoder's error is returned, as for a std::vector<std::string>). The views point into the
// answer, or into decoded copies of texts that hold escapes, and live only during the call.
// The answer null calls nothing. What `receive` returns is the call's result.
struct TextListView {
  std::function<Error(std::span<const std::string_view> texts)> receive;
};

namespace detail {

// Documents nested deeper are refused, when read and when written: the JSON library's own
// operations on a document (copying, comparing, writing) recurse, and no API answer comes near.
inline constexpr std::size_t kMaxJSONDepth = 1000;

// The value types that a handler of the JSON parser's events names in its operations.
struct ParserEventTypes {
  using number_integer_t = JSON::number_integer_t;
  using number_unsigned_t = JSON::number_unsigned_t;
  using number_float_t = JSON::number_float_t;
  using string_t = JSON::string_t;
  using binary_t = JSON::binary_t;
};

// The text of a JSON library exception, without its internal identifier. The token that an
// error quotes at its end ("last read: '...'") is cut after 64 bytes and followed by
// "...' (cut at 64 of N bytes)", so that an answer of a million digits does not make a megabyte
// of error text.
KIV_EXPORT Error JSONError(const std::exception& e);

// Writes `value` compactly. Fails for numbers that JSON cannot hold (NaN, infinities) and for
// nesting deeper than kMaxJSONDepth.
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
