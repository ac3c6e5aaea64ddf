// SPDX-License-Identifier: Apache-2.0
// One request from a process of its own, for tests that need one: OpenSSL reads OPENSSL_CONF
// once per process, and peak memory is measured per process. Driven by its environment:
//
//   PROBE_MODE=get PROBE_URL=... [PROBE_MAX_BODY_BYTES=N]
//       one GET with the built-in client, the body read whole with ReadAll
//   PROBE_MODE=handshake PROBE_PORT=N
//       a TLS handshake with 127.0.0.1 using OpenSSL's defaults and configuration alone,
//       trusting SSL_CERT_FILE
//
// Prints "ok STATUS BYTES", "ok TLS-VERSION" or "error MESSAGE", then "peak_rss_kib N".
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kiv/http.hpp"
#include "net/socket.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_PROBE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_PROBE_SANITIZED 1
#endif
#endif

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Get() {
  kiv::HttpClientOptions options;
  if (const std::string limit = Env("PROBE_MAX_BODY_BYTES"); !limit.empty()) {
    options.max_body_bytes = std::stoull(limit);
  }
  auto client = kiv::NewHttpClient(options);
  kiv::Result<kiv::HttpRequest> request = kiv::NewHttpRequest("GET", Env("PROBE_URL"));
  if (!request) return "error " + request.error().message();
  request->timeout = std::chrono::seconds(30);
  kiv::Result<kiv::HttpResponse> response = client->Send(std::move(*request));
  if (!response) return "error " + response.error().message();
  kiv::Result<std::string> body = response->body->ReadAll();
  if (!body) return "error " + body.error().message();
  return "ok " + std::to_string(response->status_code) + " " + std::to_string(body->size());
}

std::string Handshake() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx ||
      SSL_CTX_load_verify_locations(ctx.get(), Env("SSL_CERT_FILE").c_str(), nullptr) != 1) {
    return "error cannot load SSL_CERT_FILE";
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  kiv::Result<kiv::net::UniqueFd> fd =
      kiv::net::Connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(Env("PROBE_PORT"))));
  if (!fd) return "error connect";
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  SSL_set_fd(ssl.get(), fd->get());
  const bool ok = SSL_connect(ssl.get()) == 1;
  const std::string version = SSL_get_version(ssl.get());
  if (ok) SSL_shutdown(ssl.get());
  return ok ? "ok " + version : "error handshake failed";
}

}  // namespace

int main() {
#ifndef KIV_PROBE_SANITIZED
  // A regression that buffers a decompression bomb fails here quickly instead of exhausting the
  // machine.
  const rlimit limit{2048ul << 20, 2048ul << 20};
  setrlimit(RLIMIT_AS, &limit);
#endif
  const std::string mode = Env("PROBE_MODE");
  const std::string outcome = mode == "get"         ? Get()
                              : mode == "handshake" ? Handshake()
                                                    : "error unknown PROBE_MODE";
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s\npeak_rss_kib %ld\n", outcome.c_str(), usage.ru_maxrss);
  return 0;
}
