// SPDX-License-Identifier: Apache-2.0
// A fast decoder of answers for the common shapes. It takes only what the JSON library's parser
// (json_reference) takes, and gives the same result; it gives up on everything else (any syntax
// error, a number out of range, nesting too deep, a leading byte order mark), and the caller then
// asks the reference, which gives the library's own error or result.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json.hpp"

namespace kiv::internal {

// Reads the first JSON value of `text` into `out`, as ReferenceParseFirstValue does. Returns
// false, with `out` in an unspecified state, where it gives up.
bool FastParseFirstValue(std::string_view text, bool preserve_numbers, JSON& out);

// The texts of an array-of-texts answer: views into the answer, or into `decoded` for texts that
// hold escapes.
struct FastTexts {
  std::vector<std::string_view> views;
  std::deque<std::string> decoded;
  bool is_null = false;  // the answer was null
};

// Reads the first JSON value of `text`, null or an array of texts, into `out` (empty before).
// Returns false where it gives up, and for any other value.
bool FastScanTexts(std::string_view text, FastTexts& out);

// The same into copies: `out` (empty before) gets the texts, `is_null` tells the answer null.
bool FastDecodeTexts(std::string_view text, std::vector<std::string>& out, bool& is_null);

}  // namespace kiv::internal
