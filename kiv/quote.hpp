// SPDX-License-Identifier: Apache-2.0
// Texts written as double-quoted literals with backslash escapes, as error lines write them:
// kiv::Quote. This is the header a program includes for it. Its definition lives in the base
// layer (<kiv/base/quote.hpp>), below the configuration file reader that quotes too; that path
// is the library's own and may move.
#pragma once

#include "kiv/base/quote.hpp"
