// SPDX-License-Identifier: Apache-2.0
// The storage behind a kiv::TextList, which only the decoders fill: 8 bytes per text beside the
// answer, where a list of std::string_view would take 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::internal {

struct PackedTexts {
  // A text at `offset` in the answer, or in `decoded` where `size` has the kDecoded bit.
  struct Entry {
    std::uint32_t offset;
    std::uint32_t size;
  };
  static constexpr std::uint32_t kDecoded = std::uint32_t{1} << 31;

  std::size_t size() const noexcept { return entries.empty() ? views.size() : entries.size(); }
  std::string_view operator[](std::size_t i) const noexcept {
    if (entries.empty()) return views[i];
    const Entry e = entries[i];
    return {((e.size & kDecoded) != 0 ? decoded.data() : answer) + e.offset, e.size & ~kDecoded};
  }

  const char* answer = nullptr;
  std::string decoded;
  std::vector<Entry> entries;
  // Answers of 2 GiB and more, and those the JSON library decoded: a view per text, into the
  // answer or into `owned`.
  std::vector<std::string_view> views;
  std::deque<std::string> owned;
};

}  // namespace kiv::internal
