// SPDX-License-Identifier: Apache-2.0
// Answer decoding through the JSON library's own parser: the reference that the fast decoder
// (json_fast) must agree with, and the decoder of every answer the fast one does not take, so
// that each failure gets the library's own error text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiv/error.hpp"
#include "kiv/json.hpp"

namespace kiv::internal {

// Reads the first JSON value of `text` into `out`; whatever follows it is not examined. With
// `preserve_numbers`, numbers become strings holding their literal text.
Error ReferenceParseFirstValue(std::string_view text, bool preserve_numbers, JSON& out);

// Reads the first JSON value of `text`, an array of texts, into `out` (replacing its content);
// the value null sets `is_null` and leaves `out`. On failure `out` is left as it was.
Error ReferenceDecodeTexts(std::string_view text, std::vector<std::string>& out, bool& is_null);

}  // namespace kiv::internal
