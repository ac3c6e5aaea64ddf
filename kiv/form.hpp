// The form codec lives in kiv/internal/form.hpp, in namespace kiv::internal. This header is not
// installed; it keeps the emulator's include of the old path and names building until the
// emulator includes that header itself.
#pragma once

#include "kiv/internal/form.hpp"

namespace kiv::detail {
using internal::Base64Decode;
using internal::Base64Encode;
using internal::FormDecode;
using internal::FormEncode;
using internal::ParseForm;
}  // namespace kiv::detail
