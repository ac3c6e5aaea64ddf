// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/response.hpp"

#include <utf8proc.h>

#include <array>
#include <optional>

#include "kiv/internal/json/json_events.hpp"
#include "kiv/json.hpp"
#include "kiv/kiv.hpp"

namespace kiv::internal {
namespace {

// Member names match exactly or, failing that, under simple Unicode case folding (so "MESSAGE"
// and "meſſage" both find "message"), independently of the process locale.
utf8proc_int32_t Fold(utf8proc_int32_t rune) {
  // Dotted capital I and dotless small i have no simple folding; their mappings lead to ASCII i.
  if (rune == 0x130 || rune == 0x131) return rune;
  return utf8proc_tolower(utf8proc_toupper(rune));
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> utf8proc_int32_t {
    utf8proc_int32_t rune = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &rune);
    if (n <= 0) {  // not UTF-8: compare the byte itself, outside the range of code points
      rune = 0x110000 + static_cast<unsigned char>(s[0]);
      s.remove_prefix(1);
      return rune;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
    return rune < 0x110000 ? Fold(rune) : rune;
  };
  while (!a.empty() && !b.empty()) {
    if (next(a) != next(b)) return false;
  }
  return a.empty() && b.empty();
}

enum class Field { kNone, kClass, kMessage, kDetails, kCode, kQueryID };

constexpr std::array<std::pair<std::string_view, Field>, 5> kFields{{
    {"class", Field::kClass},
    {"message", Field::kMessage},
    {"details", Field::kDetails},
    {"Code", Field::kCode},
    {"QueryID", Field::kQueryID},
}};

Field MatchField(std::string_view member) {
  for (const auto& [name, field] : kFields) {
    if (name == member) return field;
  }
  for (const auto& [name, field] : kFields) {
    if (EqualFold(name, member)) return field;
  }
  return Field::kNone;
}

// Decodes parser events of an error body into an APIError. A member of the wrong kind marks the
// decoding as failed but does not stop it, so the members around it keep their values. Nothing
// below the second level is kept, so no nesting is refused.
class APIErrorDecoder : public ParserEvents {
 public:
  explicit APIErrorDecoder(APIError& out) : ParserEvents(kNoDepthLimit), out_(out) {}

  bool null() {
    if (depth() == 1 && field_ == Field::kDetails) out_.Details.clear();
    if (depth() == 2 && in_details_) out_.Details[detail_key_].clear();
    return true;
  }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(number_integer_t v) { return Integer(v); }
  bool number_unsigned(number_unsigned_t v) {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Scalar();
    }
    return Integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) { return Scalar(); }
  bool string(string_t& v) {
    if (depth() == 2 && in_details_) {
      out_.Details[detail_key_] = std::move(v);
      return true;
    }
    if (depth() == 1) {
      switch (field_) {
        case Field::kClass:
          out_.Class = std::move(v);
          return true;
        case Field::kMessage:
          out_.Message = std::move(v);
          return true;
        case Field::kQueryID:
          out_.QueryID = std::move(v);
          return true;
        default:
          break;
      }
    }
    return Scalar();
  }
  bool binary(binary_t&) { return Scalar(); }

  bool start_object(std::size_t) {
    if (depth() == 0) {
      root_is_object_ = true;
    } else if (depth() == 1 && field_ == Field::kDetails) {
      out_.Details.clear();  // a repeated "details" member replaces the earlier one
      in_details_ = true;
    } else {
      Mismatch();
    }
    return Enter();
  }
  bool end_object() {
    Leave();
    if (depth() == 1) in_details_ = false;
    return true;
  }
  bool start_array(std::size_t) {
    Mismatch();
    return Enter();
  }
  bool key(string_t& k) {
    if (depth() == 1) field_ = MatchField(k);
    if (depth() == 2 && in_details_) detail_key_ = std::move(k);
    return true;
  }

  bool syntax_error() const { return static_cast<bool>(error()); }
  bool failed() const { return syntax_error() || mismatch_; }

 private:
  bool Integer(std::int64_t v) {
    if (depth() == 1 && field_ == Field::kCode) {
      out_.Code = v;
      return true;
    }
    return Scalar();
  }
  // A scalar that is not of the matched field's kind.
  bool Scalar() {
    Mismatch();
    return true;
  }
  void Mismatch() {
    // Values below unknown members, and the root being no object, are judged here too.
    if (depth() == 0) mismatch_ = true;
    if (depth() == 1 && field_ != Field::kNone) mismatch_ = true;
    if (depth() == 2 && in_details_) mismatch_ = true;
  }

  APIError& out_;
  Field field_ = Field::kNone;
  bool root_is_object_ = false;
  bool in_details_ = false;
  std::string detail_key_;
  bool mismatch_ = false;
};

}  // namespace

APIError DecodeAPIError(int status_code, std::string_view body) {
  APIError result;
  result.Code = status_code;
  APIError decoded = result;
  APIErrorDecoder decoder(decoded);
  JSON::sax_parse(body.begin(), body.end(), &decoder, nlohmann::detail::input_format_t::json,
                  /*strict=*/true);
  // A body that is not valid JSON as a whole decodes nothing at all.
  if (!decoder.syntax_error()) result = std::move(decoded);
  if (decoder.failed()) result.Message = std::string(body);
  return result;
}

}  // namespace kiv::internal

namespace kiv::detail {

Error UnmarshalResponse(HttpResponse& response, const AnswerDecoder& decode) {
  struct BodyCloser {
    HttpResponse& response;
    ~BodyCloser() {
      if (response.body) response.body->Close();
    }
  } closer{response};

  std::string body;
  if (response.body) {
    Result<std::string> read = response.body->ReadAll();
    if (!read) return read.error();
    body = std::move(*read);
  }
  if (response.status_code >= 200 && response.status_code < 300) {
    if (body.empty() || !decode) return {};
    return decode(body);
  }
  APIError api_error = internal::DecodeAPIError(response.status_code, body);
  api_error.QueryID = response.headers.Get("X-Kiv-QueryID");
  return MakeError(std::move(api_error));
}

}  // namespace kiv::detail
