// kiv.get: lists the virtual private servers of the configured account at the "kiv-eu"
// endpoint. Takes no arguments; every outcome, failures included, is written to standard output
// and the exit status is always 0.
#include <csignal>
#include <cstdio>

#include "listing.hpp"

int main() {
  // A reader that leaves early must not kill the program; the write fails with EPIPE instead.
  // Nothing else relies on the signal: the transport keeps libcurl away from signals, and
  // sockets are written with MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);

  kiv::listing::Run("kiv-eu", stdout);
  std::fflush(stdout);
  return 0;
}
