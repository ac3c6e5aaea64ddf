// SPDX-License-Identifier: Apache-2.0
#include "kiv/base/internal/errno_text.hpp"

#include <cstring>

#include "kiv/base/ascii.hpp"

namespace kiv::internal {

std::string ErrnoText(int errnum) {
  // strerrordesc_np gives the untranslated text, whatever locale the program has set.
  const char* description = strerrordesc_np(errnum);
  if (description == nullptr) {
    std::string unknown = "errno ";
    unknown += std::to_string(errnum);
    return unknown;
  }
  return ToLowerASCII(description);
}

}  // namespace kiv::internal
