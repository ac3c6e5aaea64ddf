// SPDX-License-Identifier: Apache-2.0
// The API error, and the error values (kiv::Error, kiv::Result) that every fallible operation of
// kiv returns instead of throwing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kiv/base/error.hpp"
#include "kiv/base/export.hpp"

namespace kiv {

// The error that a call returns for an answer whose HTTP status lies outside 200 to 299.
// Find it in an error with `error.As<kiv::APIError>()`; the error's text is Error(). Made from
// the answer's JSON object (members "class", "message", "details" and "code", matched by name,
// else without regard to case); when the body does not decode, Message holds the whole body.
// Tell errors apart by Code and Class, not by the text.
struct KIV_EXPORT APIError {
  std::string Class{};                           // the API's error class; may be empty
  std::string Message{};                         // the API's message, or the whole body
  std::map<std::string, std::string> Details{};  // further details; never part of the text
  std::int64_t Code = 0;                         // HTTP status code, unless the body gives "code"
  std::string QueryID{};                         // from the response header "X-Kiv-QueryID"

  // The error text: DOVudidi API error (status code N): [Class: ]"Message"[ (X-KIV-Query-Id: ID)]
  std::string Error() const;
  // The same text as Error().
  std::string String() const { return Error(); }

  friend bool operator==(const APIError&, const APIError&) = default;
};

// Wraps an APIError into an error value whose text is the APIError text.
KIV_EXPORT Error MakeError(APIError api_error);

}  // namespace kiv
