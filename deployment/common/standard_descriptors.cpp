// SPDX-License-Identifier: Apache-2.0
#include "standard_descriptors.hpp"

#include <fcntl.h>

#include <cerrno>

namespace kiv::programs {

bool OccupyClosedStandardDescriptors() {
  constexpr int kModes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, as every one below it is open by now.
    if (open("/dev/null", kModes[fd]) != fd) return false;
  }
  return true;
}

}  // namespace kiv::programs
