// SPDX-License-Identifier: Apache-2.0
#include "new_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket.hpp"

namespace kiv::emulator {
namespace {

using net::SystemError;

// Creates files without overwriting and later deletes them only if they are still the same file.
// CreateNewFile writes to a temporary name in the same directory, then gives the file its final
// name in a step that fails if the name is taken; its PathExists call is just an early refusal.
// RemoveIfSame compares the device and inode returned from there before it unlinks.
Error Exists(const std::string& path) {
  return Error::New("refusing to overwrite " + path + ": remove it first");
}

// Gives `from` the name `to` unless `to` exists.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing name too.
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  // Both names now lead to one inode, so dropping the temporary one leaves the file under `to`.
  unlink(from.c_str());
  return 0;
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Result<FileId> CreateNewFile(const std::string& path, const std::string& contents, unsigned mode) {
  if (PathExists(path)) return Exists(path);
  std::string partial = path + ".XXXXXX";
  const int fd = mkostemp(partial.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("cannot create " + path);
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  struct stat st {};
  const bool ok = written == contents.size() && fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
                  fstat(fd, &st) == 0;
  // close comes first in the test so that the descriptor is released even when an earlier step
  // failed.
  if (close(fd) != 0 || !ok) {
    Error e = SystemError("cannot write " + path);
    unlink(partial.c_str());
    return e;
  }
  if (RenameNoReplace(partial, path) != 0) {
    // unlink may change errno, which picks the answer below.
    const int error = errno;
    unlink(partial.c_str());
    errno = error;
    return error == EEXIST ? Exists(path) : SystemError("cannot create " + path);
  }
  // Renaming or linking keeps the inode, so the numbers read through fd also identify `path`.
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool RemoveIfSame(const std::string& path, const FileId& id) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_dev) != id.device ||
      static_cast<std::uint64_t>(st.st_ino) != id.inode) {
    return false;
  }
  return unlink(path.c_str()) == 0;
}

}  // namespace kiv::emulator
