// SPDX-License-Identifier: Apache-2.0
// ASCII letter case, as protocols and file formats define it (header names, media types, the
// KIV_ variable names): only A-Z and a-z change, every other byte stays as it is, and nothing
// depends on the process locale. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kiv/base/export.hpp"

namespace kiv {

// True when `a` and `b` are equal without regard to ASCII letter case.
KIV_EXPORT bool EqualFoldASCII(std::string_view a, std::string_view b) noexcept;

// `text` with A-Z made a-z.
KIV_EXPORT std::string ToLowerASCII(std::string_view text);

// `text` with a-z made A-Z.
KIV_EXPORT std::string ToUpperASCII(std::string_view text);

}  // namespace kiv
