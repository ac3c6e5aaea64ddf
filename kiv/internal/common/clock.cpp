// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/common/clock.hpp"

namespace kiv::internal {

Clocks clocks;

}  // namespace kiv::internal
