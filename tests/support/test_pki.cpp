// SPDX-License-Identifier: Apache-2.0
// The tests' certificate authority and server certificates, made with the certificate generator
// that the emulator uses too, and written to files for the clients and servers that load them.
#include "test_pki.hpp"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "net/certificates.hpp"
#include "temp_dir.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::seconds kDay = 24h;

// Every host a test may reach through the proxy, plus the loopback names.
constexpr const char* kServerNames =
    "DNS:localhost,IP:127.0.0.1,IP:::1,"
    "DNS:eu.api.kivcloud.com,DNS:ca.api.kivcloud.com,DNS:api.kivcloud.us,"
    "DNS:www.kivcloud.com,DNS:ca.kivcloud.com,DNS:www.kivcloud.us,"
    "DNS:eu.api.dulmar.com,DNS:ca.api.dulmar.com,DNS:eu.api.pelkon.com,DNS:ca.api.pelkon.com,"
    // A name that looks like a loopback address and is none; reached only through the proxy.
    "DNS:127.attacker.example,"
    // Names and addresses that are this machine without being loopback hosts to the client, so
    // that it proxies them unless NO_PROXY says otherwise (libcurl resolves names under
    // .localhost to loopback itself; 0.0.0.0 and :: connect to this machine).
    "DNS:api.localhost,DNS:www.api.localhost,IP:0.0.0.0,IP:::";

template <class T>
T Check(Result<T> result) {
  if (!result) throw std::runtime_error("test PKI: " + result.error().message());
  return std::move(*result);
}

net::Credential Authority(const char* name) {
  return Check(
      net::NewAuthority({.common_name = name, .not_before = -kDay, .not_after = 365 * kDay}));
}

CertificatePair Issue(const TempDir& dir, const std::string& name, const net::Credential& ca,
                      std::chrono::seconds not_before, std::chrono::seconds not_after,
                      const char* names, net::KeyPtr key = Check(net::NewEcKey())) {
  const net::Credential server =
      Check(net::IssueServerCertificate(ca,
                                        {.common_name = "kiv test server",
                                         .not_before = not_before,
                                         .not_after = not_after,
                                         .subject_alt_names = names},
                                        std::move(key)));
  return {dir.Write(name + ".crt", server.CertificatePem()),
          dir.Write(name + ".key", server.KeyPem())};
}

}  // namespace

const TestPKI& TestPKI::Get() {
  static const TempDir dir;
  static const TestPKI pki = [] {
    TestPKI p;
    const net::Credential ca = Authority("kiv test CA");
    const net::Credential stranger = Authority("untrusted test CA");
    p.ca_file = dir.Write("ca.crt", ca.CertificatePem());
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "hashed/%08lx.0", X509_subject_name_hash(ca.cert.get()));
    dir.Write(hashed, ca.CertificatePem());
    p.ca_dir = (dir.path() / "hashed").string();
    p.server = Issue(dir, "server", ca, -kDay, 30 * kDay, kServerNames);
    p.expired = Issue(dir, "expired", ca, -30 * kDay, -kDay, kServerNames);
    p.wrong_host = Issue(dir, "wrong-host", ca, -kDay, 30 * kDay, "DNS:other.invalid");
    p.unknown_ca = Issue(dir, "unknown-ca", stranger, -kDay, 30 * kDay, kServerNames);
    p.weak_key =
        Issue(dir, "weak-key", ca, -kDay, 30 * kDay, kServerNames, Check(net::NewRsaKey(1024)));
    return p;
  }();
  return pki;
}

}  // namespace kiv::testing
