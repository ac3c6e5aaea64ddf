// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/common/request_rules.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "kiv/base/ascii.hpp"

namespace kiv::internal {

bool BreaksHeaderLine(std::string_view value) noexcept {
  // A loop of its own: find_first_of looks each byte up in the set with a call, and every header
  // of every call passes here.
  return std::any_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0');
  });
}

Error HeaderValueError(std::string_view name) {
  std::string text(name);
  text += " holds a CR, LF or NUL byte, which a header value cannot carry";
  return Error::New(std::move(text));
}

bool IsCredentialHeader(std::string_view name) noexcept {
  return std::any_of(kCredentialHeaders.begin(), kCredentialHeaders.end(),
                     [name](std::string_view known) { return EqualFoldASCII(name, known); });
}

bool IsRepeatableMethod(std::string_view method) noexcept {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE";
}

}  // namespace kiv::internal
