// SPDX-License-Identifier: Apache-2.0
// Why a decoder of our own in front of the JSON library: the library's parser hands over one event
// per token and its document puts every string and node on the heap, about three times the time
// of this one on a listing of names. This one reads the common answers directly:
// - It never decides an error. Anything it does not take exactly as the library would (any
//   syntax error, a number at the edge of its range, nesting too deep, a byte order mark) is
//   given up and decoded again by the library, so every error text stays the library's; a
//   differential fuzz target holds the two to the same results.
// - Its grammar, string rules (strict UTF-8, escapes, surrogate pairs) and number rules are those
//   of the library's lexer, so that what is taken here reads the same there.
// - It has no recursion (containers wait on a stack of its own), since answers are hostile.
// - Plain string bytes are skipped 16 or 8 at a time, and a list of texts is taken as positions
//   in the answer, with copies only of texts that hold escapes.
#include "kiv/internal/json/json_fast.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kiv/base/utf8.hpp"
#include "kiv/internal/json/json_events.hpp"
#include "kiv/internal/json/packed_texts.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv::internal {
namespace {

constexpr std::size_t kMaxDepth = kMaxJSONDepth;

inline unsigned char Byte(const char* p) {
  return static_cast<unsigned char>(*p);
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline const char* SkipSpace(const char* p, const char* end) {
  while (p != end && IsSpace(*p)) ++p;
  return p;
}

// The value of four hexadecimal digits at `p`, or -1.
int Hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Moves `p` past the escape it points at (a backslash); false for one the lexer refuses.
bool SkipEscape(const char*& p, const char* end) {
  if (end - p < 2) return false;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      p += 2;
      return true;
    case 'u': {
      const int high = Hex4(p + 2, end);
      if (high < 0) return false;
      p += 6;
      if (high >= 0xDC00 && high <= 0xDFFF) return false;
      if (high < 0xD800 || high > 0xDBFF) return true;
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
      const int low = Hex4(p + 2, end);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      p += 6;
      return true;
    }
    default:
      return false;
  }
}

// Moves `p` past the UTF-8 sequence it points at (a byte from 0x80); false when it is not one of
// the well-formed sequences (no overlong forms, no surrogates, nothing above U+10FFFF).
bool SkipUtf8(const char*& p, const char* end) {
  const std::size_t n = Utf8SequenceLength(std::string_view(p, static_cast<std::size_t>(end - p)));
  p += n;
  return n != 0;
}

// Bytes that need a look inside a string: the quote, the backslash, controls and non-ASCII.
inline bool IsPlain(char c) {
  return c != '"' && c != '\\' && Byte(&c) >= 0x20 && Byte(&c) < 0x80;
}

// Moves `p` to the first byte of [p, end) that is not plain, eight bytes at a time.
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen at a time; a signed comparison below 0x20 also finds the bytes from 0x80.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    while (end - p >= 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, p, 8);
      // The lowest flag of each term is exact, so the lowest of all is the first such byte.
      const std::uint64_t special = zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) |
                                    ((v - kOnes * 0x20) & ~v & kHighs) | (v & kHighs);
      if (special != 0) return p + std::countr_zero(special) / 8;
      p += 8;
    }
  }
  while (p != end && IsPlain(*p)) ++p;
  return p;
}

// Scans the string whose opening quote `p` has just passed, and moves `p` past its closing quote.
// `raw` is its content as written; `escaped` tells whether it holds escapes.
[[gnu::always_inline]] inline bool ScanString(const char*& p, const char* end,
                                              std::string_view& raw, bool& escaped) {
  const char* const start = p;
  escaped = false;
  while (true) {
    p = SkipPlain(p, end);
    if (p == end) return false;
    const unsigned char c = Byte(p);
    if (c == '"') {
      raw = std::string_view(start, static_cast<std::size_t>(p - start));
      ++p;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (!SkipEscape(p, end)) return false;
    } else if (c < 0x20 || !SkipUtf8(p, end)) {
      return false;
    }
  }
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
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
}

// Appends the text that `raw`, the content of a string ScanString took, stands for.
void AppendUnescaped(std::string& out, std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p != end) {
    const char* const run = p;
    while (p != end && *p != '\\') ++p;
    out.append(run, p);
    if (p == end) break;
    const char kind = p[1];
    p += 2;
    switch (kind) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = static_cast<std::uint32_t>(Hex4(p, end));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<std::uint32_t>(Hex4(p + 2, end));
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += kind;
    }
  }
}

std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  AppendUnescaped(out, raw);
  return out;
}

enum class NumberKind { kUnsigned, kInteger, kFloat };

// Moves `p` past the number it points at, by the lexer's grammar; false where the lexer fails.
bool ScanNumber(const char*& p, const char* end, NumberKind& kind) {
  kind = NumberKind::kUnsigned;
  if (*p == '-') {
    kind = NumberKind::kInteger;
    ++p;
    if (p == end || !IsDigit(*p)) return false;
  }
  if (*p++ != '0') {
    while (p != end && IsDigit(*p)) ++p;
  }
  if (p != end && *p == '.') {
    kind = NumberKind::kFloat;
    ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p != end && IsDigit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    kind = NumberKind::kFloat;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p != end && IsDigit(*p)) ++p;
  }
  return true;
}

template <class T>
bool ParseWhole(std::string_view literal, T& value) {
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  return ec == std::errc() && end == literal.data() + literal.size();
}

// Builds the document of the first value, without recursion.
class DocumentParser {
 public:
  DocumentParser(std::string_view text, bool preserve_numbers)
      : p_(text.data()), end_(text.data() + text.size()), preserve_numbers_(preserve_numbers) {}

  bool Parse(JSON& root) {
    std::vector<JSON*> open;  // the containers being filled, innermost last
    JSON* slot = &root;       // where the next value goes
    while (true) {
      p_ = SkipSpace(p_, end_);
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          if (open.size() >= kMaxDepth) return false;
          const bool is_object = *p_++ == '{';
          *slot = is_object ? JSON::object() : JSON::array();
          open.push_back(slot);
          p_ = SkipSpace(p_, end_);
          if (p_ != end_ && *p_ == (is_object ? '}' : ']')) {
            ++p_;
            open.pop_back();
            break;
          }
          if (is_object ? !Member(*slot, slot) : !Element(*slot, slot)) return false;
          continue;
        }
        case '"': {
          ++p_;
          std::string_view raw;
          bool escaped = false;
          if (!ScanString(p_, end_, raw, escaped)) return false;
          *slot = escaped ? JSON(Unescape(raw)) : JSON(raw);
          break;
        }
        case 't':
          if (!Literal("true")) return false;
          *slot = true;
          break;
        case 'f':
          if (!Literal("false")) return false;
          *slot = false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          *slot = nullptr;
          break;
        default:
          if (*p_ != '-' && !IsDigit(*p_)) return false;
          if (!Number(*slot)) return false;
      }
      // After a value: close what ends here, then find where the next value goes.
      while (true) {
        if (open.empty()) return true;
        p_ = SkipSpace(p_, end_);
        if (p_ == end_) return false;
        JSON& parent = *open.back();
        const char c = *p_++;
        if (c == ',') {
          if (parent.is_array() ? !Element(parent, slot) : !Member(parent, slot)) return false;
          break;
        }
        if (c != (parent.is_array() ? ']' : '}')) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static bool Element(JSON& array, JSON*& slot) {
    slot = &array.get_ptr<JSON::array_t*>()->emplace_back();
    return true;
  }

  // Reads a member's name and the colon after it; `slot` becomes the member's value, which a
  // repeated name replaces.
  bool Member(JSON& object, JSON*& slot) {
    p_ = SkipSpace(p_, end_);
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    std::string_view raw;
    bool escaped = false;
    if (!ScanString(p_, end_, raw, escaped)) return false;
    p_ = SkipSpace(p_, end_);
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    JSON::object_t& members = *object.get_ptr<JSON::object_t*>();
    slot = &members.try_emplace(escaped ? Unescape(raw) : std::string(raw)).first->second;
    return true;
  }

  bool Number(JSON& slot) {
    const char* const start = p_;
    NumberKind kind{};
    if (!ScanNumber(p_, end_, kind)) return false;
    const std::string_view literal(start, static_cast<std::size_t>(p_ - start));
    if (kind == NumberKind::kUnsigned) {
      std::uint64_t v = 0;
      if (ParseWhole(literal, v)) {
        slot = preserve_numbers_ ? JSON(literal) : JSON(v);
        return true;
      }
    } else if (kind == NumberKind::kInteger) {
      std::int64_t v = 0;
      if (ParseWhole(literal, v)) {
        // The library hands -0 over as the integer 0, whose text is "0".
        slot = preserve_numbers_ ? JSON(v == 0 ? std::string_view("0") : literal) : JSON(v);
        return true;
      }
    }
    // A fraction, or an integer beyond 64 bits: the library reads it as a double and refuses
    // one that overflows. Out of range either way (overflow or underflow) is left to it.
    if (preserve_numbers_ && FiniteWithoutReading(literal)) {
      slot = literal;
      return true;
    }
    double d = 0;
    if (!ParseWhole(literal, d)) return false;
    slot = preserve_numbers_ ? JSON(literal) : JSON(d);
    return true;
  }

  // Whether the double of `literal` is certainly finite, without reading it: no exponent, and
  // fewer integer digits than the largest double has.
  static bool FiniteWithoutReading(std::string_view literal) {
    if (literal.find_first_of("eE") != std::string_view::npos) return false;
    const std::size_t digits = literal.substr(0, literal.find('.')).size();
    return digits <= std::numeric_limits<double>::max_exponent10;
  }

  const char* p_;
  const char* const end_;
  const bool preserve_numbers_;
};

}  // namespace

bool FastParseFirstValue(std::string_view text, bool preserve_numbers, JSON& out) {
  return DocumentParser(text, preserve_numbers).Parse(out);
}

namespace {

// Scans the first value of `text`, null or an array of texts, handing each text to `add` as
// written, with whether it holds escapes.
template <class Add>
bool ScanTexts(std::string_view text, bool& is_null, Add&& add) {
  const char* p = SkipSpace(text.data(), text.data() + text.size());
  const char* const end = text.data() + text.size();
  if (p == end) return false;
  if (*p == 'n') {
    is_null = end - p >= 4 && std::memcmp(p, "null", 4) == 0;
    return is_null;
  }
  if (*p != '[') return false;
  p = SkipSpace(p + 1, end);
  if (p != end && *p == ']') return true;
  while (true) {
    if (p == end || *p != '"') return false;
    ++p;
    std::string_view raw;
    bool escaped = false;
    if (!ScanString(p, end, raw, escaped)) return false;
    add(raw, escaped);
    p = SkipSpace(p, end);
    if (p == end) return false;
    const char c = *p++;
    if (c == ']') return true;
    if (c != ',') return false;
    p = SkipSpace(p, end);
  }
}

// The number of quotes in `text`. Counted without a population-count instruction, which the
// baseline x86-64 target lacks: the compiler would call libgcc's software one for every word.
std::size_t CountQuotes(std::string_view text) {
  std::size_t quotes = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // Each byte lane counts its own quotes (a match is -1, subtracted); a lane holds up to 255
  // before the lanes are summed into two 16-bit totals.
  const __m128i quote = _mm_set1_epi8('"');
  while (end - p >= 16) {
    const std::ptrdiff_t blocks = std::min<std::ptrdiff_t>((end - p) / 16, 255);
    const char* const stop = p + 16 * blocks;
    __m128i lanes = _mm_setzero_si128();
    for (; p != stop; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, quote));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    quotes += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
              static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101, kLows = 0x7F7F7F7F7F7F7F7F;
  for (; end - p >= 8; p += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    v ^= 0x2222222222222222;  // quotes become zero bytes, which alone keep the high bit clear
    const std::uint64_t flags = ~(((v & kLows) + kLows) | v | kLows);
    // One bit per quote, at the bottom of its byte; the multiplication sums the bytes into the
    // top one (at most 8, so nothing carries).
    quotes += static_cast<std::size_t>(((flags >> 7) * kOnes) >> 56);
  }
  return quotes + static_cast<std::size_t>(std::count(p, end, '"'));
}

// How many texts to reserve room for: half the quotes of `text`, which is no fewer than its
// texts. Quotes after the first value count too, so it is capped at one text per `bytes_per_text`
// bytes of the answer: a reservation of that many bytes a text then takes at most the answer's
// size, however it is written.
std::size_t MostTexts(std::string_view text, std::size_t bytes_per_text) {
  return std::min(CountQuotes(text) / 2, text.size() / bytes_per_text);
}

}  // namespace

void TextListAccess::TakeCopies(TextList& list, std::vector<std::string>&& texts) {
  auto packed = std::make_unique<PackedTexts>();
  packed->views.reserve(texts.size());
  for (std::string& text : texts)
    packed->views.push_back(packed->owned.emplace_back(std::move(text)));
  list.texts_ = std::move(packed);
}

bool TextListAccess::Scan(std::string_view text, TextList& list, bool& is_null,
                          std::size_t compact_limit) {
  PackedTexts& out = *(list.texts_ = std::make_unique<PackedTexts>());
  if (text.size() >= compact_limit) {
    return ScanTexts(text, is_null, [&out](std::string_view raw, bool escaped) {
      out.views.push_back(escaped ? std::string_view(out.owned.emplace_back(Unescape(raw))) : raw);
    });
  }
  // Reserved, not grown: growing holds the old and the new list at once (for a million names,
  // 8 MB more at the peak) and copies every entry again.
  constexpr std::size_t kEntryBytes = sizeof(PackedTexts::Entry);
  out.answer = text.data();
  out.entries.reserve(MostTexts(text, kEntryBytes));
  return ScanTexts(text, is_null, [&out, text](std::string_view raw, bool escaped) {
    if (!escaped) {
      out.entries.push_back({static_cast<std::uint32_t>(raw.data() - text.data()),
                             static_cast<std::uint32_t>(raw.size())});
      return;
    }
    const std::size_t offset = out.decoded.size();
    AppendUnescaped(out.decoded, raw);
    out.entries.push_back(
        {static_cast<std::uint32_t>(offset),
         static_cast<std::uint32_t>(out.decoded.size() - offset) | PackedTexts::kDecoded});
  });
}

bool FastScanTexts(std::string_view text, TextList& out, bool& is_null, std::size_t compact_limit) {
  return TextListAccess::Scan(text, out, is_null, compact_limit);
}

bool FastDecodeTexts(std::string_view text, std::vector<std::string>& out, bool& is_null) {
  // Reserving spares moving every text as a large list grows; below a megabyte, the growth costs
  // less than counting and one large block of fresh pages (measured).
  // One text per 16 bytes keeps a reservation of strings within twice the answer's size.
  if (text.size() >= (std::size_t{1} << 20)) out.reserve(MostTexts(text, 16));
  const bool ok = ScanTexts(text, is_null, [&out](std::string_view raw, bool escaped) {
    if (escaped) {
      out.push_back(Unescape(raw));
    } else {
      out.emplace_back(raw);
    }
  });
  // Quotes after the first value may have made the reservation too large.
  if (ok && out.capacity() / 2 > out.size()) out.shrink_to_fit();
  return ok;
}

}  // namespace kiv::internal
