// SPDX-License-Identifier: Apache-2.0
// What the configuration loader reads from: bytes handed out front to back, from an open file or
// from memory, so that the same parser serves files, tests and fuzzing.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "kiv/base/error.hpp"

namespace kiv::inifile {

// A source of bytes, read once, front to back, in pieces (see parseConfig). Used by one thread at
// a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Copies the next bytes into the front of `buffer`, at most its size, and returns how many; 0
  // once the input has ended. A failure is the error that ends the load, its text shown as it
  // stands (after "BOM: " when the first read fails), such as "read /etc/kiv.conf: is a
  // directory". The source is not read again after a failure or after its end.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Bytes in memory, not copied: they must outlive the source. Never fails, and has no size limit
// (the bytes are already in memory).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) noexcept : left_(bytes) {}

  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::string_view left_;  // the bytes not read yet
};

}  // namespace kiv::inifile
