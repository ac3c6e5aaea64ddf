// SPDX-License-Identifier: Apache-2.0
// The application/x-www-form-urlencoded format and base64, for OAuth 2.0 exchanges. Internal.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/error.hpp"

namespace kiv::internal {

// One name or value encoded: unreserved bytes (A-Z a-z 0-9 - . _ ~) kept, a space as "+",
// everything else as %XX.
std::string FormEncode(std::string_view text);

// One name or value decoded. Fails with "invalid URL escape %q" for a bad or cut "%" escape.
Result<std::string> FormDecode(std::string_view text);

// The fields of a form body, in order, repeated names included; empty pairs are skipped.
Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body);

std::string Base64Encode(std::string_view data);
// Fails with "malformed base64" for anything but padded standard base64.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kiv::internal
