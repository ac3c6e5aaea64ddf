// SPDX-License-Identifier: Apache-2.0
// The tests' entry: every test starts from the same environment, trusting the test CA and never
// reaching a proxy, the developer's configuration files or their KIV_ variables.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>

#include "kiv/configuration.hpp"
#include "test_pki.hpp"

extern char** environ;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The test servers write to clients that may have hung up on purpose.
  signal(SIGPIPE, SIG_IGN);
  setenv("SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file.c_str(), 1);
  for (const char* name : {"SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                           "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  std::vector<std::string> kiv_variables;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KIV_", 4) == 0 && std::strncmp(*e, "KIV_TEST_", 9) != 0) {
      kiv_variables.emplace_back(*e, std::strchr(*e, '=') - *e);
    }
  }
  for (const auto& name : kiv_variables) unsetenv(name.c_str());
  kiv::internal::configPaths.clear();
  return RUN_ALL_TESTS();
}
