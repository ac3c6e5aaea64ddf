// SPDX-License-Identifier: Apache-2.0
#include "kiv/json.hpp"

#include <cmath>
#include <vector>

namespace kiv::detail {
namespace {

constexpr std::size_t kMaxDepth = kMaxJSONDepth;

// Builds a document from parser events, keeping number literals when asked to.
class DocumentBuilder : public ParserEventTypes {
 public:
  DocumentBuilder(JSON& root, bool preserve_numbers)
      : root_(root), preserve_numbers_(preserve_numbers) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) {
    return (preserve_numbers_ ? Put(std::to_string(v)) : Put(v)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) {
    return (preserve_numbers_ ? Put(std::to_string(v)) : Put(v)) != nullptr;
  }
  bool number_float(number_float_t v, const string_t& literal) {
    return (preserve_numbers_ ? Put(literal) : Put(v)) != nullptr;
  }
  bool string(string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return Put(JSON::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return Open(JSON::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JSON::array()); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = JSONError(e);
    return false;
  }

  Error error() const { return error_; }

 private:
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
    if (stack_.size() >= kMaxDepth) {
      error_ = Error::New("json: exceeded max depth");
      return false;
    }
    stack_.push_back(Put(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  JSON& root_;
  const bool preserve_numbers_;
  std::vector<JSON*> stack_;
  std::string key_;
  Error error_;
};

// Why `value` cannot be written: a number JSON cannot hold, or nesting that writing (which
// recurses) must not go into. Empty when it can be.
std::string Unwritable(const JSON& value) {
  std::vector<std::pair<const JSON*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) {
      const double d = v->get<double>();
      return std::string("json: unsupported value: ") +
             (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
    }
    if (v->is_structured()) {
      if (depth >= kMaxDepth) return "json: exceeded max depth";
      for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
    }
  }
  return {};
}

// Parser events of an array of texts. A value of another kind is remembered and the rest still
// parsed, so that a syntax error anywhere is what gets reported, as with a whole document.
class TextListBuilder : public ParserEventTypes {
 public:
  bool null() { return Other("null"); }
  bool boolean(bool) { return Other("boolean"); }
  bool number_integer(number_integer_t) { return Other("number"); }
  bool number_unsigned(number_unsigned_t) { return Other("number"); }
  bool number_float(number_float_t, const string_t&) { return Other("number"); }
  bool binary(binary_t&) { return Other("binary"); }
  bool string(string_t& v) {
    if (depth_ == 1) {
      items_.push_back(std::move(v));
      return true;
    }
    return Other("string");
  }
  bool start_object(std::size_t) {
    Other("object");
    return Enter();
  }
  bool key(string_t&) { return true; }
  bool end_object() { return Leave(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      is_array_ = true;
    } else {
      Other("array");
    }
    return Enter();
  }
  bool end_array() { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error_ = JSONError(e);
    return false;
  }

  bool is_null_document() const { return is_null_; }
  Error Result(std::vector<std::string>& out) {
    if (syntax_error_) return syntax_error_;
    if (type_error_) return type_error_;
    if (!is_null_) out = std::move(items_);
    return {};
  }

 private:
  bool Other(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) == "null") {
      is_null_ = true;
    } else if (!type_error_ && depth_ <= 1) {
      type_error_ = Error::New(std::string("json: type must be ") +
                               (depth_ == 0 ? "array" : "string") + ", but is " + kind);
    }
    return true;
  }
  bool Enter() {
    if (++depth_ > kMaxDepth) {
      syntax_error_ = Error::New("json: exceeded max depth");
      return false;
    }
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool is_array_ = false;
  bool is_null_ = false;
  std::vector<std::string> items_;
  Error syntax_error_;
  Error type_error_;
};

}  // namespace

Error DecodeJSON(std::string_view text, std::vector<std::string>& out) {
  TextListBuilder builder;
  const bool ok = JSON::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/false);
  Error result = builder.Result(out);
  if (!ok && !result) return Error::New("json: invalid document");
  return result;
}

Error DecodeJSON(std::string_view text, TextListView& out) {
  std::vector<std::string> texts;
  bool is_null = true;
  {
    TextListBuilder builder;
    const bool ok = JSON::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, /*strict=*/false);
    Error result = builder.Result(texts);
    if (!ok && !result) return Error::New("json: invalid document");
    if (result) return result;
    is_null = builder.is_null_document();
  }
  if (is_null || !out.receive) return {};
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return out.receive(views);
}

Error JSONError(const std::exception& e) {
  std::string_view text = e.what();
  // "[json.exception.type_error.302] type must be ..." -> "json: type must be ..."
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return Error::New("json: " + std::string(text));
}

Result<std::string> DumpJSON(const JSON& value) {
  if (std::string why = Unwritable(value); !why.empty()) return Error::New(std::move(why));
  // Invalid UTF-8 in texts becomes U+FFFD rather than failing the request.
  return value.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

Error ParseFirstValue(std::string_view text, bool preserve_numbers, JSON& out) {
  DocumentBuilder builder(out, preserve_numbers);
  const bool ok = JSON::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/false);
  if (!ok) {
    Error e = builder.error();
    return e ? e : Error::New("json: invalid document");
  }
  return {};
}

}  // namespace kiv::detail
