// SPDX-License-Identifier: Apache-2.0
// Lists the servers of an account with the kiv library: a typed answer, a deadline, a logger
// that keeps credentials out of the log, and the fields of an API error.
//
//   list_servers [ENDPOINT]     (default: the configured endpoint, else kiv-eu)
//
// Exit status: 0 on success, 1 when the client cannot be made or the call fails.
#include <chrono>
#include <cstdio>
#include <kiv/kiv.hpp>
#include <kiv/quote.hpp>
#include <memory>
#include <string>
#include <vector>

namespace {

// Writes one line per exchange to standard error. Request headers carry the credentials
// (Authorization, X-Kiv-Signature, ...), so only their names are shown, never their values.
class StderrLogger final : public kiv::Logger {
 public:
  void LogRequest(const kiv::HttpRequest& request) override {
    std::string names;
    for (const auto& [name, value] : request.headers.entries()) {
      names += names.empty() ? "" : ", ";
      names += name;
    }
    std::fprintf(stderr, "-> %s %s [%s]\n", request.method.c_str(), request.url.c_str(),
                 names.c_str());
  }
  void LogResponse(const kiv::HttpResponse& response) override {
    std::fprintf(stderr, "<- %s %s (query id %s)\n", response.status.c_str(), response.url.c_str(),
                 response.headers.Get("X-Kiv-QueryID").c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Credentials come from KIV_* variables and the kiv.conf files.
  kiv::Result<std::unique_ptr<kiv::Client>> client =
      kiv::NewEndpointClient(argc > 1 ? argv[1] : "");
  if (!client) {
    std::fprintf(stderr, "cannot make the client: %s\n", client.error().message().c_str());
    return 1;
  }
  (*client)->Logger = std::make_shared<StderrLogger>();
  (*client)->UserAgent = "list_servers/1.0";

  // The call's exchange, and under a retry policy its waits, within 20 seconds. The first request
  // of a signed client first asks the server's clock (GET /auth/time); that request runs before
  // the call's context takes over, bounded by Client::Timeout alone.
  auto [ctx, cancel] =
      kiv::Context::WithTimeout(kiv::Context::Background(), std::chrono::seconds(20));
  std::vector<std::string> servers;  // the typed destination of the JSON answer
  kiv::Error error = (*client)->CallAPIWithContext(ctx, "GET", "/vps/", nullptr, &servers, true);
  cancel();
  if (error) {
    if (const kiv::APIError* api = error.As<kiv::APIError>()) {
      std::fprintf(stderr, "the API refused: status %lld, class %s, message %s, query id %s\n",
                   static_cast<long long>(api->Code), kiv::Quote(api->Class).c_str(),
                   kiv::Quote(api->Message).c_str(), api->QueryID.c_str());
    } else if (error.Is(kiv::ErrDeadlineExceeded())) {
      std::fprintf(stderr, "no answer within 20 seconds\n");
    } else {
      std::fprintf(stderr, "the call failed: %s\n", error.message().c_str());
    }
    return 1;
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::printf("%zu. %s\n", i + 1, servers[i].c_str());
  }
  return 0;
}
