// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

namespace kiv::internal {
namespace {

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// What libcurl does with a CA file and path when it verifies the peer, so that trust decisions
// stay those that the files gave when libcurl read them per connection.
StorePtr ReadStore(const std::string& ca_file, const std::string& ca_dir) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  if (!ca_file.empty() && X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) return nullptr;
  // Adds the folders as a lookup; nothing is read until a handshake asks for an authority.
  if (!ca_dir.empty() && X509_STORE_load_path(store.get(), ca_dir.c_str()) != 1) return nullptr;
  // Set once here: libcurl sets the same flags on the store of each handshake, and with them
  // already present its writes change nothing that another thread may be reading.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) !=
      1) {
    return nullptr;
  }
  // Each certificate keeps a cache of its extensions (key identifiers, constraints, purposes)
  // that verification fills at its first use. OpenSSL 3.0 fills it again in every thread that
  // found it empty, replacing the key identifiers while a thread that already saw it filled
  // compares them (ASN1_STRING_set against ASN1_STRING_cmp); a store of one connection never met
  // this, a shared one does when its first handshakes run together. Filled here, before any
  // handshake can see the store, it is only read from then on.
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      (void)X509_check_purpose(cert, -1, 0);
    }
  }
  return store;
}

}  // namespace

TrustStore::TrustStore(std::string ca_file, std::string ca_dir)
    : ca_file_(std::move(ca_file)), ca_dir_(std::move(ca_dir)) {}

TrustStore::~TrustStore() {
  X509_STORE_free(store_.load(std::memory_order_acquire));
}

X509_STORE* TrustStore::Get() const {
  if (X509_STORE* store = store_.load(std::memory_order_acquire)) return store;
  std::lock_guard lock(mu_);
  if (X509_STORE* store = store_.load(std::memory_order_relaxed)) return store;
  StorePtr read = ReadStore(ca_file_, ca_dir_);
  if (!read) {
    // libcurl reads the files itself then, and reports why they did not load.
    ERR_clear_error();
    return nullptr;
  }
  store_.store(read.get(), std::memory_order_release);
  return read.release();
}

}  // namespace kiv::internal
