// The form codec lives in kiv/internal/form.hpp. This header is not installed; it keeps the
// emulator's include of the old path building until the emulator includes that header itself.
#pragma once

#include "kiv/internal/form.hpp"
