// SPDX-License-Identifier: Apache-2.0
#include "kiv/error.hpp"

#include <utility>

#include "kiv/base/quote.hpp"

namespace kiv {

// The text is appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on a literal
// added to a temporary string in release builds.
std::string APIError::Error() const {
  std::string text = "DOVudidi API error (status code ";
  text += std::to_string(Code);
  text += "): ";
  if (!Class.empty()) {
    text += Class;
    text += ": ";
  }
  text += Quote(Message);
  if (!QueryID.empty()) {
    text += " (X-KIV-Query-Id: ";
    text += QueryID;
    text += ")";
  }
  return text;
}

Error MakeError(APIError api_error) {
  std::string text = api_error.Error();
  return Error::WithPayload(std::move(text), std::move(api_error));
}

}  // namespace kiv
