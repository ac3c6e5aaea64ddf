// SPDX-License-Identifier: Apache-2.0
// The property of kiv's answer output on any bytes from a server: the first JSON value is found
// or refused, never past the input; each written form is JSON again, and compacting either form
// gives the compact one; the terminal's form holds no control and is JSON too. Shared by the fuzz
// target and the replay of its corpus.
#pragma once

#include <string>
#include <string_view>

#include "json_output.hpp"
#include "kiv/raw_json.hpp"
#include "terminal_text.hpp"

namespace kiv::fuzz {

// Empty when the property holds, else what broke.
inline std::string CheckAnswerOutput(std::string_view bytes) {
  kiv::Result<std::string_view> value = kiv::FirstJSONValue(bytes);
  if (!value) return {};
  if (value->data() < bytes.data() || value->data() + value->size() > bytes.data() + bytes.size()) {
    return "the value lies outside the input";
  }
  if (kiv::Error e = kiv::CheckJSONText(*value)) return "the value is no JSON: " + e.message();
  const std::string compact = kiv::cli::FormatJSON(*value, false);
  const std::string pretty = kiv::cli::FormatJSON(*value, true);
  for (const std::string* form : {&compact, &pretty}) {
    if (kiv::Error e = kiv::CheckJSONText(*form))
      return "a written form is no JSON: " + e.message();
    const std::string again =
        kiv::cli::FormatJSON(std::string_view(*form).substr(0, form->size() - 1), false);
    if (again != compact) return "compacting a written form changes it: " + again;
  }
  std::string terminal;
  kiv::cli::WriteJSON(*value, {.indent = true, .escape_controls = true},
                      [&terminal](std::string_view piece) {
                        terminal.append(piece);
                        return true;
                      });
  if (kiv::cli::HasControls(terminal)) return "the terminal's form holds a control";
  if (kiv::Error e = kiv::CheckJSONText(terminal)) {
    return "the terminal's form is no JSON: " + e.message();
  }
  return {};
}

}  // namespace kiv::fuzz
