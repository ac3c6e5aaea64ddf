// SPDX-License-Identifier: Apache-2.0
// The JSON that kiv writes: an answer's text re-indented or compacted, every string and number
// kept byte for byte as the server wrote it, written as it is produced.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kiv::cli {

struct JSONStyle {
  // Two spaces of indentation per level and one member or element a line; otherwise no white
  // space at all.
  bool indent = false;
  // For a terminal: DEL and the C1 controls in strings (U+0080 to U+009F, and bytes 0x80 to 0x9F
  // that are no part of a UTF-8 sequence) are written as "\u007f" and "\u0080" to "\u009f"
  // escapes, which stay JSON; so are C0 controls, which well-formed JSON never holds raw.
  bool escape_controls = false;
};

// Receives the output piece by piece; returning false stops the writing.
using JSONSink = std::function<bool(std::string_view)>;

// Writes `json`, one well-formed JSON value (as kiv::FirstJSONValue gives it), in `style`,
// followed by a line break, to `sink` in pieces of at most about 64 KiB: the memory it takes
// does not grow with the answer or its depth. Strings, numbers and literals are copied as they
// stand, so no digit and no escape changes, unless `escape_controls` says otherwise. False when
// the sink stopped it.
bool WriteJSON(std::string_view json, JSONStyle style, const JSONSink& sink);

// The whole text WriteJSON writes, with `pretty` for `indent` and no escapes.
std::string FormatJSON(std::string_view json, bool pretty);

}  // namespace kiv::cli
