// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/json/json_reference.hpp"

#include <utility>
#include <vector>

#include "kiv/internal/json/json_events.hpp"

namespace kiv::internal {
namespace {

// Builds a document from parser events, keeping number literals when asked to.
class DocumentBuilder : public ParserEvents {
 public:
  DocumentBuilder(JSON& root, bool preserve_numbers)
      : root_(root), preserve_numbers_(preserve_numbers) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) {
    // Integer events carry a value and no source text, so the string is rebuilt from the value.
    return (preserve_numbers_ ? Put(std::to_string(v)) : Put(v)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) {
    return (preserve_numbers_ ? Put(std::to_string(v)) : Put(v)) != nullptr;
  }
  // The parser also reports integers too large for 64 bits here, so storing the literal keeps
  // digits that a double would round away.
  bool number_float(number_float_t v, const string_t& literal) {
    return (preserve_numbers_ ? Put(literal) : Put(v)) != nullptr;
  }
  bool string(string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return Put(JSON::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return Open(JSON::object()); }
  // The name waits in key_ until Put uses it for the value that follows. A nested object may then
  // overwrite it, because the outer slot already exists.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JSON::array()); }
  bool end_array() { return Close(); }

 private:
  // Stores a value at the root, at the end of the innermost open array or under the pending key,
  // and returns its final address. Only the innermost container ever grows, and none of its
  // elements is open at that moment, so the pointers in stack_ stay valid even when an array
  // reallocates.
  JSON* Put(JSON value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JSON& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    JSON& slot = parent[key_];
    slot = std::move(value);  // a repeated member name: the last one wins
    return &slot;
  }
  bool Open(JSON container) {
    // Entering comes first, so a refused container is neither stored nor stacked.
    if (!Enter()) return false;
    stack_.push_back(Put(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return Leave();
  }

  JSON& root_;
  const bool preserve_numbers_;
  // The open containers, outermost first; empty means that the next value is the root.
  std::vector<JSON*> stack_;
  std::string key_;
};

// Parser events of an array of texts. A value of another kind is remembered and the rest still
// parsed, so that a syntax error anywhere is what gets reported, as with a whole document.
class TextListBuilder : public ParserEvents {
 public:
  bool null() { return Other("null"); }
  bool boolean(bool) { return Other("boolean"); }
  bool number_integer(number_integer_t) { return Other("number"); }
  bool number_unsigned(number_unsigned_t) { return Other("number"); }
  bool number_float(number_float_t, const string_t&) { return Other("number"); }
  bool binary(binary_t&) { return Other("binary"); }
  bool string(string_t& v) {
    // Depth 1 may also be inside a root object, but start_object has then recorded a type error,
    // so Result never hands these items out.
    if (depth() == 1) {
      items_.push_back(std::move(v));
      return true;
    }
    return Other("string");
  }
  bool start_object(std::size_t) {
    // Recorded before Enter, while depth() still tells where the object itself stands: 0 for the
    // root, 1 for an element.
    Other("object");
    return Enter();
  }
  bool start_array(std::size_t) {
    if (depth() == 0) {
      is_array_ = true;
    } else {
      Other("array");
    }
    return Enter();
  }

  Error Result(std::vector<std::string>& out, bool& is_null) {
    // A parser error outranks a type mismatch, and `out` is written only after both checks.
    if (error()) return error();
    if (type_error_) return type_error_;
    is_null = is_null_;
    if (!is_null_) out = std::move(items_);
    return {};
  }

 private:
  // Keeps the first mismatch at depth 0 or 1 and returns true so that parsing goes on. For [1,
  // null] the error says "must be string, but is number"; the null, at depth 1, is a mismatch too
  // but comes second.
  bool Other(const char* kind) {
    if (depth() == 0 && std::string_view(kind) == "null") {
      is_null_ = true;
    } else if (!type_error_ && depth() <= 1) {
      type_error_ = Error::New(std::string("json: type must be ") +
                               (depth() == 0 ? "array" : "string") + ", but is " + kind);
    }
    return true;
  }

  bool is_array_ = false;
  bool is_null_ = false;
  std::vector<std::string> items_;
  Error type_error_;
};

}  // namespace

Error ReferenceParseFirstValue(std::string_view text, bool preserve_numbers, JSON& out) {
  DocumentBuilder builder(out, preserve_numbers);
  const bool ok = JSON::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/false);
  if (!ok) {
    Error e = builder.error();
    // Covers a parse that stopped without the builder holding an error.
    return e ? e : Error::New("json: invalid document");
  }
  return {};
}

Error ReferenceDecodeTexts(std::string_view text, std::vector<std::string>& out, bool& is_null) {
  TextListBuilder builder;
  const bool ok = JSON::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/false);
  Error result = builder.Result(out, is_null);
  if (!ok && !result) return Error::New("json: invalid document");
  return result;
}

}  // namespace kiv::internal
