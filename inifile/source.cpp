// SPDX-License-Identifier: Apache-2.0
#include "inifile/source.hpp"

#include <algorithm>

namespace kiv::inifile {

// Copies what fits and drops it from the view, so an exhausted view returns 0, meaning the end.
Result<std::size_t> MemorySource::read(std::span<char> buffer) {
  const std::size_t count = std::min(buffer.size(), left_.size());
  left_.copy(buffer.data(), count);
  left_.remove_prefix(count);
  return count;
}

}  // namespace kiv::inifile
