// SPDX-License-Identifier: Apache-2.0
// Go-style quoting of texts, as error lines write them: kiv::Quote, from the base of the library.
#pragma once

#include "kiv/base/quote.hpp"
