// SPDX-License-Identifier: Apache-2.0
#include "kiv/raw_json.hpp"

#include "kiv/internal/json/json_events.hpp"
#include "kiv/json.hpp"

namespace kiv {
namespace {

// Parser events that only count the nesting and keep the first syntax error.
class Checker : public internal::ParserEvents {};

Error Check(std::string_view text, bool strict) {
  Checker checker;
  if (JSON::sax_parse(text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json,
                      strict)) {
    return {};
  }
  return checker.error() ? checker.error() : Error::New("json: invalid document");
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The characters of numbers and of the literals true, false and null (ASCII, whatever the locale).
bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.';
}

// Where the JSON value that starts at `begin` ends, assuming it is well formed; a malformed one
// gives some end that the decoder then refuses.
std::size_t ValueEnd(std::string_view text, std::size_t begin) {
  if (begin >= text.size()) return text.size();
  const char first = text[begin];
  if (first != '"' && first != '{' && first != '[') {
    // A number or a literal: its characters, up to whatever ends the token.
    std::size_t i = begin;
    while (i < text.size() && IsTokenChar(text[i])) ++i;
    return i;
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

Error CheckJSONText(std::string_view text) {
  return Check(text, /*strict=*/true);
}

Result<std::string_view> FirstJSONValue(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && IsSpace(text[begin])) ++begin;
  // The whole rest first, as the client's other destinations read it, so that a syntax error is
  // reported where the decoder meets it; then the value alone, which must parse on its own.
  if (Error e = Check(text.substr(begin), /*strict=*/false)) return e;
  const std::string_view value = text.substr(begin, ValueEnd(text, begin) - begin);
  if (Error e = Check(value, /*strict=*/true)) return e;
  return value;
}

namespace detail {

Error DecodeJSON(std::string_view text, RawJSON& out) {
  Result<std::string_view> value = FirstJSONValue(text);
  if (!value) return value.error();
  out.text.assign(value->data(), value->size());
  return {};
}

}  // namespace detail
}  // namespace kiv
