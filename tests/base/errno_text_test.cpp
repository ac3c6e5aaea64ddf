// SPDX-License-Identifier: Apache-2.0
#include "kiv/base/internal/errno_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kiv::internal {
namespace {

// Pins ErrnoText's lower-case wording for three known error codes, and its fallback for a number
// without a text: 99999 gives "errno 99999".
TEST(ErrnoText, IsLowerCaseAndNamesTheFault) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
}

}  // namespace
}  // namespace kiv::internal
