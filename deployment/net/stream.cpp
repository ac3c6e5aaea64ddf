// SPDX-License-Identifier: Apache-2.0
#include "stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>

namespace kiv::net {
namespace {

// The most that one SSL_read or SSL_write takes: their sizes are ints.
constexpr std::size_t kMaxTlsChunk = 1 << 30;

}  // namespace

bool Stream::AcceptTls(SSL_CTX* ctx) {
  ssl_.reset(SSL_new(ctx));
  const bool ok = ssl_ && SSL_set_fd(ssl_.get(), fd_) == 1 && SSL_accept(ssl_.get()) == 1;
  if (!ok) {
    ssl_.reset();
    ERR_clear_error();
  }
  return ok;
}

void Stream::ShutdownTls() {
  if (ssl_) SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

long Stream::Read(char* data, std::size_t size) {
  if (!WaitReadable()) return -1;
  const long n = ssl_ ? SSL_read(ssl_.get(), data, static_cast<int>(std::min(size, kMaxTlsChunk)))
                      : recv(fd_, data, size, 0);
  if (n > 0) acceptor_.Received(fd_, static_cast<std::size_t>(n));
  return n;
}

bool Stream::ReadSome(std::string& buffer, std::size_t limit) {
  char chunk[16384];
  const long n = Read(chunk, std::min(limit, sizeof chunk));
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool Stream::ReadByte(char& byte) {
  return Read(&byte, 1) == 1;
}

bool Stream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = ssl_ ? SSL_write(ssl_.get(), bytes.data(),
                                    static_cast<int>(std::min(bytes.size(), kMaxTlsChunk)))
                        : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kiv::net
