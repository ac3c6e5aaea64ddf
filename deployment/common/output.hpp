// SPDX-License-Identifier: Apache-2.0
// Writing to descriptors and naming their errors, as every command does.
#pragma once

#include <string_view>

namespace kiv::programs {

// Writes `text` to the descriptor `fd`, going on after partial writes and interruptions.
// Returns 0, or the errno of the write that failed (EIO for one that took nothing).
int WriteAll(int fd, std::string_view text);

// The untranslated text of the errno value `error`, whatever the locale.
const char* ErrorText(int error);

}  // namespace kiv::programs
