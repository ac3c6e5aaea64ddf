// SPDX-License-Identifier: Apache-2.0
// Signed requests: a timestamp on the API server's clock, the consumer key and the signature.
#pragma once

#include "kiv/internal/auth_methods.hpp"

namespace kiv::internal {

// Adds "X-Kiv-Timestamp", "X-Kiv-Consumer" and "X-Kiv-Signature", in that order, after the
// client's clock offset is known (the first signed request of a client asks the server's time).
// Errors: those of the time request, unchanged; nothing is added then.
Error SignRequest(Client& client, HttpRequest& request, const Signable& signable);

}  // namespace kiv::internal
