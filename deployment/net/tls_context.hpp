// SPDX-License-Identifier: Apache-2.0
// TLS server contexts for loopback servers: a certificate and key, and the protocol versions and
// security level to speak.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "kiv/base/error.hpp"

namespace kiv::net {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct ServerTlsSettings {
  // OpenSSL protocol versions (TLS1_VERSION ...); 0: OpenSSL's default.
  int min_version = 0;
  int max_version = 0;
  // OpenSSL security level; -1: OpenSSL's default. Old protocol versions and weak keys need 0.
  int security_level = -1;
};

// A server context that presents `certificate` with `key`.
Result<SslCtxPtr> NewServerContext(X509* certificate, EVP_PKEY* key,
                                   const ServerTlsSettings& settings);

// The text of OpenSSL's oldest queued error after `what` (and the queue cleared).
Error OpenSslError(const std::string& what);

}  // namespace kiv::net
