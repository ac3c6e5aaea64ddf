// SPDX-License-Identifier: Apache-2.0
// kiv.get: lists the virtual private servers of the configured account at the "kiv-eu"
// endpoint. Takes no arguments; every outcome, failures included, is written to standard output
// and the exit status is 0. Only output that cannot be written ends with status 1 and one line
// on standard error; a reader that went away early (EPIPE) is no failure.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "listing.hpp"
#include "output.hpp"
#include "standard_descriptors.hpp"

namespace {

// errno after a failed call, never 0.
int LastError() {
  return errno != 0 ? errno : EIO;
}

// Whether AddressSanitizer's leak check runs at exit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif

// Leaves without the exit-time clean-up of the libraries (OpenSSL's and libcurl's tables, the
// heap): the process ends here and holds nothing that must be written out, as standard output
// is closed by then. Under AddressSanitizer it leaves through exit, so that the leak check,
// which runs at exit, still sees the whole run.
[[noreturn]] void Leave(int status) {
  if (kLeakChecked) std::exit(status);
  _exit(status);
}

}  // namespace

int main() {
  if (!kiv::programs::OccupyClosedStandardDescriptors()) {
    // Nothing else is open yet, so this reaches the caller's standard error or nowhere.
    std::fprintf(stderr, "kiv.get: cannot open /dev/null: %s\n",
                 kiv::programs::ErrorText(LastError()));
    Leave(1);
  }
  // A reader that leaves early must not kill the program; the write fails with EPIPE instead.
  // Nothing else relies on the signal: the transport keeps libcurl away from signals, and
  // sockets are written with MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);

  // The listing goes straight to the descriptor, in writes of whole lines; standard output's
  // stream is never used.
  // The client is kept to the end: its connection and TLS state need no tearing down either.
  std::unique_ptr<kiv::Client> client;
  int failure = kiv::listing::Run(
      "kiv-eu", [](std::string_view text) { return kiv::listing::WriteAll(STDOUT_FILENO, text); },
      &client);
  // Some file systems report write errors only at close.
  errno = 0;
  if (close(STDOUT_FILENO) != 0 && failure == 0) failure = LastError();
  if (failure == 0 || failure == EPIPE) Leave(0);
  std::fprintf(stderr, "kiv.get: cannot write the listing: %s\n",
               kiv::programs::ErrorText(failure));
  Leave(1);
}
