// SPDX-License-Identifier: Apache-2.0
// The bare libcurl peer of the whole-process comparisons (burst_client, many_calls): easy
// handles with TLS 1.2 at least, peer and host verified, and one certificate store for all
// their connections, read once from SSL_CERT_FILE and SSL_CERT_DIR and handed to each
// connection through CURLOPT_SSL_CTX_FUNCTION, with no CAINFO or CAPATH, so that libcurl itself
// reads no trust at all.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace kiv::bench {

// Read at the first connection's set-up, inside the measured run as the library's store is.
class OneStore {
 public:
  OneStore() = default;
  OneStore(const OneStore&) = delete;
  OneStore& operator=(const OneStore&) = delete;
  ~OneStore() { X509_STORE_free(store_); }

  X509_STORE* Get() {
    std::call_once(once_, [this] {
      store_ = X509_STORE_new();
      if (const char* file = Env("SSL_CERT_FILE")) X509_STORE_load_file(store_, file);
      if (const char* dir = Env("SSL_CERT_DIR")) X509_STORE_load_path(store_, dir);
      X509_STORE_set_flags(store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    });
    return store_;
  }

 private:
  static const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  }

  std::once_flag once_;
  X509_STORE* store_ = nullptr;
};

// The peer's whole TLS set-up of a connection: TLS 1.2 at least, and the one store (set1: each
// connection's context takes a reference of its own).
inline CURLcode UseOneStore(CURL*, void* ssl_ctx, void* one_store) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set1_cert_store(ctx, static_cast<OneStore*>(one_store)->Get());
  return CURLE_OK;
}

inline std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Sets `easy` up as the peer's GET of `url`, its answer discarded.
inline void SetUpPeer(CURL* easy, const std::string& url, OneStore& store) {
  const char* none = nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_CAINFO, none);
  curl_easy_setopt(easy, CURLOPT_CAPATH, none);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &UseOneStore);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&store));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DiscardBody);
}

}  // namespace kiv::bench
