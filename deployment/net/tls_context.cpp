// SPDX-License-Identifier: Apache-2.0
#include "tls_context.hpp"

#include <openssl/err.h>

namespace kiv::net {

// Builds server-side TLS contexts and turns OpenSSL failures into Errors. The settings go in
// before the certificate and key, and a failed step returns through OpenSslError while the smart
// pointer frees the unfinished context.
Error OpenSslError(const std::string& what) {
  std::string text = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

Result<SslCtxPtr> NewServerContext(X509* certificate, EVP_PKEY* key,
                                   const ServerTlsSettings& settings) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return OpenSslError("SSL_CTX_new");
  // Before the certificate: a weak key is refused at the default level.
  if (settings.security_level >= 0) SSL_CTX_set_security_level(ctx.get(), settings.security_level);
  if ((settings.min_version != 0 &&
       SSL_CTX_set_min_proto_version(ctx.get(), settings.min_version) != 1) ||
      (settings.max_version != 0 &&
       SSL_CTX_set_max_proto_version(ctx.get(), settings.max_version) != 1)) {
    return OpenSslError("cannot set the TLS protocol versions");
  }
  // The context takes its own references, so the caller still owns both arguments. The last check
  // refuses a key that does not match the certificate.
  if (SSL_CTX_use_certificate(ctx.get(), certificate) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return OpenSslError("cannot use the server's certificate");
  }
  // Lets a blocking SSL_read carry on past records without application data, where Stream would
  // otherwise take the non-positive result for the end.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  return ctx;
}

}  // namespace kiv::net
