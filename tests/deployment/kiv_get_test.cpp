// The listing command: its output lines for each kind of answer, and the built program run as a
// user would run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "kiv/auth.hpp"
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
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
    text.append(buffer, n);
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

// The provider as the program meets it through the proxy: one TLS server answering for the API
// host and the token host, checking each request's credentials.
class FakeProvider {
 public:
  FakeProvider()
      : server_([this](const ReceivedRequest& r, ServerExchange& x) { Handle(r, x); }),
        proxy_(server_.port()) {}

  const TlsServer& server() const { return server_; }
  const kiv::testing::ConnectProxy& proxy() const { return proxy_; }
  std::vector<ReceivedRequest> Requests(const std::string& target) const {
    std::vector<ReceivedRequest> matching;
    for (auto& r : server_.requests()) {
      if (r.target == target) matching.push_back(r);
    }
    return matching;
  }

 private:
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void Handle(const ReceivedRequest& r, ServerExchange& x) {
    const std::string host = r.Header("Host");
    if (host == "www.kivcloud.com" && r.target == "/auth/oauth2/token") {
      x.Send(
          Reply::Json(R"({"access_token":"oauth-token","token_type":"bearer","expires_in":3600})"));
    } else if (host == "eu.api.kivcloud.com" && r.target == "/1.0/auth/time") {
      x.Send(Reply::Json(std::to_string(Now())));
    } else if (host == "eu.api.kivcloud.com" && r.target == "/1.0/vps/") {
      x.Send(Authorized(r) ? Reply::Json(R"(["vps-alpha","vps-beta"])")
                           : Reply::Json(R"({"message":"Invalid credentials"})", 401));
    } else {
      x.Send(Reply::Json(R"({"message":"unexpected"})", 404));
    }
  }

  static bool Authorized(const ReceivedRequest& r) {
    const std::string auth = r.Header("Authorization");
    if (auth == "Bearer fixed-token" || auth == "Bearer oauth-token") return true;
    if (r.Header("X-Kiv-Application") != "app-key") return false;
    return r.Header("X-Kiv-Signature") ==
           kiv::detail::Signature("app-secret", "consumer-key", "GET",
                                  "https://eu.api.kivcloud.com/1.0/vps/", "",
                                  std::stoll(r.Header("X-Kiv-Timestamp")));
  }

  TlsServer server_;
  kiv::testing::ConnectProxy proxy_;
};

struct MethodCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> credentials;  // configuration keys
  bool from_environment;
};

class KivGetMethodTest : public KivGetProgramTest,
                         public ::testing::WithParamInterface<MethodCase> {};

TEST_P(KivGetMethodTest, ListsTheServers) {
  const MethodCase& c = GetParam();
  FakeProvider provider;
  auto env = Environment();
  env["HTTPS_PROXY"] = provider.proxy().url();
  std::string file = "[kiv-eu]\n";
  for (const auto& [key, value] : c.credentials) {
    if (c.from_environment) {
      std::string name = "KIV_" + key;
      for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      env[name] = value;
    } else {
      file += key + " = " + value + "\n";
    }
  }
  if (!c.from_environment) work_.Write("kiv.conf", file);

  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "#1 : vps-alpha\n#2 : vps-beta\n");

  const auto listings = provider.Requests("/1.0/vps/");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].Header("User-Agent"), kiv::kUserAgentProduct);
  const std::string method = c.credentials.front().first;
  if (method == "application_key") {
    EXPECT_EQ(provider.Requests("/1.0/auth/time").size(), 1u);
    EXPECT_EQ(provider.server().connections(), 1);  // time request and listing share it
    EXPECT_EQ(provider.proxy().authorities(), std::vector<std::string>{"eu.api.kivcloud.com:443"});
  } else if (method == "client_id") {
    const auto tokens = provider.Requests("/auth/oauth2/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].body, "grant_type=client_credentials&scope=all");
    EXPECT_EQ(listings[0].Header("Authorization"), "Bearer oauth-token");
    EXPECT_THAT(provider.proxy().authorities(),
                ::testing::UnorderedElementsAre("www.kivcloud.com:443", "eu.api.kivcloud.com:443"));
  } else {
    EXPECT_EQ(listings[0].Header("Authorization"), "Bearer fixed-token");
  }
}

const std::vector<std::pair<std::string, std::string>> kSigned = {
    {"application_key", "app-key"},
    {"application_secret", "app-secret"},
    {"consumer_key", "consumer-key"}};
const std::vector<std::pair<std::string, std::string>> kOAuth = {{"client_id", "my-id"},
                                                                 {"client_secret", "my-secret"}};
const std::vector<std::pair<std::string, std::string>> kToken = {{"access_token", "fixed-token"}};

INSTANTIATE_TEST_SUITE_P(Methods, KivGetMethodTest,
                         ::testing::Values(MethodCase{"signed_from_environment", kSigned, true},
                                           MethodCase{"signed_from_local_file", kSigned, false},
                                           MethodCase{"oauth2_from_environment", kOAuth, true},
                                           MethodCase{"oauth2_from_local_file", kOAuth, false},
                                           MethodCase{"token_from_environment", kToken, true},
                                           MethodCase{"token_from_local_file", kToken, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KivGetProgramTest, MalformedLocalFileIsOneErrorLine) {
  work_.Write("kiv.conf", "[kiv-eu]\nstray line\n");
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, Environment(), work_.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Error: \"cannot load configuration: key-value delimiter not found: stray line\\n\"\n");
}

TEST_F(KivGetProgramTest, RejectedCredentialsShowTheApiError) {
  FakeProvider provider;
  auto env = Environment();
  env["HTTPS_PROXY"] = provider.proxy().url();
  env["KIV_ACCESS_TOKEN"] = "wrong";
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "Error: \"DOVudidi API error (status code 401): \\\"Invalid credentials\\\"\"\n");
}

}  // namespace
