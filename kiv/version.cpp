// SPDX-License-Identifier: Apache-2.0
#include "kiv/version.hpp"

namespace kiv {

// Compiled into the library, so that it tells the library's version, not the headers'.
std::string_view Version() {
  return KIV_VERSION_STRING;
}

}  // namespace kiv
