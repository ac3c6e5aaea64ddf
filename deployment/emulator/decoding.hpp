// SPDX-License-Identifier: Apache-2.0
// The emulator's own reading of form bodies and base64, apart from the library's: what the
// library writes is checked by a second reading, not by the code that wrote it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/error.hpp"

namespace kiv::emulator {

// One application/x-www-form-urlencoded name or value: "+" is a space, "%XX" a byte. Fails with
// "invalid URL escape %q" for a bad or cut escape.
Result<std::string> FormDecode(std::string_view text);

// The fields of a form body in order, repeated names included; empty pairs are skipped.
Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body);

// Standard base64 with its padding; anything else fails with "malformed base64".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kiv::emulator
