// SPDX-License-Identifier: Apache-2.0
// Texts written as double-quoted literals with backslash escapes, as error lines write them.
// The base layer's header, for the library and the configuration file reader; installed because
// <kiv/quote.hpp> includes it, which is the header programs include.
#pragma once

#include <string>
#include <string_view>

#include "kiv/base/export.hpp"

namespace kiv {

// Writes `text` as a double-quoted literal: `"` and `\` escaped with a backslash; \a \b \f \n
// \r \t \v for those bytes; other control bytes, DEL and bytes that are not valid UTF-8 as \xNN;
// other non-printable code points as \uNNNN or \UNNNNNNNN. Printable (Unicode categories L, M, N,
// P, S, and the ASCII space) code points are written as they stand. A pure function: safe from
// any thread, and independent of the process locale.
KIV_EXPORT std::string Quote(std::string_view text);

}  // namespace kiv
