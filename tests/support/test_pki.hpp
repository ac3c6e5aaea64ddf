// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace kiv::testing {

struct CertificatePair {
  std::string cert_file;  // PEM
  std::string key_file;   // PEM
};

// A throw-away certificate authority with the certificates the tests serve, made once per test
// process in a temp folder.
struct TestPKI {
  std::string ca_file;  // the test CA's certificate (PEM)
  std::string ca_dir;   // a folder holding it under its subject hash, as OpenSSL looks it up
  // Valid now for 127.0.0.1, ::1, localhost, every provider host of the endpoint tables and
  // "127.attacker.example".
  CertificatePair server;
  CertificatePair expired;     // same names, validity ended yesterday
  CertificatePair wrong_host;  // valid now, only for "other.invalid"
  CertificatePair unknown_ca;  // the server names, signed by a CA nobody trusts
  CertificatePair weak_key;    // valid, trusted, but with a 1024-bit RSA key (80-bit security)

  static const TestPKI& Get();
};

}  // namespace kiv::testing
