// SPDX-License-Identifier: Apache-2.0
// Certificates made on the spot with OpenSSL: an authority, and server certificates it signs,
// for loopback servers that clients verify like any other.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

#include "kiv/base/error.hpp"

namespace kiv::net {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct CertificateSpec {
  std::string common_name;
  std::string organization{};  // empty: none
  // The validity, from now: a negative offset lies in the past.
  std::chrono::seconds not_before{-std::chrono::hours(1)};
  std::chrono::seconds not_after{std::chrono::hours(24 * 30)};
  // Server certificates only: "DNS:name,IP:address,...".
  std::string subject_alt_names{};
};

// A key and the certificate of its public half.
struct Credential {
  KeyPtr key;
  CertPtr cert;

  std::string CertificatePem() const;
  std::string KeyPem() const;
};

// The certificate and key of two PEM files.
Result<Credential> ReadCredential(const std::string& cert_file, const std::string& key_file);

// A P-256 key, or an RSA key of `bits` (the tests' weak key).
Result<KeyPtr> NewEcKey();
Result<KeyPtr> NewRsaKey(int bits);

// A self-signed authority that may sign server certificates only (path length 0), with a new
// P-256 key.
Result<Credential> NewAuthority(const CertificateSpec& spec);

// A server certificate for `key`, signed by `authority`.
Result<Credential> IssueServerCertificate(const Credential& authority, const CertificateSpec& spec,
                                          KeyPtr key);

}  // namespace kiv::net
