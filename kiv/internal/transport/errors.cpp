// SPDX-License-Identifier: Apache-2.0
// The error values of the built-in HTTP client, which a caller finds among an error's causes.
// Their texts are the transport's own: a retry decision reads the value, never the text.
#include "kiv/http.hpp"

namespace kiv {

const Error& ErrTimeout() {
  static const Error error = Error::New("client timeout exceeded");
  return error;
}

const Error& ErrConnect() {
  static const Error error = Error::New("cannot connect to the server");
  return error;
}

const Error& ErrNoResponse() {
  static const Error error = Error::New("connection closed before any answer");
  return error;
}

}  // namespace kiv
