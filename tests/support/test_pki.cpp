// Makes the tests' certificate authority and server certificates with OpenSSL.
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "temp_dir.hpp"

namespace kiv::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24 * 3600;

// Every host a test may reach through the proxy, plus the loopback names.
constexpr const char* kServerNames =
    "DNS:localhost,IP:127.0.0.1,IP:::1,"
    "DNS:eu.api.kivcloud.com,DNS:ca.api.kivcloud.com,DNS:api.kivcloud.us,"
    "DNS:www.kivcloud.com,DNS:ca.kivcloud.com,DNS:www.kivcloud.us,"
    "DNS:eu.api.dulmar.com,DNS:ca.api.dulmar.com,DNS:eu.api.pelkon.com,DNS:ca.api.pelkon.com,"
    // A name that looks like a loopback address and is none; reached only through the proxy.
    "DNS:127.attacker.example";

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  return key;
}

KeyPtr NewWeakKey() {
  KeyPtr key(EVP_RSA_gen(1024), &EVP_PKEY_free);
  Check(key != nullptr, "RSA key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr NewCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                       long not_before, long not_after, const char* names, bool is_ca) {
  static long serial = 1;
  CertPtr cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, names);
  }
  Check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string WritePem(const TempDir& dir, const std::string& name, X509* cert, EVP_PKEY* key) {
  const std::string path = (dir.path() / name).string();
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "w"), &fclose);
  Check(file != nullptr, "open");
  if (cert) Check(PEM_write_X509(file.get(), cert) == 1, "write certificate");
  if (key) {
    Check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
  }
  return path;
}

struct Authority {
  KeyPtr key = NewKey();
  CertPtr cert;
  explicit Authority(const char* name)
      : cert(NewCertificate(key.get(), name, nullptr, key.get(), -kDay, 365 * kDay, nullptr,
                            true)) {}
};

CertificatePair Issue(const TempDir& dir, const std::string& name, const Authority& ca,
                      long not_before, long not_after, const char* names, KeyPtr key = NewKey()) {
  CertPtr cert = NewCertificate(key.get(), "kiv test server", ca.cert.get(), ca.key.get(),
                                not_before, not_after, names, false);
  return {WritePem(dir, name + ".crt", cert.get(), nullptr),
          WritePem(dir, name + ".key", nullptr, key.get())};
}

}  // namespace

const TestPKI& TestPKI::Get() {
  static const TempDir dir;
  static const TestPKI pki = [] {
    TestPKI p;
    const Authority ca("kiv test CA");
    const Authority stranger("untrusted test CA");
    p.ca_file = WritePem(dir, "ca.crt", ca.cert.get(), nullptr);
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, "hashed/%08lx.0", X509_subject_name_hash(ca.cert.get()));
    std::filesystem::create_directories(dir.path() / "hashed");
    WritePem(dir, hashed, ca.cert.get(), nullptr);
    p.ca_dir = (dir.path() / "hashed").string();
    p.server = Issue(dir, "server", ca, -kDay, 30 * kDay, kServerNames);
    p.expired = Issue(dir, "expired", ca, -30 * kDay, -kDay, kServerNames);
    p.wrong_host = Issue(dir, "wrong-host", ca, -kDay, 30 * kDay, "DNS:other.invalid");
    p.unknown_ca = Issue(dir, "unknown-ca", stranger, -kDay, 30 * kDay, kServerNames);
    p.weak_key = Issue(dir, "weak-key", ca, -kDay, 30 * kDay, kServerNames, NewWeakKey());
    return p;
  }();
  return pki;
}

}  // namespace kiv::testing
