// SPDX-License-Identifier: Apache-2.0
// A fast decoder of answers for the common shapes. It takes only what the JSON library's parser
// (json_reference) takes, and gives the same result; it gives up on everything else (any syntax
// error, a number out of range, nesting too deep, a leading byte order mark), and the caller then
// asks the reference, which gives the library's own error or result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json.hpp"

namespace kiv::internal {

// Reads the first JSON value of `text` into `out`, as ReferenceParseFirstValue does. Returns
// false, with `out` in an unspecified state, where it gives up.
bool FastParseFirstValue(std::string_view text, bool preserve_numbers, JSON& out);

// Fills TextLists, which only the decoders build.
struct TextListAccess {
  // Answers from this size on keep a view per text: the compact entries of a TextList hold
  // 31-bit offsets and sizes.
  static constexpr std::size_t kCompactLimit = std::size_t{1} << 31;

  // Replaces the content of `list` by the texts that the JSON library decoded.
  static void TakeCopies(TextList& list, std::vector<std::string>&& texts);

  // FastScanTexts, which fills the list's storage itself.
  static bool Scan(std::string_view text, TextList& out, bool& is_null, std::size_t compact_limit);
};

// Reads the first JSON value of `text`, null or an array of texts, into `out` (empty before);
// `is_null` tells the answer null. Returns false where it gives up, and for any other value.
// Answers from `compact_limit` bytes on get a view per text.
bool FastScanTexts(std::string_view text, TextList& out, bool& is_null,
                   std::size_t compact_limit = TextListAccess::kCompactLimit);

// The same into copies: `out` (empty before) gets the texts, `is_null` tells the answer null.
bool FastDecodeTexts(std::string_view text, std::vector<std::string>& out, bool& is_null);

}  // namespace kiv::internal
