// SPDX-License-Identifier: Apache-2.0
// The JSON that kiv writes: an answer's text re-indented or compacted, every string and number
// kept byte for byte as the server wrote it.
#pragma once

#include <string>
#include <string_view>

namespace kiv::cli {

// `json`, one well-formed JSON value (as kiv::FirstJSONValue gives it), without its white space
// (`pretty` false) or with two spaces of indentation per level and one member or element a line
// (`pretty` true), followed by a line break. Strings, numbers and literals are copied as they
// stand, so no digit and no escape changes.
std::string FormatJSON(std::string_view json, bool pretty);

}  // namespace kiv::cli
