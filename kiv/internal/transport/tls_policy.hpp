// SPDX-License-Identifier: Apache-2.0
// The TLS floor and the trust of every connection the transport makes, to an API server or to a
// proxy.
#pragma once

#include <curl/curl.h>

namespace kiv::internal {

// OpenSSL's security level 2 (112-bit security: RSA and DH keys of at least 2048 bits, no SHA-1
// signatures, no RC4) is what Debian ships by default and what NIST has asked for since 2014.
// Upstream OpenSSL's built-in default is only 1, which still accepts 1024-bit RSA keys, and a
// system configuration (OPENSSL_CONF, "CipherString = ...@SECLEVEL=0") may lower it to 0.
inline constexpr int kMinSecurityLevel = 2;

// A CURLOPT_SSL_CTX_FUNCTION: raises the context's security level to at least
// kMinSecurityLevel and its lowest protocol version to at least TLS 1.2, whatever the system
// configuration set; never lowers either. libcurl calls it for the context of an HTTPS proxy as
// well as for the API server's.
CURLcode RaiseTlsFloor(CURL* easy, void* ssl_ctx, void* unused);

// A CURLOPT_SSL_CTX_FUNCTION: RaiseTlsFloor, then, when `store` (an X509_STORE) is given, makes it
// the context's certificate store in place of the empty one libcurl made. libcurl 7.88 calls it
// before it loads CURLOPT_CAINFO and CURLOPT_CAPATH into whatever store the context then has, so
// those must be unset (null) on a handle that passes a store, or each handshake would add the
// files to the shared store again.
CURLcode ApplyTlsPolicy(CURL* easy, void* ssl_ctx, void* store);

}  // namespace kiv::internal
