// The listing command: its output lines for each kind of answer, and the built program run as a
// user would run it.
#include <gtest/gtest.h>

#include <cstdio>

#include "listing.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;

std::string CaseName(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::string Capture(const std::function<void(std::FILE*)>& write) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), &std::fclose);
  write(file.get());
  std::fflush(file.get());
  std::rewind(file.get());
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) text.append(buffer, n);
  return text;
}

struct ListingCase {
  const char* name;
  int status;
  std::string body;
  std::string output;
};

class ListingTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingTest, PrintsLines) {
  const ListingCase& c = GetParam();
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
    Reply reply = Reply::Json(c.body, c.status);
    x.Send(reply);
  });
  auto client = kiv::NewClient(server.url() + "/1.0", "", "", "consumer");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(Capture([&](std::FILE* out) { kiv::listing::ListServers(**client, out); }), c.output);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/1.0/vps/");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingTest,
    ::testing::Values(
        ListingCase{"two names", 200, R"(["alpha","beta"])", "#1 : alpha\n#2 : beta\n"},
        ListingCase{"empty array", 200, "[]", ""}, ListingCase{"null", 200, "null", ""},
        ListingCase{"empty body", 200, "", ""},
        ListingCase{"trailing text", 200, R"(["a"] and more)", "#1 : a\n"},
        ListingCase{"names as received", 200, R"(["say \"hi\"","two\nlines"])",
                    "#1 : say \"hi\"\n#2 : two\nlines\n"},
        ListingCase{"non-text element", 200, R"(["a",2])",
                    "Error: \"json: type must be string, but is number\"\n"},
        ListingCase{"object", 200, R"({"a":"b"})",
                    "Error: \"json: type must be array, but is object\"\n"},
        ListingCase{"api error", 403, R"({"message":"This call has not been granted"})",
                    "Error: \"DOVudidi API error (status code 403): \\\"This call has not been "
                    "granted\\\"\"\n"}),
    [](const auto& info) { return CaseName(info.param.name); });

TEST(ListingTest, CreationFailureIsOneErrorLine) {
  EXPECT_EQ(Capture([](std::FILE* out) { kiv::listing::Run("kiv-eu/", out); }),
            "Error: \"endpoint name cannot have a tailing slash\"\n");
}

class KivGetProgramTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_.path().string()},
            {"SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file}};
  }
  kiv::testing::TempDir home_;
  kiv::testing::TempDir work_;
};

TEST_F(KivGetProgramTest, WithoutCredentialsPrintsTheMissingAuthenticationLine) {
  TlsServer server([](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json("[]")); });
  kiv::testing::ConnectProxy proxy(server.port());
  auto env = Environment();
  env["HTTPS_PROXY"] = proxy.url();
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Error: \"missing authentication information, you need to provide one of the "
            "following: application_key/application_secret, client_id/client_secret, or "
            "access_token\"\n");
  EXPECT_TRUE(proxy.authorities().empty());  // no request was sent
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
