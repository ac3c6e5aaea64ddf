// kiv.get: lists the virtual private servers of the configured account at the "kiv-eu"
// endpoint. Takes no arguments; every outcome, failures included, is written to standard output
// and the exit status is always 0.
#include <cstdio>

#include "listing.hpp"

int main() {
  kiv::listing::Run("kiv-eu", stdout);
  std::fflush(stdout);
  return 0;
}
