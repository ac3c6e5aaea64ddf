// SPDX-License-Identifier: Apache-2.0
// The platform's error texts as the library's error messages write them.
#pragma once

#include <string>

namespace kiv::internal {

// The platform's description of `errnum` in lower case, such as "permission denied"; "errno N"
// for a number it does not know. Does not depend on the process locale.
std::string ErrnoText(int errnum);

}  // namespace kiv::internal
