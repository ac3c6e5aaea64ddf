// SPDX-License-Identifier: Apache-2.0
#include "tls_identity.hpp"

#include "net/certificates.hpp"

namespace kiv::emulator {

// Creates a fresh authority, has it sign a server certificate for a new EC key, and loads that
// certificate and key into a server context that accepts TLS 1.2 or later. Each step uses the
// previous one's result, so the first failure ends the work. The result carries the authority's
// certificate but not its key.
Result<TlsIdentity> MakeTlsIdentity(const std::vector<std::string>& dns_names) {
  auto fail = [](const Error& e) {
    return Error::New("cannot make the emulator's certificates: " + e.message());
  };
  Result<net::Credential> ca =
      net::NewAuthority({.common_name = "kiv-emulator local CA", .organization = "kiv-emulator"});
  if (!ca) return fail(ca.error());
  // With dns_names {"a.test"} the list ends in "IP:::1,DNS:a.test"; the loopback entries are there
  // even when dns_names is empty.
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& name : dns_names) names += ",DNS:" + name;
  Result<net::KeyPtr> key = net::NewEcKey();
  if (!key) return fail(key.error());
  Result<net::Credential> server = net::IssueServerCertificate(
      *ca,
      {.common_name = "kiv-emulator", .organization = "kiv-emulator", .subject_alt_names = names},
      std::move(*key));
  if (!server) return fail(server.error());
  Result<net::SslCtxPtr> context =
      net::NewServerContext(server->cert.get(), server->key.get(), {.min_version = TLS1_2_VERSION});
  if (!context) return fail(context.error());
  TlsIdentity identity{ca->CertificatePem(), std::move(*context)};
  if (identity.ca_pem.empty()) return Error::New("cannot make the emulator's certificates: PEM");
  return identity;
}

}  // namespace kiv::emulator
