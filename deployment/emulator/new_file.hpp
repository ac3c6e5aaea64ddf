// SPDX-License-Identifier: Apache-2.0
//
// Files that the emulator makes and later removes: it never replaces a file that exists, and
// removes only the very file it made, not one that has since taken its name.
#pragma once

#include <cstdint>
#include <string>

#include "kiv/base/error.hpp"

namespace kiv::emulator {

// The identity of a file: its device and inode numbers.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Creates `path` with `contents` and `mode`. Refuses when `path` exists, with
// "refusing to overwrite PATH: remove it first". The contents go to a new file beside it first,
// which then takes the name, so that a reader never sees half of them.
Result<FileId> CreateNewFile(const std::string& path, const std::string& contents, unsigned mode);

// Whether `path` exists, as a file, a folder or a link (even a dangling one).
bool PathExists(const std::string& path);

// Removes `path` if it still is the file `id`; returns whether it did.
bool RemoveIfSame(const std::string& path, const FileId& id);

}  // namespace kiv::emulator
