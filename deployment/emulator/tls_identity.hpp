// SPDX-License-Identifier: Apache-2.0
// The emulator's TLS identity: a certificate authority made at start, whose certificate is
// written to a file for clients to trust, and a server certificate it signs for the provider's
// host names and loopback. Both private keys stay in memory and die with the process.
#pragma once

#include <string>
#include <vector>

#include "kiv/base/error.hpp"
#include "net/tls_context.hpp"

namespace kiv::emulator {

struct TlsIdentity {
  std::string ca_pem;     // the authority's certificate
  net::SslCtxPtr server;  // a TLS server context holding the server certificate and key
};

// Makes a new authority and a server certificate valid for `dns_names`, localhost, 127.0.0.1 and
// ::1, from an hour ago for 30 days.
Result<TlsIdentity> MakeTlsIdentity(const std::vector<std::string>& dns_names);

}  // namespace kiv::emulator
