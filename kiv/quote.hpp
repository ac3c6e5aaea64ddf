// SPDX-License-Identifier: Apache-2.0
// Texts written as double-quoted literals with backslash escapes, as error lines write them:
// kiv::Quote, from the base of the library.
#pragma once

#include "kiv/base/quote.hpp"
