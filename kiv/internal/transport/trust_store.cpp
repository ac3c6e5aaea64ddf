// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/transport/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <utility>

namespace kiv::internal {
namespace {

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// Each certificate keeps a cache of its extensions (key identifiers, constraints, purposes) that
// verification fills at its first use. OpenSSL 3.0 fills it again in every thread that found it
// empty, replacing the key identifiers while a thread that already saw it filled compares them
// (ASN1_STRING_set against ASN1_STRING_cmp); a store of one connection never met this, a shared
// one does when its first handshakes run together. Filled before the shared store holds the
// certificate, the cache is only read from then on.
void FillExtensionCache(X509* cert) {
  (void)X509_check_purpose(cert, -1, 0);
}

// The folders' authorities, found by subject hash as OpenSSL's own folder lookup finds them, but
// into a store of their own, under a lock, and with their extension cache filled before the
// shared store gets them: a handshake never sees a folder certificate half prepared.
// The shared store owns it (its ex_data), since connections may keep the store beyond the
// TrustStore.
class FolderLookup {
 public:
  static bool Attach(X509_STORE* shared, const std::string& ca_dir) {
    const int index = OwnerIndex();
    auto folder = std::unique_ptr<FolderLookup>(new FolderLookup());
    if (index < 0 || Method() == nullptr || !folder->found_ ||
        X509_STORE_load_path(folder->found_.get(), ca_dir.c_str()) != 1 ||
        X509_STORE_set_ex_data(shared, index, folder.get()) != 1) {
      return false;
    }
    FolderLookup* owned = folder.release();
    X509_LOOKUP* lookup = X509_STORE_add_lookup(shared, Method());
    return lookup != nullptr && X509_LOOKUP_set_method_data(lookup, owned) == 1;
  }

 private:
  FolderLookup() : found_(X509_STORE_new()) {}

  static int OwnerIndex() {
    static const int index = X509_STORE_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
          delete static_cast<FolderLookup*>(data);
        });
    return index;
  }

  static X509_LOOKUP_METHOD* Method() {
    // One method for the process: the lookups it makes live as long as their stores.
    static X509_LOOKUP_METHOD* const method = [] {
      X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("kiv folder lookup");
      if (made != nullptr) X509_LOOKUP_meth_set_get_by_subject(made, &BySubject);
      return made;
    }();
    return method;
  }

  // OpenSSL's contract for a lookup: `result` points to the object without a reference of its
  // own (the store holds it), and the caller takes one.
  static int BySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                       X509_OBJECT* result) {
    if (type != X509_LU_X509) return 0;  // certificates only: libcurl asks for no CRL
    auto* self = static_cast<FolderLookup*>(X509_LOOKUP_get_method_data(lookup));
    if (self == nullptr) return 0;
    X509* cert = self->Find(name);
    if (cert == nullptr) return 0;
    // The shared store keeps it, so later handshakes find it there without a lookup.
    X509_STORE* shared = X509_LOOKUP_get_store(lookup);
    if (shared == nullptr || X509_STORE_add_cert(shared, cert) != 1) ERR_clear_error();
    // Held by the folder's own store, which outlives every handshake of the shared one.
    if (X509_OBJECT_set1_X509(result, cert) != 1) return 0;
    X509_free(cert);
    return 1;
  }

  X509* Find(const X509_NAME* name) {
    std::lock_guard lock(mu_);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509* cert = nullptr;
    if (context != nullptr && X509_STORE_CTX_init(context, found_.get(), nullptr, nullptr) == 1) {
      if (X509_OBJECT* object = X509_STORE_CTX_get_obj_by_subject(context, X509_LU_X509,
                                                                  const_cast<X509_NAME*>(name))) {
        cert = X509_OBJECT_get0_X509(object);
        if (cert != nullptr) FillExtensionCache(cert);
        X509_OBJECT_free(object);  // the folder's store keeps its own reference
      }
    }
    X509_STORE_CTX_free(context);
    ERR_clear_error();  // an unreadable file in the folder is no failure of the handshake
    return cert;
  }

  std::mutex mu_;
  StorePtr found_;
};

// What libcurl does with a CA file and path when it verifies the peer, so that trust decisions
// stay those that the files gave when libcurl read them per connection.
StorePtr ReadStore(const std::string& ca_file, const std::string& ca_dir) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  if (!ca_file.empty() && X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) return nullptr;
  // Adds the folders as a lookup; nothing is read until a handshake asks for an authority.
  if (!ca_dir.empty() && !FolderLookup::Attach(store.get(), ca_dir)) return nullptr;
  // Set once here: libcurl sets the same flags on the store of each handshake, and with them
  // already present its writes change nothing that another thread may be reading.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) !=
      1) {
    return nullptr;
  }
  // The bundle's, before any handshake can see the store.
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      FillExtensionCache(cert);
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
