// SPDX-License-Identifier: Apache-2.0
// The certificate authorities that one client's connections trust, read once and shared by all of
// them.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kiv/http.hpp"

namespace kiv::internal {

// A parsed bundle costs a connection that loads it itself tens of milliseconds of CPU, most of it
// contended locks inside OpenSSL's decoder when connections start together, and keeps a copy per
// connection (0.9 MiB for a bundle of 145 authorities). This store is read once, when the client's
// first request sets up its transfer, and every handshake of the client, its HTTPS proxy's
// included, verifies against it. Each bundle certificate's extension cache is filled while the
// store is read, and each folder certificate's under a lock of the store's own before the store
// holds it, so that verification only reads what the store holds and one store serves any
// number of threads at once.
//
// It is read exactly as libcurl reads CURLOPT_CAINFO and CURLOPT_CAPATH: the bundle parsed
// whole, the folders (separated by ':') searched by subject hash when a handshake needs an
// authority not yet known, authorities found there kept; trusted authorities first when a chain
// is built, and an intermediate authority in the store trusted like a root. Nothing else is
// added: no system default.
class TrustStore {
 public:
  // Empty: no bundle, no folder.
  TrustStore(std::string ca_file, std::string ca_dir);
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore();

  // The store, read at the first call; null while it cannot be read (the bundle is missing,
  // unreadable or holds no certificate), and each later call then tries again. Once read, it is
  // the same store for the object's lifetime: the bundle is not read again, nor a folder's file
  // for an authority already found. Thread-safe; a caller that comes while another reads waits
  // for that reading. The store stays the object's: a user that keeps it takes a reference of its
  // own (X509_STORE_up_ref).
  X509_STORE* Get() const;

  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_dir() const { return ca_dir_; }

 private:
  const std::string ca_file_;
  const std::string ca_dir_;
  mutable std::mutex mu_;  // held while reading
  mutable std::atomic<X509_STORE*> store_{nullptr};
};

// The trust of `http` when it is a built-in client (NewHttpClient); null otherwise.
std::shared_ptr<const TrustStore> TrustOf(const HttpClient& http);

// NewHttpClient, whose connections verify against `trust` (TrustOf another built-in client) when
// it reads the bundle and folders that `options` and the environment name now, so that a client
// and its token requests' client read them once; otherwise against a store of its own.
std::shared_ptr<HttpClient> NewHttpClientSharingTrust(HttpClientOptions options,
                                                      std::shared_ptr<const TrustStore> trust);

}  // namespace kiv::internal
