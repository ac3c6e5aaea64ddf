// SPDX-License-Identifier: Apache-2.0
// kiv-emulator as a library: a local stand-in for the Kiv cloud provider that the kiv client and
// kiv.get can reach without an account. It listens on 127.0.0.1 only:
//   - an HTTPS listener answering for every provider host (API and OAuth 2.0 token hosts) with a
//     certificate signed by an authority made at start, whose certificate is written to a file;
//   - an HTTP proxy for CONNECT, which serves the tunnels to the provider's host names itself, so
//     that HTTPS_PROXY leads them here, and relays those to any other host there, so that other
//     programs of the same shell still reach it. It asks for a user name and password made at
//     start (in proxy_url()), so that other local users can neither use the relay nor take the
//     emulator's connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_message.hpp"
#include "kiv/base/error.hpp"
#include "new_file.hpp"
#include "provider.hpp"

namespace kiv::emulator {

// One request and its answer, as the emulator saw them.
struct Exchange {
  int connection = 0;     // the TLS connection (1, 2, ... in order of acceptance)
  std::string authority;  // the CONNECT authority of its tunnel; empty for a direct connection
  Request request;        // exactly as received, credentials included
  int status = 0;
  std::string query_id;  // the "X-Kiv-QueryID" of the answer
};

struct Options {
  ProviderSettings provider;  // credentials left empty are made up at random
  // Where the authority's certificate goes. Empty: a private temporary folder, removed on Stop.
  std::string ca_file;
  // Certificates that trust_file() holds before the authority's, such as the system's bundle, so
  // that a shell whose SSL_CERT_FILE names it still reaches every other host. Empty: no trust
  // file; SSL_CERT_FILE names the authority's certificate alone.
  std::string trusted_before;
  std::uint16_t tls_port = 0;    // 0: any free port
  std::uint16_t proxy_port = 0;  // 0: any free port
  // Whether every exchange is kept for exchanges(), and every tunnel for tunnels(); a
  // long-running program turns it off.
  bool keep_journal = true;
  // Called after each answer, on the connection's thread. Requests carry credentials.
  std::function<void(const Exchange&)> observer;
  // The proxy's user name and password; either left empty is made up at random.
  std::string proxy_user;
  std::string proxy_password;
  // Connections served at once, over both listeners. When all are taken, a new one ends the
  // connection that has made the least progress towards a complete request (see
  // net::Acceptor); when none may be ended, the new one is closed at once.
  int max_connections = 256;
  // A request, head and body, must arrive within this time plus one second for every KiB of it
  // that has arrived, counted from the connection's acceptance (its CONNECT and TLS handshake
  // included) or from its first byte on a kept-alive connection.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // A kept-alive connection silent between requests, or a relayed tunnel whose two sides are
  // both silent, is ended after this time.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
};

// Which credentials Environment() hands out.
enum class AuthMethod { kSigned, kOAuth2, kAccessToken };

class Emulator {
 public:
  // Makes the certificates, writes the authority's certificate and starts listening.
  static Result<std::unique_ptr<Emulator>> Start(Options options);
  // Stops, as Stop() does.
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Stops listening, ends every connection and waits for their threads. Idempotent; not to be
  // called from an observer.
  void Stop();

  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t proxy_port() const { return proxy_port_; }
  // "http://USER:PASSWORD@127.0.0.1:PORT": the value for HTTPS_PROXY.
  std::string proxy_url() const;
  // "http://127.0.0.1:PORT": the proxy without its credentials, for texts.
  std::string proxy_address() const;
  const std::string& proxy_user() const { return options_.proxy_user; }
  const std::string& proxy_password() const { return options_.proxy_password; }
  // "https://127.0.0.1:PORT/1.0": a base URL that reaches the API without the proxy.
  std::string base_url() const;
  const std::string& ca_file() const { return ca_file_; }
  // The certificates of Options::trusted_before followed by the authority's, beside ca_file()
  // and removed on Stop; empty without trusted_before.
  const std::string& trust_file() const { return trust_file_; }
  const Credentials& credentials() const { return provider_.settings().credentials; }

  // The variables a shell needs to run kiv.get against the emulator with `method`.
  std::vector<std::pair<std::string, std::string>> Environment(AuthMethod method) const;

  std::vector<Exchange> exchanges() const;
  // The exchanges whose request target is `target`.
  std::vector<Exchange> exchanges(std::string_view target) const;
  // The authorities asked for with CONNECT and the proxy's credentials, in order: served here
  // or relayed. Kept only with Options::keep_journal.
  std::vector<std::string> tunnels() const;
  // TLS connections accepted, tunnelled or direct.
  int tls_connections() const { return tls_connections_.load(); }
  std::vector<std::string> IssuedTokens() const { return provider_.IssuedTokens(); }

 private:
  struct Impl;
  explicit Emulator(Options options);

  Options options_;
  Provider provider_;
  std::string ca_file_;
  FileId ca_file_id_;  // removed on Stop only while it still is the file written
  std::string trust_file_;
  FileId trust_file_id_;
  std::string temp_dir_;  // made by Start when no ca_file was given
  std::uint16_t tls_port_ = 0;
  std::uint16_t proxy_port_ = 0;
  std::atomic<int> tls_connections_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::emulator
