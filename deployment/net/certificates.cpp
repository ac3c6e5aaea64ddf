// SPDX-License-Identifier: Apache-2.0
#include "certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "tls_context.hpp"

namespace kiv::net {
namespace {

// Makes keys and X.509 certificates with OpenSSL and converts them to and from PEM. NewAuthority
// and IssueServerCertificate both go through Sign, which fills in the fields, adds the extensions
// and signs last; a null issuer selects the self-signed form. A server certificate therefore needs
// an authority's credential first. Failures come back as errors from OpenSslError, except that the
// PEM writers return an empty string.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A random positive 127-bit serial number, so that no two certificates share one.
bool SetRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), &BN_free);
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  // Writes into the certificate's own serial object, so there is no new integer to free.
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value is skipped and counts as success, so a subject may lack that part.
  return value.empty() ||
         X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0) == 1;
}

// Signs a certificate for `key`: self-signed when `issuer` is null (an authority).
Result<CertPtr> Sign(EVP_PKEY* key, const CertificateSpec& spec, const Credential* issuer) {
  CertPtr cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require. Both times are offsets
  // in seconds from now, so a not_before of -3600 starts validity an hour ago.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before.count()) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after.count()) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return OpenSslError("certificate fields");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!AddNameEntry(name, "O", spec.organization) || !AddNameEntry(name, "CN", spec.common_name)) {
    return OpenSslError("certificate subject");
  }
  X509* signer = issuer ? issuer->cert.get() : cert.get();
  // For an authority, signer is this same certificate, so its subject must be complete before it
  // is copied as the issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // "hash" is computed from the public key, so the key must already be set.
  bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    // pathlen:0 lets the authority sign end certificates but no further authorities below it.
    ok =
        ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Taken from the issuer's subject key identifier, which every authority made here carries.
    ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name, spec.subject_alt_names);
  }
  if (!ok) return OpenSslError("certificate extensions");
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : key;
  // The signature covers all the fields above, so nothing may change after it. X509_sign returns
  // the signature's size, hence the comparison with zero.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) return OpenSslError("signing");
  return cert;
}

template <class Write>
std::string Pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || !write(bio.get())) return {};
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string Credential::CertificatePem() const {
  return Pem([this](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; });
}

std::string Credential::KeyPem() const {
  return Pem([this](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

Result<Credential> ReadCredential(const std::string& cert_file, const std::string& key_file) {
  using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;
  FilePtr certs(fopen(cert_file.c_str(), "re"), &fclose);
  FilePtr keys(fopen(key_file.c_str(), "re"), &fclose);
  Credential credential{
      KeyPtr(keys ? PEM_read_PrivateKey(keys.get(), nullptr, nullptr, nullptr) : nullptr),
      CertPtr(certs ? PEM_read_X509(certs.get(), nullptr, nullptr, nullptr) : nullptr)};
  if (!credential.cert || !credential.key) {
    return OpenSslError("cannot read " + cert_file + " and " + key_file);
  }
  return credential;
}

Result<KeyPtr> NewEcKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("key generation");
  return key;
}

Result<KeyPtr> NewRsaKey(int bits) {
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return OpenSslError("RSA key generation");
  return key;
}

Result<Credential> NewAuthority(const CertificateSpec& spec) {
  Result<KeyPtr> key = NewEcKey();
  if (!key) return key.error();
  Result<CertPtr> cert = Sign(key->get(), spec, nullptr);
  if (!cert) return cert.error();
  return Credential{std::move(*key), std::move(*cert)};
}

Result<Credential> IssueServerCertificate(const Credential& authority, const CertificateSpec& spec,
                                          KeyPtr key) {
  // Sign only borrows the key and puts its public half in the certificate. Ownership passes to the
  // result on success; on failure the key goes away with the parameter.
  Result<CertPtr> cert = Sign(key.get(), spec, &authority);
  if (!cert) return cert.error();
  return Credential{std::move(key), std::move(*cert)};
}

}  // namespace kiv::net
