// SPDX-License-Identifier: Apache-2.0
#include "kiv/json.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "kiv/internal/json/json_events.hpp"
#include "kiv/internal/json/json_fast.hpp"
#include "kiv/internal/json/json_reference.hpp"
#include "kiv/internal/json/packed_texts.hpp"

namespace kiv {

TextList::TextList() noexcept = default;
TextList::TextList(TextList&& other) noexcept = default;
TextList& TextList::operator=(TextList&& other) noexcept = default;
TextList::~TextList() = default;

std::size_t TextList::size() const noexcept {
  return texts_ ? texts_->size() : 0;
}

std::string_view TextList::operator[](std::size_t i) const noexcept {
  return (*texts_)[i];
}

}  // namespace kiv

namespace kiv::detail {
namespace {

constexpr std::size_t kMaxDepth = internal::kMaxJSONDepth;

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

}  // namespace

// Each decoder below tries the fast one first; where it gives up, the JSON library's parser
// decides, so that every failure has the library's error text.

Error DecodeJSON(std::string_view text, std::vector<std::string>& out) {
  std::vector<std::string> texts;
  bool is_null = false;
  if (!internal::FastDecodeTexts(text, texts, is_null)) {
    return internal::ReferenceDecodeTexts(text, out, is_null);
  }
  if (!is_null) out = std::move(texts);
  return {};
}

Error DecodeJSON(std::string_view text, TextListView& out) {
  TextList texts;
  bool is_null = false;
  if (!internal::FastScanTexts(text, texts, is_null)) {
    texts = TextList();  // what the scan took goes before the JSON library makes its copies
    std::vector<std::string> copies;
    if (Error e = internal::ReferenceDecodeTexts(text, copies, is_null)) return e;
    internal::TextListAccess::TakeCopies(texts, std::move(copies));
  }
  if (is_null || !out.receive) return {};
  return out.receive(texts);
}

Error JSONError(const std::exception& e) {
  std::string_view text = e.what();
  // "[json.exception.type_error.302] type must be ..." -> "json: type must be ..."
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // The parser quotes the token it stopped at ("last read: '...'", "number overflow parsing
  // '...'"), which a server may make a million digits long.
  static constexpr std::size_t kExcerptBytes = 64;
  const std::size_t quoted = text.find('\'');
  if (quoted != std::string_view::npos && text.size() > quoted + 1 && text.ends_with('\'')) {
    const std::size_t start = quoted + 1;
    const std::size_t length = text.size() - 1 - start;
    if (length > kExcerptBytes) {
      std::size_t cut = start + kExcerptBytes;
      // Not inside a UTF-8 sequence.
      while (cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      return Error::New("json: " + std::string(text.substr(0, cut)) + "...' (cut at " +
                        std::to_string(cut - start) + " of " + std::to_string(length) + " bytes)");
    }
  }
  return Error::New("json: " + std::string(text));
}

Result<std::string> DumpJSON(const JSON& value) {
  if (std::string why = Unwritable(value); !why.empty()) return Error::New(std::move(why));
  // Invalid UTF-8 in texts becomes U+FFFD rather than failing the request.
  return value.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

Error ParseFirstValue(std::string_view text, bool preserve_numbers, JSON& out) {
  if (internal::FastParseFirstValue(text, preserve_numbers, out)) return {};
  out = nullptr;
  return internal::ReferenceParseFirstValue(text, preserve_numbers, out);
}

}  // namespace kiv::detail
