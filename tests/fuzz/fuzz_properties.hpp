// SPDX-License-Identifier: Apache-2.0
// What must hold for any input of the fuzz targets. Each check returns the empty text when every
// property holds, otherwise a description of the first one broken. The fuzz targets abort on a
// description; the regression test runs the same checks on kept inputs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/error.hpp"
#include "kiv/http.hpp"
#include "kiv/internal/json/json_events.hpp"
#include "kiv/internal/response.hpp"
#include "kiv/internal/token_source.hpp"
#include "kiv/json.hpp"
#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"

namespace kiv::fuzz {

// ---------------------------------------------------------------------------------------------
// Reference helpers, written independently of the code under test.

// Strict UTF-8: the length of the sequence at the start of `s`, or 0 when it is none.
inline std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t n = 0;
  char32_t min = 0;
  if (byte(0) < 0x80) {
    cp = byte(0);
    return 1;
  } else if ((byte(0) & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = byte(0) & 0x1F;
  } else if ((byte(0) & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = byte(0) & 0x0F;
  } else if ((byte(0) & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = byte(0) & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

inline bool IsUtf8(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    const std::size_t n = DecodeUtf8(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

inline std::string EncodeUtf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Code points that are certainly not printable (control, format, separator, private use or
// noncharacter), so a quoted text must never hold them unescaped.
inline bool IsCertainlyNonPrintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || (cp >= 0x600 && cp <= 0x605) ||
         cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000 || (cp >= 0xE000 && cp <= 0xF8FF) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         (cp & 0xFFFE) == 0xFFFE || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F) ||
         cp >= 0xF0000;
}

// One unit of a quoted literal: how it is written, and the bytes it stands for.
struct QuotedUnit {
  std::string_view written;
  std::string bytes;
};

// Reads one literal of the form Quote writes from the start of `text` (which then points past
// it), splitting it into units. Returns a description of the first departure from that form.
inline std::string ReadQuoted(std::string_view& text, std::vector<QuotedUnit>& units) {
  if (text.empty() || text.front() != '"') return "the literal does not start with a double quote";
  std::string_view s = text.substr(1);
  while (true) {
    if (s.empty()) return "the literal does not end with a double quote";
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == '"') break;
    if (c < 0x20 || c == 0x7F) return "raw control byte in the literal";
    if (c != '\\') {
      char32_t cp = 0;
      const std::size_t n = DecodeUtf8(s, cp);
      if (n == 0) return "the literal is not valid UTF-8";
      if (IsCertainlyNonPrintable(cp)) return "non-printable code point left unescaped";
      units.push_back({s.substr(0, n), std::string(s.substr(0, n))});
      s.remove_prefix(n);
      continue;
    }
    if (s.size() < 2) return "backslash at the end of the literal";
    const char kind = s[1];
    // Named escapes: pairs of the letter and the byte it stands for.
    static constexpr std::string_view kNamed = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    std::string bytes;
    if (digits == 0) {
      std::size_t at = 0;
      while (at < kNamed.size() && kNamed[at] != kind) at += 2;
      if (at >= kNamed.size()) return std::string("unknown escape \\") + kind;
      bytes = kNamed[at + 1];
    } else {
      if (s.size() < 2 + digits) return "escape cut short";
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < digits; ++i) {
        const char h = s[2 + i];
        if (h >= '0' && h <= '9') {
          v = v * 16 + static_cast<std::uint32_t>(h - '0');
        } else if (h >= 'a' && h <= 'f') {
          v = v * 16 + static_cast<std::uint32_t>(h - 'a' + 10);
        } else {
          return "escape digit that is not lower-case hexadecimal";
        }
      }
      if (kind == 'x') {
        if (v >= 0x20 && v < 0x7F) return "\\x escape of printable ASCII";
        if (v >= 0x07 && v <= 0x0D) return "\\x escape where a named escape exists";
        bytes = std::string(1, static_cast<char>(v));
      } else if (kind == 'u') {
        if (v < 0x80 || (v >= 0xD800 && v <= 0xDFFF)) return "\\u escape of a wrong code point";
        bytes = EncodeUtf8(v);
      } else {
        if (v < 0x10000 || v > 0x10FFFF) return "\\U escape of a wrong code point";
        bytes = EncodeUtf8(v);
      }
    }
    units.push_back({s.substr(0, 2 + digits), std::move(bytes)});
    s.remove_prefix(2 + digits);
  }
  text = s.substr(1);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Quoting of error texts.

inline std::string CheckQuote(std::string_view input) {
  const std::string quoted = kiv::Quote(input);
  if (quoted.size() > 4 * input.size() + 2) return "the literal is longer than 4 bytes per byte";
  std::string_view rest = quoted;
  std::vector<QuotedUnit> units;
  if (std::string why = ReadQuoted(rest, units); !why.empty()) return why;
  if (!rest.empty()) return "text after the closing double quote";
  std::string back;
  for (const QuotedUnit& unit : units) back += unit.bytes;
  if (back != input) return "unquoting does not give back the input";
  // Quoting works code point by code point: each unit, quoted alone, is written the same way.
  for (const QuotedUnit& unit : units) {
    if (unit.written.size() == 1 && unit.written[0] != '\\') continue;  // plain ASCII
    if (kiv::Quote(unit.bytes) != "\"" + std::string(unit.written) + "\"") {
      return "a unit is written differently when quoted alone: " + std::string(unit.written);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Error answers into APIError, and UnmarshalResponse around it.

// The field of APIError that a member name selects: exact name first, then letter case ignored
// under Unicode simple case folding. Only ASCII letters, U+017F (long s) and U+212A (Kelvin sign)
// fold to the ASCII letters that the field names are made of: those two become the letters they
// fold to, and the rest is compared without regard to ASCII case.
inline std::string FoldToASCIILetters(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    if (name.starts_with("\xC5\xBF")) {
      out += 's';
      name.remove_prefix(2);
    } else if (name.starts_with("\xE2\x84\xAA")) {
      out += 'k';
      name.remove_prefix(3);
    } else {
      out += name[0];
      name.remove_prefix(1);
    }
  }
  return out;
}

inline std::string_view APIErrorField(std::string_view member) {
  static constexpr std::string_view kNames[] = {"class", "message", "details", "Code", "QueryID"};
  for (std::string_view name : kNames) {
    if (name == member) return name;
  }
  const std::string folded = FoldToASCIILetters(member);
  for (std::string_view name : kNames) {
    if (kiv::EqualFoldASCII(name, folded)) return name;
  }
  return {};
}

// A top-level member of an object, with the members of its value when that is an object; both
// in the order written, repeats included.
struct OrderedMember {
  std::string name;
  kiv::JSON value;
  std::vector<std::pair<std::string, kiv::JSON>> inner;
};

// The JSON library's own reading of a whole document, with the top two levels of members kept in
// order; nullopt when the document does not parse.
inline std::optional<kiv::JSON> ParseOrdered(std::string_view body,
                                             std::vector<OrderedMember>& members) {
  using Event = kiv::JSON::parse_event_t;
  const auto collect = [&members](int depth, Event event, kiv::JSON& parsed) {
    const bool value =
        event == Event::value || event == Event::object_end || event == Event::array_end;
    if (depth == 1 && event == Event::key) {
      members.push_back({parsed.get<std::string>(), nullptr, {}});
    } else if (depth == 1 && value && !members.empty()) {
      members.back().value = parsed;
    } else if (depth == 2 && event == Event::key && !members.empty()) {
      members.back().inner.emplace_back(parsed.get<std::string>(), nullptr);
    } else if (depth == 2 && value && !members.empty() && !members.back().inner.empty()) {
      members.back().inner.back().second = parsed;
    }
    return true;
  };
  kiv::JSON root = kiv::JSON::parse(body.begin(), body.end(), collect, false);
  if (root.is_discarded()) return std::nullopt;
  return root;
}

// What decoding an error body must give, from the JSON library's own reading of it.
inline kiv::APIError ExpectedAPIError(int status, std::string_view body) {
  kiv::APIError want;
  want.Code = status;
  std::vector<OrderedMember> members;
  const std::optional<kiv::JSON> root = ParseOrdered(body, members);
  if (!root) {
    want.Message = std::string(body);
    return want;
  }
  if (root->is_null()) return want;
  bool failed = !root->is_object();
  if (root->is_object()) {
    for (const auto& [name, value, inner] : members) {
      const std::string_view field = APIErrorField(name);
      if (field.empty() || value.is_null()) {
        if (field == "details") want.Details.clear();
        continue;
      }
      if (field == "Code") {
        if (value.is_number_integer() &&
            (!value.is_number_unsigned() ||
             value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())) {
          want.Code = value.get<std::int64_t>();
        } else {
          failed = true;
        }
      } else if (field == "details") {
        if (!value.is_object()) {
          failed = true;
          continue;
        }
        want.Details.clear();
        for (const auto& [key, detail] : inner) {
          if (detail.is_string()) {
            want.Details[key] = detail.get<std::string>();
          } else if (detail.is_null()) {
            want.Details[key].clear();
          } else {
            failed = true;
          }
        }
      } else if (!value.is_string()) {
        failed = true;
      } else {
        std::string& slot = field == "class"     ? want.Class
                            : field == "message" ? want.Message
                                                 : want.QueryID;
        slot = value.get<std::string>();
      }
    }
  }
  if (failed) want.Message = std::string(body);
  return want;
}

inline std::string ExpectedErrorText(const kiv::APIError& e) {
  std::string text = "DOVudidi API error (status code " + std::to_string(e.Code) + "): ";
  if (!e.Class.empty()) text += e.Class + ": ";
  text += kiv::Quote(e.Message);
  if (!e.QueryID.empty()) text += " (X-KIV-Query-Id: " + e.QueryID + ")";
  return text;
}

inline std::string Describe(const kiv::APIError& e) {
  std::string text = "{Class " + kiv::Quote(e.Class) + ", Message " + kiv::Quote(e.Message) +
                     ", Code " + std::to_string(e.Code) + ", QueryID " + kiv::Quote(e.QueryID) +
                     ", Details";
  for (const auto& [k, v] : e.Details) text += " " + kiv::Quote(k) + ":" + kiv::Quote(v);
  return text + "}";
}

// A body that hands out its bytes in small pieces, may fail at its end, and records Close.
class PieceBody final : public kiv::ResponseBody {
 public:
  PieceBody(std::string data, std::size_t piece, kiv::Error failure, bool& closed)
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)), closed_(closed) {}
  kiv::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (closed_) return kiv::Error::New("read after close");
    const std::size_t n = std::min({size, piece_, data_.size() - offset_});
    if (n == 0 && failure_) return failure_;
    data_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  std::size_t offset_ = 0;
  std::size_t piece_;
  kiv::Error failure_;
  bool& closed_;
};

inline std::string CheckAPIError(std::string_view body) {
  // Decoding the body alone, against the reference.
  const kiv::APIError got = kiv::internal::DecodeAPIError(418, body);
  const kiv::APIError want = ExpectedAPIError(418, body);
  if (!(got == want)) return "decoded " + Describe(got) + ", expected " + Describe(want);
  if (!got.Error().starts_with("DOVudidi API error (status code ")) return "text has no prefix";
  if (got.Error() != ExpectedErrorText(got)) return "error text is " + got.Error();
  if (got.String() != got.Error()) return "String differs from Error";

  // The whole answer: a status and a query identifier taken from the input's size.
  static constexpr int kStatuses[] = {400, 404, 503, 300, 199, 100, 0, 999, 200, 204, 299};
  const int status = kStatuses[body.size() % std::size(kStatuses)];
  const bool success = status >= 200 && status < 300;
  const std::string query_id = body.size() % 3 == 0 ? "" : "q-" + std::to_string(body.size());
  const kiv::Error decoded = kiv::Error::New("decoded");
  const kiv::Error broken = kiv::Error::New("connection reset");
  for (const bool fail_read : {false, true}) {
    bool closed = false;
    kiv::HttpResponse response;
    response.status_code = status;
    if (!query_id.empty()) {
      response.headers.Add("x-kiv-queryid", query_id);
      response.headers.Add("X-Kiv-QueryID", "second");
    }
    response.body = std::make_unique<PieceBody>(std::string(body), 1 + body.size() % 7,
                                                fail_read ? broken : kiv::Error(), closed);
    int calls = 0;
    std::string seen;
    const kiv::Error e = kiv::detail::UnmarshalResponse(response, [&](std::string_view text) {
      ++calls;
      seen = text;
      return decoded;
    });
    if (!closed) return "the body was not closed";
    if (fail_read) {
      if (!e.Is(broken) || calls != 0) return "a read failure is not returned unchanged";
      continue;
    }
    if (success) {
      if (body.empty() ? (calls != 0 || e) : (calls != 1 || seen != body || !e.Is(decoded))) {
        return "a success answer is not handed to the decoder exactly once, whole";
      }
      continue;
    }
    const kiv::APIError* api = e.As<kiv::APIError>();
    if (calls != 0 || api == nullptr) return "an error answer gives no APIError";
    kiv::APIError expected = ExpectedAPIError(status, body);
    expected.QueryID = query_id;
    if (!(*api == expected))
      return "answer gave " + Describe(*api) + ", expected " + Describe(expected);
    if (e.message() != api->Error()) return "the error's text is not the APIError text";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Success answers into typed destinations.

// A user record as a caller of the library would declare it.
struct Server {
  std::string name;
  std::int64_t memory = 0;
  std::vector<std::string> tags;
  bool active = false;
  double load = 0;
  friend bool operator==(const Server&, const Server&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Server, name, memory, tags, active, load)

// The first JSON value of `text` as the JSON library itself reads it, or nullopt.
inline std::optional<kiv::JSON> FirstValue(std::string_view text) {
  kiv::JSON value;
  nlohmann::detail::json_sax_dom_parser<kiv::JSON> builder(value, false);
  if (!kiv::JSON::sax_parse(text.begin(), text.end(), &builder,
                            nlohmann::detail::input_format_t::json, false)) {
    return std::nullopt;
  }
  return value;
}

inline std::size_t Depth(const kiv::JSON& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const kiv::JSON*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Equal documents, kinds of number included. Walks without recursion: the JSON library's own
// comparison recurses and runs out of stack on the deepest documents in sanitizer builds.
inline bool SameDocument(const kiv::JSON& a, const kiv::JSON& b) {
  std::vector<std::pair<const kiv::JSON*, const kiv::JSON*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        pending.emplace_back(&*i, &*j);
      }
    } else if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

// The number literals of a JSON text, outside strings, as written.
inline std::multiset<std::string> NumberLiterals(std::string_view text) {
  std::multiset<std::string> literals;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = text.find_first_not_of("+-.eE0123456789", i);
      literals.insert(std::string(text.substr(i, end - i)));
      if (end == std::string_view::npos) break;
      i = end - 1;
    }
  }
  return literals;
}

// Compares the number-preserving document `got` with the library's document `want`; numbers
// must have become texts that read back as the same number. Collects those texts.
inline std::string CompareGeneric(const kiv::JSON& got, const kiv::JSON& want,
                                  std::vector<std::string>& literals) {
  std::vector<std::pair<const kiv::JSON*, const kiv::JSON*>> pending{{&got, &want}};
  while (!pending.empty()) {
    const auto [g, w] = pending.back();
    pending.pop_back();
    if (w->is_number()) {
      if (!g->is_string()) return "a number did not become a text";
      const std::string& literal = g->get_ref<const std::string&>();
      literals.push_back(literal);
      const auto reread = FirstValue(literal);
      if (!reread || !reread->is_number() || *reread != *w ||
          NumberLiterals(literal).count(literal) != 1) {
        return "the text of a number is not its literal: " + literal;
      }
    } else if (w->is_object()) {
      if (!g->is_object() || g->size() != w->size()) return "an object differs";
      for (auto it = w->begin(); it != w->end(); ++it) {
        const auto match = g->find(it.key());
        if (match == g->end()) return "a member is missing: " + it.key();
        pending.emplace_back(&*match, &*it);
      }
    } else if (w->is_array()) {
      if (!g->is_array() || g->size() != w->size()) return "an array differs";
      for (std::size_t i = 0; i < w->size(); ++i) pending.emplace_back(&(*g)[i], &(*w)[i]);
    } else if (*g != *w) {
      return "a value differs: " + g->dump() + " against " + w->dump();
    }
  }
  return {};
}

// Where the JSON library's own cast from a fraction to an integer member would be undefined.
inline bool CastIsUndefined(const kiv::JSON& value) {
  if (!value.is_object()) return false;
  const auto memory = value.find("memory");
  if (memory == value.end() || !memory->is_number_float()) return false;
  const double d = memory->get<double>();
  return !(d >= -0x1p63 && d < 0x1p63);
}

inline std::string CheckTypedDecode(std::string_view text) {
  const std::optional<kiv::JSON> want = FirstValue(text);
  constexpr std::size_t kMaxDepth = kiv::internal::kMaxJSONDepth;
  constexpr std::size_t kMaxWrittenDepth = kiv::internal::kMaxJSONDepth;
  const std::size_t depth = want ? Depth(*want) : 0;
  const bool too_deep = depth > kMaxDepth;
  const bool readable = want && !too_deep;

  // The plain document is the library's own.
  {
    kiv::JSON got;
    const kiv::Error e = kiv::detail::ParseFirstValue(text, false, got);
    if (e.ok() != readable) return "plain parse: " + (e ? e.message() : "succeeded");
    if (too_deep && e.message() != "json: exceeded max depth")
      return "depth error is " + e.message();
    if (e && !e.message().starts_with("json: ")) return "error without prefix: " + e.message();
    if (readable && !SameDocument(got, *want)) return "plain document differs";
  }

  // Generic destination: numbers kept as their literals.
  {
    const kiv::JSON sentinel = {{"untouched", true}};
    kiv::JSON got = sentinel;
    const kiv::Error e = kiv::detail::DecodeJSON(text, got);
    if (e.ok() != readable) return "generic: " + (e ? e.message() : "succeeded");
    if (readable && want->is_null() && got != sentinel) return "null changed the destination";
    if (readable && !want->is_null()) {
      std::vector<std::string> literals;
      if (std::string why = CompareGeneric(got, *want, literals); !why.empty()) return why;
      // Known and reported: the parser hands the literal -0 over as the integer 0, which then
      // reads "0". Allowed here so that fuzzing goes on looking for other faults.
      if (want->is_number()) {
        const std::string_view start = text.substr(text.find_first_not_of(" \t\r\n"));
        if (!start.starts_with(literals[0]) && !(literals[0] == "0" && start.starts_with("-0"))) {
          return "a number answer is not its literal: " + literals[0];
        }
      } else {
        std::multiset<std::string> written = NumberLiterals(text);
        for (const std::string& literal : literals) {
          auto it = written.find(literal);
          if (it == written.end() && literal == "0") it = written.find("-0");
          if (it == written.end()) return "a number is not written as in the answer: " + literal;
          written.erase(it);
        }
      }
      // Numbers are texts now, so writing the document and reading it back changes nothing.
      // Known and reported: the JSON library writes recursively, and in unoptimised sanitizer
      // builds runs out of stack before the deepest documents that decoding accepts.
      if (depth <= kMaxWrittenDepth) {
        const kiv::Result<std::string> dumped = kiv::detail::DumpJSON(got);
        kiv::JSON again;
        if (!dumped || kiv::detail::DecodeJSON(*dumped, again) || !SameDocument(again, got)) {
          return "the generic document does not survive writing and reading back";
        }
      }
    }
  }

  // A signed 64-bit integer.
  {
    std::int64_t got = 0x5EED;
    const kiv::Error e = kiv::detail::DecodeJSON(text, got);
    const bool fits =
        readable && (want->is_number_integer() &&
                     (!want->is_number_unsigned() ||
                      want->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()));
    if (e.ok() != (fits || (readable && want->is_null()))) {
      return "integer: " + (e ? e.message() : "succeeded");
    }
    if (fits && got != want->get<std::int64_t>()) return "integer value differs";
    if (!fits && got != 0x5EED) return "integer destination changed without a fitting value";
  }

  // A list of texts, as the listing is decoded.
  {
    const std::vector<std::string> sentinel{"untouched"};
    std::vector<std::string> got = sentinel;
    const kiv::Error e = kiv::detail::DecodeJSON(text, got);
    bool texts = readable && want->is_array();
    for (std::size_t i = 0; texts && i < want->size(); ++i) texts = (*want)[i].is_string();
    if (e.ok() != (texts || (readable && want->is_null()))) {
      return "list: " + (e ? e.message() : "succeeded");
    }
    if (texts && got != want->get<std::vector<std::string>>()) return "list differs";
    if (readable && want->is_null() && got != sentinel) return "null changed the list";
  }

  // A user record: the same outcome as the JSON library's own conversion of its document.
  if (!readable || !CastIsUndefined(*want)) {
    const Server untouched = [] {
      Server s;
      s.name = "untouched";
      return s;
    }();
    Server got = untouched;
    const kiv::Error e = kiv::detail::DecodeJSON(text, got);
    std::optional<Server> expected;
    if (readable && want->is_null()) expected = untouched;
    if (readable && !want->is_null()) {
      try {
        expected = want->get<Server>();
      } catch (const std::exception&) {
      }
    }
    if (e.ok() != expected.has_value()) return "record: " + (e ? e.message() : "succeeded");
    if (expected && !(got == *expected)) return "record differs";
    if (e && !e.message().starts_with("json: ")) return "error without prefix: " + e.message();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Token answers.

// Reads bytes of an input as a sequence of choices; runs dry with zeros.
class Choices {
 public:
  explicit Choices(std::string_view data) : data_(data) {}
  std::uint8_t Byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }
  std::int64_t Integer() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return static_cast<std::int64_t>(v);
  }
  // A text of up to `max` bytes: its length first, then its bytes.
  std::string Text(std::size_t max) {
    const std::size_t n = std::min<std::size_t>({Byte() % (max + 1), data_.size()});
    std::string text(data_.substr(0, n));
    data_.remove_prefix(n);
    return text;
  }

 private:
  std::string_view data_;
};

inline bool IsFormMediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return kiv::EqualFoldASCII(type, "application/x-www-form-urlencoded") ||
         kiv::EqualFoldASCII(type, "text/plain");
}

using Clock = std::chrono::system_clock;

struct Parsed {
  kiv::Result<kiv::internal::Token> token;
  Clock::time_point before, after;  // the call happened between these
};

inline Parsed Parse(int status, std::string_view content_type, std::string_view body) {
  const Clock::time_point before = Clock::now();
  kiv::Result<kiv::internal::Token> token = kiv::internal::ParseTokenAnswer(
      status, std::to_string(status) + " Some Reason", content_type, body);
  return {std::move(token), before, Clock::now()};
}

// An expiry that lies `lifetime` seconds after some moment of the call (none for 0).
inline bool ExpiresAfter(const Parsed& p, std::optional<std::int64_t> lifetime) {
  const auto& expiry = p.token->expiry;
  if (!lifetime || *lifetime == 0) return !expiry.has_value();
  if (!expiry) return false;
  const auto seconds = std::chrono::seconds(*lifetime);
  return *expiry >= p.before + seconds && *expiry <= p.after + seconds;
}

// The same outcome, apart from the moment an expiry counts from.
inline bool SameOutcome(const Parsed& a, const Parsed& b) {
  if (a.token.ok() != b.token.ok()) return false;
  if (!a.token) return a.token.error().message() == b.token.error().message();
  if (a.token->access_token != b.token->access_token ||
      a.token->token_type != b.token->token_type ||
      a.token->expiry.has_value() != b.token->expiry.has_value()) {
    return false;
  }
  if (!a.token->expiry) return true;
  const auto gap = *a.token->expiry - *b.token->expiry;
  return gap <= b.after - a.before && -gap <= b.after - a.before;
}

// Properties of any answer: the input is "STATUS CONTENT-TYPE\n" and the body; without a line
// break, the whole input is a JSON body of status 200.
inline std::string CheckRawTokenAnswer(std::string_view input) {
  int status = 200;
  std::string content_type;
  std::string_view body = input;
  if (const std::size_t eol = input.find('\n'); eol != std::string_view::npos) {
    std::string_view head = input.substr(0, eol);
    body = input.substr(eol + 1);
    std::size_t digits = 0;
    while (digits < head.size() && digits < 4 && head[digits] >= '0' && head[digits] <= '9') {
      ++digits;
    }
    if (digits > 0) status = std::atoi(std::string(head.substr(0, digits)).c_str());
    head.remove_prefix(digits);
    if (head.starts_with(' ')) head.remove_prefix(1);
    content_type = head;
  }
  const bool failed = status < 200 || status > 299;
  const std::string status_text = std::to_string(status) + " Some Reason";

  const Parsed parsed = Parse(status, content_type, body);
  if (parsed.token) {
    if (failed) return "a failure status gave a token";
    if (parsed.token->access_token.empty()) return "a token without access token";
    if (parsed.token->access_token.find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string::npos) {
      return "a token that would break the Authorization header";
    }
    if (const auto& expiry = parsed.token->expiry) {
      constexpr std::chrono::seconds kFar{std::int64_t{1} << 31};
      if (*expiry < parsed.before - kFar || *expiry > parsed.after + kFar) {
        return "the expiry lies beyond the 32-bit range of seconds";
      }
    }
  } else {
    const std::string& text = parsed.token.error().message();
    if (!text.starts_with("oauth2: ")) return "error without the oauth2 prefix: " + text;
    if (text.starts_with("oauth2: \"")) {
      // The error code, then the description and the URI when present, each quoted.
      std::string_view rest = std::string_view(text).substr(8);
      for (int piece = 0; !rest.empty(); ++piece) {
        if (piece > 0 && !rest.starts_with(' ')) return "quoted pieces not separated by a space";
        if (piece > 0) rest.remove_prefix(1);
        std::vector<QuotedUnit> units;
        if (std::string why = ReadQuoted(rest, units); !why.empty()) return why + ": " + text;
        if (units.empty()) return "an empty quoted piece: " + text;
        if (piece > 2) return "more than three quoted pieces: " + text;
      }
    } else if (failed && text != "oauth2: cannot fetch token: " + status_text +
                                     "\nResponse: " + std::string(body)) {
      return "error answer text is " + text;
    }
  }

  // Only the media type matters: parameters, blanks and letter case do not.
  const bool form = IsFormMediaType(content_type);
  const Parsed same = Parse(status, form ? " Text/Plain ;charset=utf-8" : "", body);
  if (!SameOutcome(parsed, same)) return "the outcome depends on more than the media type";
  return {};
}

inline std::string FormEncodeReference(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Builds an answer from choices read off the input, writes it as the server would, and checks
// that parsing gives back what was written.
inline std::string CheckTokenRoundTrip(std::string_view input) {
  Choices choose(input);
  static constexpr int kStatuses[] = {200, 201, 299, 400, 401, 500};
  const int status = kStatuses[choose.Byte() % std::size(kStatuses)];
  const std::uint8_t shape = choose.Byte();
  const bool form = shape & 1;
  const bool lifetime_as_text = shape & 2;
  const bool junk_lifetime = (shape & 0x1C) == 0x1C;
  const bool has_lifetime = shape & 0x20;
  const bool space_as_plus = shape & 0x40;
  struct Field {
    const char* name;
    std::string value;
  };
  std::vector<Field> fields{
      {"access_token", choose.Text(40)}, {"token_type", choose.Text(12)},
      {"error", choose.Text(12)},        {"error_description", choose.Text(40)},
      {"error_uri", choose.Text(20)},    {"refresh_token", choose.Text(8)}};
  std::int64_t lifetime = choose.Integer();
  if (choose.Byte() & 1) lifetime %= 100000;  // mostly small lifetimes, sometimes any
  const std::uint8_t casing = choose.Byte();
  std::string lifetime_text = std::to_string(lifetime) + (junk_lifetime ? "s" : "");

  // JSON carries only UTF-8: what the server would send for other bytes is the replacement.
  if (!form) {
    for (Field& f : fields) {
      if (!IsUtf8(f.value)) {
        f.value = kiv::JSON::parse(
                      kiv::JSON(f.value).dump(-1, ' ', false, kiv::JSON::error_handler_t::replace))
                      .get<std::string>();
      }
    }
  }
  // Member names in a letter case taken from the input.
  auto spell = [casing](std::string name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (((casing >> (i % 8)) & 1) && name[i] >= 'a' && name[i] <= 'z') name[i] -= 'a' - 'A';
    }
    return name;
  };
  std::string body;
  if (form) {
    for (const Field& f : fields) {
      if (f.value.empty() && (casing & 1)) continue;
      body += FormEncodeReference(f.name, space_as_plus) + "=" +
              FormEncodeReference(f.value, space_as_plus) + "&";
    }
    if (has_lifetime) body += "expires_in=" + FormEncodeReference(lifetime_text, true);
  } else {
    kiv::JSON doc = kiv::JSON::object();
    for (const Field& f : fields) {
      if (!f.value.empty() || (casing & 1)) doc[spell(f.name)] = f.value;
    }
    if (has_lifetime) {
      if (lifetime_as_text || junk_lifetime) {
        doc[spell("expires_in")] = lifetime_text;
      } else {
        doc[spell("expires_in")] = lifetime;
      }
    }
    body = doc.dump();
  }

  const Parsed parsed = Parse(status, form ? "application/x-www-form-urlencoded" : "", body);
  const bool failed = status > 299;
  const std::string& error = fields[2].value;
  std::string want_error;
  std::optional<std::int64_t> want_lifetime;
  if (has_lifetime && !junk_lifetime) {
    want_lifetime = std::clamp<std::int64_t>(lifetime, std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max());
  }
  if (!form && has_lifetime && junk_lifetime) {
    want_error = failed ? "oauth2: cannot fetch token: " + std::to_string(status) +
                              " Some Reason\nResponse: " + body
                        : "oauth2: cannot parse json: ";
  } else if (!error.empty()) {
    want_error = "oauth2: " + kiv::Quote(error);
    if (!fields[3].value.empty()) want_error += " " + kiv::Quote(fields[3].value);
    if (!fields[4].value.empty()) want_error += " " + kiv::Quote(fields[4].value);
  } else if (failed) {
    want_error =
        "oauth2: cannot fetch token: " + std::to_string(status) + " Some Reason\nResponse: " + body;
  } else if (fields[0].value.empty()) {
    want_error = "oauth2: server response missing access_token";
  } else if (fields[0].value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    want_error =
        "oauth2: server response access_token holds a CR, LF or NUL byte, which a header value "
        "cannot carry";
  }

  if (!want_error.empty()) {
    if (parsed.token) return "a token where " + want_error + " was due; body " + body;
    const std::string& got = parsed.token.error().message();
    const bool prefix_only = want_error.ends_with(": ");
    if (prefix_only ? !got.starts_with(want_error) : got != want_error) {
      return "error " + got + " where " + want_error + " was due; body " + body;
    }
    return {};
  }
  if (!parsed.token) return "error " + parsed.token.error().message() + "; body " + body;
  if (parsed.token->access_token != fields[0].value ||
      parsed.token->token_type != fields[1].value) {
    return "the token's texts differ from the answer's; body " + body;
  }
  if (!ExpiresAfter(parsed, want_lifetime)) return "the expiry is not the lifetime; body " + body;
  return {};
}

inline std::string CheckTokenAnswer(std::string_view input) {
  if (std::string why = CheckRawTokenAnswer(input); !why.empty()) return why;
  return CheckTokenRoundTrip(input);
}

// The body of a fuzz target: runs `check` and aborts, printing why, when a property is broken.
inline int RunCheck(std::string (*check)(std::string_view), const std::uint8_t* data,
                    std::size_t size) {
  const std::string why = check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "property broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace kiv::fuzz
