// SPDX-License-Identifier: Apache-2.0
// A Logger of one's own that keeps credentials out of the log and uses the failure and attempt
// hooks: lists the servers, then makes a call that runs out of time to show a failure.
// kiv::StreamLogger (<kiv/stream_logger.hpp>) writes much the same without any code.
//
//   masking_logger [ENDPOINT]
//
// Exit status: 0 when the servers were listed, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <kiv/kiv.hpp>
#include <kiv/mask.hpp>
#include <kiv/quote.hpp>
#include <memory>
#include <string>
#include <vector>

namespace {

// Writes to standard error. Request headers carry the credentials as sent, so values go through
// MaskHeaderValue and URLs through RedactURL; what the server sent (reason phrases, header
// values) is quoted, so that no control byte reaches the terminal. Called from every thread that
// uses the client: each hook writes one fprintf, which stdio keeps whole.
class MaskingLogger final : public kiv::Logger {
 public:
  void LogRequest(const kiv::HttpRequest& request) override {
    std::string line = "-> " + request.method + " " + kiv::RedactURL(request.url) + "\n";
    for (const auto& [name, value] : request.headers.entries()) {
      line += "   " + name + ": " + kiv::Quote(kiv::MaskHeaderValue(name, value)) + "\n";
    }
    std::fputs(line.c_str(), stderr);
  }
  void LogResponse(const kiv::HttpResponse& response) override {
    std::fprintf(stderr, "<- %s (query id %s)\n", kiv::Quote(response.status).c_str(),
                 kiv::Quote(response.headers.Get("X-Kiv-QueryID")).c_str());
  }
  void LogFailure(const kiv::Error& error) override {
    std::fprintf(stderr, "!! %s%s\n", kiv::Quote(error.message()).c_str(),
                 error.Is(kiv::ErrTimeout()) ? " (out of time)" : "");
  }
  void LogAttempt(int attempt, std::chrono::nanoseconds waited) override {
    std::fprintf(stderr, ".. attempt %d after %lld ms\n", attempt,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  }
  void LogDuration(std::chrono::nanoseconds took) override {
    std::fprintf(stderr, "   took %lld us\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto client = kiv::NewEndpointClient(argc > 1 ? argv[1] : "");
  if (!client) {
    std::fprintf(stderr, "cannot make the client: %s\n", client.error().message().c_str());
    return 1;
  }
  (*client)->Logger = std::make_shared<MaskingLogger>();
  kiv::RetryPolicy retry;
  retry.MaxAttempts = 2;
  (*client)->Retry = retry;

  std::vector<std::string> servers;
  if (kiv::Error e = (*client)->Get("/vps/", &servers)) {
    std::fprintf(stderr, "the call failed: %s\n", e.message().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::printf("%zu. %s\n", i + 1, servers[i].c_str());
  }

  // A call that outlives its time limit fails, and LogFailure says why; a time-out is not
  // retried. The emulator never answers "/stall"; the provider answers it with a 404.
  (*client)->Timeout = std::chrono::milliseconds(300);
  const kiv::Error late = (*client)->Get("/stall", nullptr);
  std::fprintf(stderr, "the slow call: %s\n", late ? late.message().c_str() : "answered");

  // A call that cannot connect was not sent, so it is tried again whatever its method: LogAttempt
  // comes before the second attempt. (Port 9 of the loopback address: nothing listens there.)
  auto unreachable =
      kiv::NewClientWithSettings({.Endpoint = "https://127.0.0.1:9/1.0", .AccessToken = "not-used"},
                                 kiv::ConfigSources::None());
  if (unreachable) {
    (*unreachable)->Logger = (*client)->Logger;
    (*unreachable)->Retry = retry;
    const kiv::Error refused = (*unreachable)->Post("/vps/", kiv::JSON{{"name", "x"}});
    std::fprintf(stderr, "the unreachable call: %s\n", refused.message().c_str());
  }
  return 0;
}
