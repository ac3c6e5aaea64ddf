#include "kiv/error.hpp"

#include <utility>

#include "kiv/base/quote.hpp"

namespace kiv {

std::string APIError::Error() const {
  std::string text = "DOVudidi API error (status code " + std::to_string(Code) + "): ";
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
