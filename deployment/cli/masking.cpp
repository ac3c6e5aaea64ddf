// SPDX-License-Identifier: Apache-2.0
#include "masking.hpp"

#include "kiv/mask.hpp"
#include "kiv/resolution.hpp"
#include "terminal_text.hpp"

namespace kiv::cli {

// Passes the text that the library masks or redacts through Harmless as the last step, so that
// controls left in the part still shown are escaped too.
std::string Mask(std::string_view secret) {
  return Harmless(kiv::MaskSecret(secret), true);
}

bool IsCredentialHeader(std::string_view name) {
  return kiv::IsSecretHeader(name);
}

std::string ShownHeaderValue(std::string_view name, std::string_view value) {
  return Harmless(kiv::MaskHeaderValue(name, value), true);
}

std::string WithoutUserInfo(std::string_view url) {
  return Harmless(kiv::RedactURL(url), true);
}

}  // namespace kiv::cli
