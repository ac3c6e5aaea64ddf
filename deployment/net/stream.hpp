// SPDX-License-Identifier: Apache-2.0
// One side of a connection that an Acceptor serves: its plain socket, or TLS over it once the
// handshake is done. Reads wait through the acceptor, so that they end when it stops, and tell
// it what has arrived.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "acceptor.hpp"

namespace kiv::net {

class Stream {
 public:
  Stream(int fd, Acceptor& acceptor) : fd_(fd), acceptor_(acceptor) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The server side of a TLS handshake; false when the peer refused it or spoke no TLS.
  bool AcceptTls(SSL_CTX* ctx);
  // Sends TLS's close_notify, if TLS is spoken.
  void ShutdownTls();

  int fd() const { return fd_; }
  // Bytes already decrypted and waiting, which poll() cannot see.
  bool Pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }
  // Waits until bytes can be read; false at the stop, after the idle time or on failure.
  bool WaitReadable() const { return Pending() || acceptor_.WaitReadable(fd_); }

  // Reads what comes next (up to `limit` bytes) onto `buffer`; false at the end of the
  // connection or when WaitReadable fails.
  bool ReadSome(std::string& buffer, std::size_t limit = 16384);
  // Reads one byte, so that nothing behind what a caller wants is consumed.
  bool ReadByte(char& byte);
  // Writes all of `bytes`; false when the connection failed.
  bool Write(std::string_view bytes);

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  long Read(char* data, std::size_t size);
  // Tells the acceptor of the bytes that the handshake reads from the socket.
  static long CountHandshake(BIO* bio, int oper, const char* data, std::size_t length, int argi,
                             long argl, int ret, std::size_t* processed);

  int fd_;
  Acceptor& acceptor_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace kiv::net
