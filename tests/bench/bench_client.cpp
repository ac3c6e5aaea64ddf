// SPDX-License-Identifier: Apache-2.0
// Library costs without the network (request building and signing, loading a configuration)
// and calls of one shared client against a loopback server.
#include <benchmark/benchmark.h>

#include <atomic>

#include "client_access.hpp"
#include "inifile/loader.hpp"
#include "kiv/kiv.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;

void BM_BuildAndSignRequest(benchmark::State& state) {
  auto client = kiv::NewClient("kiv-eu", "7kbG7Bk7S9Nt7ZSV", "EgWIz07P0HYwtQDs6Xy1YTRUUjX",
                               "MtSwSrPpNjqfVSmJhLbPyr2i45lSwPU1");
  kiv::ClientAccess::setTimeDelta(**client, 1'500'000'000);
  const kiv::JSON body = {{"displayName", "my server"}, {"monitoring", true}};
  for (auto _ : state) {
    auto request = (*client)->NewRequest("PUT", "/vps/vps-1.kiv.example", body, true);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_BuildAndSignRequest);

void BM_LoadSmallConfiguration(benchmark::State& state) {
  const kiv::testing::TempDir dir;
  const std::string path = dir.Write("kiv.conf",
                                     "# Kiv API credentials\n[default]\nendpoint = kiv-eu\n\n"
                                     "[kiv-eu]\napplication_key = 7kbG7Bk7S9Nt7ZSV\n"
                                     "application_secret = `EgWIz07P0HYwtQDs#6Xy1YTRUUjX`\n"
                                     "consumer_key = MtSwSrPpNjqfVSmJhLbPyr2i45lSwPU1 ; mine\n");
  const std::vector<std::string> paths = {"/nonexistent/kiv.conf", path, "./nonexistent.conf"};
  for (auto _ : state) {
    auto document = kiv::inifile::loadConfigFiles(paths);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_LoadSmallConfiguration);

// One client shared by every benchmark thread, with fixed credentials.
class SharedClient {
 public:
  SharedClient()
      : server_([](const ReceivedRequest& r, ServerExchange& x) {
          x.Send(Reply::Json("[\"" + r.target + "\"]"));
        }) {
    setenv("SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file.c_str(), 1);
    auto made = kiv::NewClient(server_.url() + "/1.0", "", "", "consumer");
    client_ = std::move(made).value();
    client_->AccessToken = "bench-token";
  }
  kiv::Client& client() { return *client_; }
  int connections() const { return server_.connections(); }

 private:
  TlsServer server_;
  std::unique_ptr<kiv::Client> client_;
};

SharedClient* shared = nullptr;

void BM_SharedClientCalls(benchmark::State& state) {
  if (state.thread_index() == 0) shared = new SharedClient();  // one per thread count
  // Google Benchmark starts the timed loop of all threads together, after this setup.
  for (auto _ : state) {
    std::vector<std::string> names;
    if (kiv::Error e = shared->client().Get("/vps/", &names)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["connections"] = shared->connections();
  }
}
BENCHMARK(BM_SharedClientCalls)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
