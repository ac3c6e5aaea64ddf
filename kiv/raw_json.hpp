// SPDX-License-Identifier: Apache-2.0
// JSON text that passes through the client byte for byte, for programs that relay JSON rather
// than interpret it (a command-line tool, a proxy):
//
//   kiv::RawJSON body{R"({"name":"web-2","disk":1.10})"};  // sent exactly so
//   kiv::RawJSON answer;                                    // the answer's text exactly so
//   kiv::Error e = client->CallAPI("POST", "/vps/", body, &answer, true);
//
// As a body, `text` is checked to be one JSON value (white space around it allowed) and sent
// unchanged: no member is reordered, no number rewritten. As a destination it receives the text
// of the answer's first JSON value, checked and unchanged (null included, as "null"); an empty
// answer leaves it as it was. Either way the text is checked as the library's decoder reads JSON:
// nesting deeper than 1000 levels, invalid UTF-8 in a string and a number beyond the range of a
// double (such as 1e400) are refused.
#pragma once

#include <string>
#include <string_view>

#include "kiv/base/export.hpp"
#include "kiv/error.hpp"

namespace kiv {

// A JSON text sent or received as it stands (see above).
struct RawJSON {
  std::string text;  // one JSON value
};

// Checks that `text` is exactly one JSON value, with nothing but white space around it.
// Errors: the decoder's ("json: ...").
KIV_EXPORT Error CheckJSONText(std::string_view text);

// The text of the first JSON value of `text`, leading white space skipped; whatever follows it
// is not examined. Errors: the decoder's ("json: ...").
KIV_EXPORT Result<std::string_view> FirstJSONValue(std::string_view text);

namespace detail {
// The destination hook of answer decoding (see kiv/kiv.hpp).
KIV_EXPORT Error DecodeJSON(std::string_view text, RawJSON& out);
}  // namespace detail

}  // namespace kiv
