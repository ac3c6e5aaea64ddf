// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/tls_policy.hpp"

#include <openssl/ssl.h>

namespace kiv::internal {

CURLcode RaiseTlsFloor(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_get_security_level(ctx) < kMinSecurityLevel) {
    SSL_CTX_set_security_level(ctx, kMinSecurityLevel);
  }
  // 0 means "the lowest the library knows".
  const long min_version = SSL_CTX_get_min_proto_version(ctx);
  if ((min_version == 0 || min_version < TLS1_2_VERSION) &&
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  return CURLE_OK;
}

CURLcode ApplyTlsPolicy(CURL* easy, void* ssl_ctx, void* store) {
  if (const CURLcode rc = RaiseTlsFloor(easy, ssl_ctx, nullptr); rc != CURLE_OK) return rc;
  // The context takes a reference of its own, released when the connection ends.
  if (store != nullptr) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  }
  return CURLE_OK;
}

}  // namespace kiv::internal
