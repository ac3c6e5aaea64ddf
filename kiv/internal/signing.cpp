// SPDX-License-Identifier: Apache-2.0
#include "kiv/internal/signing.hpp"

#include "kiv/internal/auth.hpp"
#include "kiv/kiv.hpp"

namespace kiv::internal {

Error SignRequest(Client& client, HttpRequest& request, const Signable& signable) {
  Result<std::chrono::nanoseconds> delta = client.TimeDelta();
  if (!delta) return delta.error();
  const std::int64_t server_now_ns = SaturatingSub(NanosSinceEpoch(getLocalTime()), delta->count());
  const std::int64_t timestamp =
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(server_now_ns)).count();
  request.headers.Add("X-Kiv-Timestamp", std::to_string(timestamp));
  request.headers.Add("X-Kiv-Consumer", client.ConsumerKey);
  request.headers.Add("X-Kiv-Signature",
                      Signature(client.AppSecret, client.ConsumerKey, signable.method,
                                signable.target, signable.body, timestamp));
  return {};
}

}  // namespace kiv::internal
