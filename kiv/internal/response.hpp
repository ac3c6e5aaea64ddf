// SPDX-License-Identifier: Apache-2.0
// Decoding of the API's error answers. The entry that the templates of kiv/kiv.hpp call,
// detail::UnmarshalResponse, is declared there.
#pragma once

#include <string_view>

#include "kiv/error.hpp"

namespace kiv::internal {

// The APIError of an error answer with this status and body; "X-Kiv-QueryID" is not applied.
APIError DecodeAPIError(int status_code, std::string_view body);

}  // namespace kiv::internal
