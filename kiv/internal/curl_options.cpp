// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/curl_options.hpp"

#include <string>

namespace kiv::internal {

// Builds the message from the name and code that Set recorded, a null name meaning no failure.
Error EasyOptions::error() const {
  if (failed_name_ == nullptr) return {};
  return Error::New(std::string("cannot set ") + failed_name_ + ": " +
                    curl_easy_strerror(failed_code_));
}

}  // namespace kiv::internal
