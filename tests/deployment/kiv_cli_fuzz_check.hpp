// SPDX-License-Identifier: Apache-2.0
// The property of kiv's answer output on any bytes from a server: the first JSON value is found
// or refused, never past the input; each written form is JSON again, and compacting either form
// gives the compact one. Shared by the fuzz target and the replay of its corpus.
#pragma once

#include <string>
#include <string_view>

#include "json_output.hpp"
#include "kiv/raw_json.hpp"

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
  return {};
}

}  // namespace kiv::fuzz
