#include "kiv/base/internal/errno_text.hpp"

#include <cstring>

namespace kiv::internal {

std::string ErrnoText(int errnum) {
  // strerrordesc_np gives the untranslated text, whatever locale the program has set.
  const char* description = strerrordesc_np(errnum);
  if (description == nullptr) {
    std::string unknown = "errno ";
    unknown += std::to_string(errnum);
    return unknown;
  }
  std::string text(description);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace kiv::internal
