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

long Stream::CountHandshake(BIO* bio, int oper, const char*, std::size_t, int, long, int ret,
                            std::size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr && *processed > 0) {
    const auto* stream = reinterpret_cast<const Stream*>(BIO_get_callback_arg(bio));
    stream->acceptor_.HandshakeReceived(stream->fd_);
  }
  return ret;
}

bool Stream::AcceptTls(SSL_CTX* ctx) {
  ssl_.reset(SSL_new(ctx));
  bool ok = ssl_ && SSL_set_fd(ssl_.get(), fd_) == 1;
  // A client that waits halfway through its handshake has sent its hello: once that has been
  // read from the socket, it must not look as silent as a flood's connections.
  BIO* const socket = ok ? SSL_get_rbio(ssl_.get()) : nullptr;
  if (socket != nullptr) {
    BIO_set_callback_arg(socket, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(socket, &Stream::CountHandshake);
  }
  ok = ok && SSL_accept(ssl_.get()) == 1;
  if (socket != nullptr && ok) BIO_set_callback_ex(socket, nullptr);
  if (!ok) {
    ssl_.reset();
    ERR_clear_error();
  }
  return ok;
}

void Stream::ShutdownTls() {
  if (ssl_) SSL_shutdown(ssl_.get());
  // The error queue belongs to the thread, so leftovers would show up in a later, unrelated
  // OpenSslError.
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
  // One read only, so fewer bytes than asked for may come: a limit of 100 appends between 1 and
  // 100.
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
    // A plain send may take only part: if 4 of 10 bytes go, the loop sends the other 6.
    // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE.
    const long n = ssl_ ? SSL_write(ssl_.get(), bytes.data(),
                                    static_cast<int>(std::min(bytes.size(), kMaxTlsChunk)))
                        : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kiv::net
