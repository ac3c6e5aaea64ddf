// SPDX-License-Identifier: Apache-2.0
// Reading UTF-8 one character at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "kiv/base/export.hpp"

namespace kiv {

// The length in bytes (1 to 4) of the well-formed UTF-8 character that `text` begins with, or 0
// when it begins with none: an empty text, a byte that begins no character, a cut or overlong
// sequence, a surrogate, or a code point above U+10FFFF.
KIV_EXPORT std::size_t Utf8SequenceLength(std::string_view text) noexcept;

}  // namespace kiv
