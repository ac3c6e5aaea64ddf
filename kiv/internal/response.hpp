// Answer decoding shared by the client's calls. Internal (namespace detail): installed only
// because the templates of kiv/kiv.hpp call it, and carries no promise.
#pragma once

#include <functional>
#include <string_view>

#include "kiv/error.hpp"
#include "kiv/http.hpp"

namespace kiv::detail {

// Decodes a success answer's body into the caller's destination.
using AnswerDecoder = std::function<Error(std::string_view body)>;

// Reads and closes the body of `response`; decodes a success answer with `decode` (when given
// and the body is not empty) and turns any other status into an APIError.
Error UnmarshalResponse(HttpResponse& response, const AnswerDecoder& decode);

// The APIError of an error answer with this status and body; "X-Kiv-QueryID" is not applied.
APIError DecodeAPIError(int status_code, std::string_view body);

}  // namespace kiv::detail
