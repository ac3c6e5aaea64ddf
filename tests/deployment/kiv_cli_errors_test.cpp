// SPDX-License-Identifier: Apache-2.0
// The built kiv's error lines point to the fix: a connection that failed at a proxy names the
// proxy and the setting it came from; a configuration file that does not load is named with its
// line; an unknown endpoint, missing credentials and credentials the API refused get one line of
// help after the library's own text, which stays as it is.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "emulator.hpp"
#include "kiv/http.hpp"
#include "kiv_cli_process.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::KivRun;
using kiv::testing::PrintTo;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback port where nothing listens: bound, then closed again.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- a connection that failed at a proxy ----

struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> env;  // PROXY stands for the proxy's URL
  std::string endpoint;
  std::string proxy_shown;  // PROXY as the error shows it
  std::string variable;
};

class KivProxyFailureTest : public ::testing::TestWithParam<ProxyCase> {};

// Whichever variable names the proxy, the error says it is the proxy that failed, and where it
// was set; the proxy's password is never shown. The endpoint's host is no loopback one, which
// bypasses every proxy.
TEST_P(KivProxyFailureTest, NamesTheProxyAndWhereItWasSet) {
  const ProxyCase& c = GetParam();
  kiv::testing::ConnectProxy refusing(1, /*refuse=*/true);
  const std::string port = std::to_string(ClosedPort());
  kiv::testing::TempDir home;
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", home.path().string()},
                                            {"SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file},
                                            {"KIV_ACCESS_TOKEN", "at-proxy-failure-test-0001"}};
  for (const auto& [name, value] : c.env) {
    env[name] = Replaced(Replaced(value, "REFUSING", refusing.url()), "PORT", port);
  }
  const KivRun run = kiv::testing::RunKiv(KIV_PATH, {"api", "--endpoint", c.endpoint, "/vps/"}, env,
                                          home.path().string());
  EXPECT_EQ(run.status, 4) << run.err;
  const std::string shown =
      Replaced(Replaced(c.proxy_shown, "REFUSING", refusing.url()), "PORT", port);
  EXPECT_THAT(run.err, HasSubstr("\": proxy " + shown + " (from " + c.variable + "): "));
  EXPECT_THAT(run.err, Not(HasSubstr("hunter2")));
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Variables, KivProxyFailureTest,
    ::testing::Values(ProxyCase{"HTTPS_PROXY with a password, nothing listening",
                                {{"HTTPS_PROXY", "http://kiv:hunter2@127.0.0.1:PORT"}},
                                "kiv-eu",
                                "http://127.0.0.1:PORT",
                                "HTTPS_PROXY"},
                      ProxyCase{"https_proxy as host:port",
                                {{"https_proxy", "127.0.0.1:PORT"}},
                                "kiv-eu",
                                "http://127.0.0.1:PORT",
                                "https_proxy"},
                      ProxyCase{"HTTP_PROXY for a plain HTTP endpoint",
                                {{"HTTP_PROXY", "http://127.0.0.1:PORT"},
                                 {"HTTPS_PROXY", "http://unused:1"}},
                                "http://api.example.com/1.0",
                                "http://127.0.0.1:PORT",
                                "HTTP_PROXY"},
                      ProxyCase{"a proxy that refuses the tunnel",
                                {{"HTTPS_PROXY", "REFUSING"}},
                                "kiv-eu",
                                "REFUSING",
                                "HTTPS_PROXY"}),
    kiv::testing::ByCaseName());

// The proxy of the options is named as such; the failure stays one of connecting, which any
// method may retry.
TEST(KivProxyFailure, TheOptionsProxyIsNamedAndTheFailureStaysErrConnect) {
  const std::string port = std::to_string(ClosedPort());
  const auto http = kiv::NewHttpClient({.proxy = "http://kiv:hunter2@127.0.0.1:" + port});
  kiv::Result<kiv::HttpRequest> request =
      kiv::NewHttpRequest("POST", "https://eu.api.kivcloud.com/1.0/vps/", "{}");
  ASSERT_TRUE(request.ok()) << request.error().message();
  const kiv::Result<kiv::HttpResponse> response = http->Send(std::move(*request));
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(kiv::ErrConnect())) << response.error().message();
  EXPECT_THAT(response.error().message(),
              HasSubstr(": proxy http://127.0.0.1:" + port +
                        " (from HttpClientOptions::proxy): Failed to connect"));
  EXPECT_THAT(response.error().message(), Not(HasSubstr("hunter2")));
}

// Past the proxy, a failure is the server's: a handshake that the server broke off, through the
// tunnel that the proxy opened, names no proxy.
TEST(KivProxyFailure, AFailureBeyondTheTunnelNamesNoProxy) {
  kiv::testing::TlsServer server(
      [](const kiv::testing::ReceivedRequest&, kiv::testing::ServerExchange& x) {
        x.Send(kiv::testing::Reply::Json("[]", 200));
      });
  server.DropConnections(1);
  kiv::testing::ConnectProxy proxy(server.port());
  kiv::testing::TempDir home;
  const KivRun run = kiv::testing::RunKiv(KIV_PATH, {"api", "/vps/"},
                                          {{"PATH", "/usr/bin:/bin"},
                                           {"HOME", home.path().string()},
                                           {"HTTPS_PROXY", proxy.url()},
                                           {"SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file},
                                           {"KIV_ACCESS_TOKEN", "at-proxy-failure-test-0001"}},
                                          home.path().string());
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("proxy"))) << run.err;
  EXPECT_EQ(proxy.authorities().size(), 1u);
}

// ---- configuration errors ----

constexpr const char* kAppKey = "ak-errors-test-000-AK01";
constexpr const char* kAppSecret = "as-errors-test-000-AS02";
constexpr const char* kConsumerKey = "ck-errors-test-000-CK03";
constexpr const char* kAccessToken = "at-errors-test-000-AT06";

// kiv in a folder of its own (whose ./kiv.conf a test writes) against the emulator.
class KivConfigurationErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv::emulator::Options options;
    options.provider.credentials = {.application_key = kAppKey,
                                    .application_secret = kAppSecret,
                                    .consumer_key = kConsumerKey,
                                    .client_id = "ci-errors-test-000-CI04",
                                    .client_secret = "cs-errors-test-000-CS05",
                                    .access_token = kAccessToken};
    auto started = kiv::emulator::Emulator::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message();
    provider_ = std::move(*started);
  }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> credentials) const {
    credentials["PATH"] = "/usr/bin:/bin";
    credentials["HOME"] = home_.path().string();
    credentials["HTTPS_PROXY"] = provider_->proxy_url();
    credentials["SSL_CERT_FILE"] = provider_->ca_file();
    return credentials;
  }

  KivRun Kiv(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& credentials) const {
    return kiv::testing::RunKiv(KIV_PATH, args, Env(credentials), work_.path().string());
  }

  std::unique_ptr<kiv::emulator::Emulator> provider_;
  kiv::testing::TempDir home_;
  kiv::testing::TempDir work_;
};

const std::map<std::string, std::string> kSigned = {{"KIV_APPLICATION_KEY", kAppKey},
                                                    {"KIV_APPLICATION_SECRET", kAppSecret},
                                                    {"KIV_CONSUMER_KEY", kConsumerKey}};

// The file and line come first, then the library's text without the line, which kiv.get still
// writes whole; config list names the line beside the file.
TEST_F(KivConfigurationErrorTest, AFileThatDoesNotLoadIsNamedWithItsLine) {
  work_.Write("kiv.conf", "[kiv-eu]\nconsumer_key = x\n\n\"abc = 1\n");
  const std::string text = "cannot load configuration: missing closing key quote";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"api", "/vps/"}, std::vector<std::string>{"config", "check"}}) {
    const KivRun run = Kiv(args, kSigned);
    EXPECT_EQ(run.status, 3) << args[0];
    EXPECT_EQ(run.err, "kiv: ./kiv.conf:4: " + text + "\n") << args[0];
  }
  const KivRun list = Kiv({"config", "list"}, kSigned);
  EXPECT_EQ(list.status, 3);
  EXPECT_THAT(list.out,
              HasSubstr("\n  ./kiv.conf      not read: line 4: missing closing key quote\n"));
  EXPECT_THAT(list.out, HasSubstr("\nerror           " + text + "\n"));
  EXPECT_THAT(list.out, Not(HasSubstr("help ")));
  const kiv::testing::ProcessResult get =
      kiv::testing::RunProcess(KIV_GET_PATH, Env(kSigned), work_.path().string());
  EXPECT_EQ(get.out,
            "Error: \"cannot load configuration: missing closing key quote: \\\"abc = 1\\n\"\n");
  EXPECT_TRUE(provider_->exchanges().empty());
}

// A malformed line may hold a credential, and not only after its key: kiv shows none of its
// bytes, in any command and on either output, for every text of the loader that quotes a line.
struct MalformedLineCase {
  const char* name;
  std::string file;  // ./kiv.conf; SECRET stands for the secret
  int line;
  std::string shown;  // the loader's text as kiv shows it
};

constexpr const char* kFileSecret = "TOPSECRETVALUE123456";

class KivMalformedLineTest : public KivConfigurationErrorTest,
                             public ::testing::WithParamInterface<MalformedLineCase> {};

TEST_P(KivMalformedLineTest, NoByteOfTheLineIsShown) {
  const MalformedLineCase& c = GetParam();
  work_.Write("kiv.conf", Replaced(c.file, "SECRET", kFileSecret));
  const std::string text = "cannot load configuration: " + c.shown;
  const std::string at = "./kiv.conf:" + std::to_string(c.line) + ": ";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"api", "/vps/"}, std::vector<std::string>{"config", "check"},
        std::vector<std::string>{"config", "list"}}) {
    const KivRun run = Kiv(args, kSigned);
    EXPECT_EQ(run.status, 3) << args[1];
    // Nor its last four bytes, which a masked form shows.
    for (const char* part : {"TOPSECRET", "3456"}) {
      EXPECT_THAT(run.out, Not(HasSubstr(part))) << args[1];
      EXPECT_THAT(run.err, Not(HasSubstr(part))) << args[1];
    }
    if (args[0] == "config" && args[1] == "list") {
      EXPECT_THAT(run.out, HasSubstr("\n  ./kiv.conf      not read: line " +
                                     std::to_string(c.line) + ": " + c.shown + "\n"));
      EXPECT_THAT(run.out, HasSubstr("\nerror           " + text + "\n"));
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err, "kiv: " + at + text + "\n") << args[0];
    }
  }
  // The library's text keeps the line: kiv.get, the listing command, writes it as it is.
  const kiv::testing::ProcessResult get =
      kiv::testing::RunProcess(KIV_GET_PATH, Env(kSigned), work_.path().string());
  EXPECT_THAT(get.out, HasSubstr(kFileSecret));
  EXPECT_TRUE(provider_->exchanges().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, KivMalformedLineTest,
    ::testing::Values(
        MalformedLineCase{"no delimiter", "[kiv-eu]\nclient_secret SECRET\n", 2,
                          "key-value delimiter not found"},
        MalformedLineCase{"no delimiter, other case and blanks",
                          "[kiv-eu]\n\t CLIENT_SECRET  \t SECRET\r\n", 2,
                          "key-value delimiter not found"},
        MalformedLineCase{"value wrapped onto a line of its own",
                          "[kiv-eu]\napplication_secret =\nSECRET\n", 3,
                          "key-value delimiter not found"},
        MalformedLineCase{"key left out", "[kiv-eu]\n= SECRET\n", 2, "empty key name"},
        MalformedLineCase{"unclosed key quote", "[kiv-eu]\n\"access_token = SECRET\n", 2,
                          "missing closing key quote"},
        MalformedLineCase{"unclosed value quote", "[kiv-eu]\nclient_secret = \"\"\"SECRET\n", 2,
                          "missing closing key quote"},
        MalformedLineCase{"unclosed value quote, secret on the last line",
                          "[kiv-eu]\nconsumer_key = `\nSECRET", 2, "missing closing key quote"},
        MalformedLineCase{"unclosed section", "[kiv-eu application_key=SECRET\n", 1,
                          "unclosed section"}),
    kiv::testing::ByCaseName());

// A text about a line that does not quote it is shown whole.
TEST_F(KivConfigurationErrorTest, ATextWithoutTheLineIsShownWhole) {
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"[kiv-eu]\n[]\n", "empty section name"},
           {"[kiv-eu]\n\" \" = value\n", "error creating new key: empty key name"}}) {
    work_.Write("kiv.conf", file);
    const KivRun run = Kiv({"config", "check"}, kSigned);
    EXPECT_EQ(run.err, "kiv: ./kiv.conf:2: cannot load configuration: " + text + "\n");
  }
}

// A failure of the file as a whole has no line, and its text names the file already.
TEST_F(KivConfigurationErrorTest, AFileThatCannotBeReadHasNoLine) {
  std::filesystem::create_directory(work_.path() / "kiv.conf");
  const KivRun run = Kiv({"api", "/vps/"}, kSigned);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "kiv: cannot load configuration: BOM: read ./kiv.conf: is a directory\n");
}

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> credentials;
  std::string local_file;
  std::string error;  // the library's text, the first line of standard error
  std::string help;   // the line after it; empty: none
};

class KivConfigurationHelpTest : public KivConfigurationErrorTest,
                                 public ::testing::WithParamInterface<HelpCase> {};

// The help is about the fault reported, which resolution reports in its order: an unknown endpoint
// is helped only once the credentials are right, and a refused name, two methods or half a pair
// get no help. kiv api, config check and config list say the same.
TEST_P(KivConfigurationHelpTest, FollowsTheLibrarysTextWhereTheFixIsEvident) {
  const HelpCase& c = GetParam();
  if (!c.local_file.empty()) work_.Write("kiv.conf", c.local_file);
  for (const char* command : {"api", "check", "list"}) {
    std::vector<std::string> args = {"config", command};
    if (std::string_view(command) == "api") args = {"api", "/vps/"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const KivRun run = Kiv(args, c.credentials);
    EXPECT_EQ(run.status, 3) << command;
    if (std::string_view(command) == "list") {
      EXPECT_THAT(run.out, HasSubstr("\nerror           " + c.error + "\n")) << run.out;
      if (c.help.empty()) {
        EXPECT_THAT(run.out, Not(HasSubstr("\nhelp ")));
      } else {
        EXPECT_THAT(run.out, HasSubstr("\nhelp            " + c.help + "\n"));
      }
    } else {
      EXPECT_EQ(run.err, "kiv: " + c.error + "\n" + (c.help.empty() ? "" : "kiv: " + c.help + "\n"))
          << command;
    }
  }
  EXPECT_TRUE(provider_->exchanges().empty());
}

const std::string kEndpointNames =
    "the endpoint names are dulmar-ca, dulmar-eu, kiv-ca, kiv-eu, kiv-us, pelkon-ca and pelkon-eu; "
    "a base URL (a text holding \"/\", such as https://eu.api.kivcloud.com/1.0) serves too";
const std::string kNoCredentials =
    "missing authentication information, you need to provide one of the following: "
    "application_key/application_secret, client_id/client_secret, or access_token";

std::string WhereTheyGo(const std::string& section) {
  return "give one method's variables (KIV_APPLICATION_KEY, KIV_APPLICATION_SECRET and "
         "KIV_CONSUMER_KEY; KIV_CLIENT_ID and KIV_CLIENT_SECRET; or KIV_ACCESS_TOKEN), or the same "
         "keys in lower case (application_key = ...) in the section [" +
         section + "] of /etc/kiv.conf, ~/.kiv.conf or ./kiv.conf";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KivConfigurationHelpTest,
    ::testing::Values(
        HelpCase{"unknown endpoint from the file",
                 {},
                 {{"KIV_ACCESS_TOKEN", kAccessToken}},
                 "[default]\nendpoint = KIV-EU\n",
                 "unknown endpoint 'KIV-EU', consider checking 'Endpoints' list or using an URL",
                 kEndpointNames},
        HelpCase{"no credentials, for the section of the endpoint",
                 {"--endpoint", "kiv-ca"},
                 {},
                 "",
                 kNoCredentials,
                 WhereTheyGo("kiv-ca")},
        HelpCase{"no credentials come before an unknown endpoint",
                 {"--endpoint", "kiv-mars"},
                 {},
                 "",
                 kNoCredentials,
                 WhereTheyGo("kiv-mars")},
        HelpCase{"half a pair comes before an unknown endpoint",
                 {"--endpoint", "kiv-mars"},
                 {{"KIV_APPLICATION_KEY", kAppKey}},
                 "",
                 "invalid authentication config, both application_key and application_secret "
                 "must be given",
                 ""},
        HelpCase{"two methods",
                 {"--endpoint", "kiv-mars"},
                 {{"KIV_ACCESS_TOKEN", kAccessToken}, {"KIV_CLIENT_ID", "id"}},
                 "",
                 "can't use multiple authentication methods: client_id/client_secret, access_token",
                 ""},
        HelpCase{"a name ending in a slash is refused first",
                 {"--endpoint", "kiv-eu/"},
                 {},
                 "",
                 "endpoint name cannot have a tailing slash",
                 ""}),
    kiv::testing::ByCaseName());

// Credentials the API refuses: config check says where each one came from, a file and its section
// included; a failure that is not a refusal gets no such line.
TEST_F(KivConfigurationErrorTest, CheckNamesTheSourceOfRefusedCredentials) {
  work_.Write("kiv.conf", "[kiv-eu]\nconsumer_key = ck-not-the-consumer-key-0000\n");
  auto credentials = kSigned;
  credentials.erase("KIV_CONSUMER_KEY");
  const KivRun refused = Kiv({"config", "check"}, credentials);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(std::regex_match(
      refused.err,
      std::regex("kiv: DOVudidi API error \\(status code 403\\): Client::Forbidden: \"Invalid "
                 "consumer key\" .*\nkiv: the credentials came from: application_key: environment "
                 "KIV_APPLICATION_KEY; application_secret: environment KIV_APPLICATION_SECRET; "
                 "consumer_key: file ./kiv.conf \\[kiv-eu\\]\n")))
      << refused.err;
  EXPECT_THAT(refused.err, Not(HasSubstr("ck-not-the")));

  const std::string missing_path =
      "https://127.0.0.1:" + std::to_string(provider_->tls_port()) + "/2.0";
  const KivRun not_found = Kiv({"config", "check", "--endpoint", missing_path}, kSigned);
  EXPECT_EQ(not_found.status, 1);
  EXPECT_THAT(not_found.err, Not(HasSubstr("came from")));
  const KivRun unreachable =
      Kiv({"config", "check", "--endpoint", "https://127.0.0.1:" + std::to_string(ClosedPort())},
          {{"KIV_ACCESS_TOKEN", kAccessToken}});
  EXPECT_EQ(unreachable.status, 4);
  EXPECT_THAT(unreachable.err, Not(HasSubstr("came from")));
}

}  // namespace
