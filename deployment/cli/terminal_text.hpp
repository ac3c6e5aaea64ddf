// SPDX-License-Identifier: Apache-2.0
// Text from a server, a proxy or a file on its way to a terminal: no byte of it may reach the
// terminal as a control (an escape sequence can move the cursor, retitle the window, rewrite
// what was shown or, on some terminals, answer with input of its own).
#pragma once

#include <string>
#include <string_view>

#include "kiv/base/utf8.hpp"

namespace kiv::cli {

// Whether `text` holds a control: a C0 control other than tab and line feed, DEL, a C1 control
// written in UTF-8 (U+0080 to U+009F), or a byte 0x80 to 0x9F that is not part of a UTF-8
// sequence (an 8-bit terminal takes it for a C1 control). With `line` true, tab and line feed
// count as well.
bool HasControls(std::string_view text, bool line = false);

// `text` with every control of HasControls escaped: "\xNN" for bytes (C0, DEL, stray 0x80 to
// 0x9F) and "\u00NN" for C1 characters. Everything else, backslashes included, is kept.
std::string Harmless(std::string_view text, bool line = false);

}  // namespace kiv::cli
