// SPDX-License-Identifier: Apache-2.0
// Configuration resolution: the order of checks and their messages, precedence of the caller,
// the environment and the files, the home directory, and interpolation reaching credentials.
#include "kiv/configuration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "case_name.hpp"
#include "client_access.hpp"
#include "header_breaking_values.hpp"
#include "kiv/kiv.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::PrintTo;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

// Points the process-wide configuration paths at a test's own files for its duration.
class ScopedConfigPaths {
 public:
  explicit ScopedConfigPaths(std::vector<std::string> paths)
      : saved_(std::exchange(kiv::internal::configPaths, std::move(paths))) {}
  ~ScopedConfigPaths() { kiv::internal::configPaths = saved_; }

 private:
  std::vector<std::string> saved_;
};

// Three configuration files standing for /etc/kiv.conf, ~/.kiv.conf and ./kiv.conf; an empty
// text leaves the file out.
struct Files {
  // Listed from lowest to highest precedence: a key in local replaces the same key in user, which
  // replaces the one in system.
  std::string system{}, user{}, local{};
};

// Sets up everything client creation reads from outside its arguments, so it has to exist before
// the client is made and stay alive while the client is being built. Members are destroyed in
// reverse order, so the path list is put back before the environment and directory members go.
struct ConfigFixture {
  TempDir dir;
  ScopedEnv env;
  // Held by pointer because the list is only known once the constructor body has built the paths
  // inside the temporary directory.
  std::unique_ptr<ScopedConfigPaths> paths;

  explicit ConfigFixture(const Files& files,
                         const std::vector<std::pair<std::string, std::string>>& vars = {}) {
    std::vector<std::string> list;
    int i = 0;
    for (const std::string* text : {&files.system, &files.user, &files.local}) {
      // The counter advances for left-out files too, so the names stay tied to their places: conf0
      // is system, conf1 is user and conf2 is local.
      const std::string path = (dir.path() / ("conf" + std::to_string(i++))).string();
      // Write is given the bare file name, so the directory part is cut off: a path ending in
      // "/conf1" gives "conf1".
      if (!text->empty()) dir.Write(path.substr(path.rfind('/') + 1), *text);
      list.push_back(path);  // missing files are skipped
    }
    paths = std::make_unique<ScopedConfigPaths>(list);
    // Empty values are passed on as well, since one case relies on a variable that is set but
    // empty.
    for (const auto& [name, value] : vars) env.Set(name, value);
  }
};

// One row of the table below: the three sources of configuration, then the outcome. A row gives
// either an error, compared as a whole message, or the fields that matter on success; fields it
// doesn't list are not checked.
struct ResolutionCase {
  const char* name = "";
  Files files{};
  std::vector<std::pair<std::string, std::string>> env{};
  std::string endpoint{};                               // the caller's
  std::string app_key{}, app_secret{}, consumer_key{};  // the caller's
  std::string error{};                                  // empty: success
  std::map<std::string, std::string> expected{};        // field -> value on success
};

// Needs no state of its own, as each case builds its own fixture inside the test body.
class ResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

// Builds the files and variables of a case first, then creates a client with the caller's values
// and compares either the error or the resolved fields.
TEST_P(ResolutionTest, Resolves) {
  const ResolutionCase& c = GetParam();
  ConfigFixture setup(c.files, c.env);
  auto client = kiv::NewClient(c.endpoint, c.app_key, c.app_secret, c.consumer_key);
  // The return matters: a failed result holds no client, so the field checks below must not be
  // reached.
  if (!c.error.empty()) {
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The first dereference opens the result, the second the pointer to the client inside it.
  const kiv::Client& got = **client;
  // Gathers the resolved values under the names the cases use. The endpoint is read through
  // ClientAccess, the others directly from the client.
  const std::map<std::string, std::string> fields = {
      {"AccessToken", got.AccessToken},
      {"AppKey", got.AppKey},
      {"AppSecret", got.AppSecret},
      {"ConsumerKey", got.ConsumerKey},
      {"ClientID", got.ClientID},
      {"ClientSecret", got.ClientSecret},
      {"endpoint", kiv::ClientAccess::endpoint(got)}};
  // Looking up with at() throws for a field name missing from the map, so a misspelt name in a
  // case fails the test instead of passing unnoticed.
  for (const auto& [field, value] : c.expected) EXPECT_EQ(fields.at(field), value) << field;
}

// Expected when no source supplies a usable credential, even if the endpoint name is unknown as
// well.
const std::string kMissing =
    "missing authentication information, you need to provide one of the following: "
    "application_key/application_secret, client_id/client_secret, or access_token";
// What the name "kiv-eu" resolves to. The last case also passes it directly as the caller's
// endpoint, and there the file section is named after the URL.
const std::string kEU = "https://eu.api.kivcloud.com/1.0";

// Several cases hold two faults at once, and the message shows which check runs first. "kiv-eu/"
// with a broken file reports the slash, so the name is checked before files are loaded; a
// client_id alone under "nowhere" reports the missing secret, so credentials are checked before
// the endpoint is resolved. Half a pair already counts as a method: app_key, client_id and
// access_token together give the three-method error. An empty variable falls through to the files,
// but an empty value in a later file hides the earlier file's token and leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolutionTest,
    ::testing::Values(
        ResolutionCase{.name = "nothing anywhere", .error = kMissing},
        ResolutionCase{
            .name = "nothing for any endpoint name", .endpoint = "nowhere", .error = kMissing},
        ResolutionCase{.name = "tailing slash before a malformed file",
                       .files = {.local = "this line is broken\n"},
                       .endpoint = "kiv-eu/",
                       .error = "endpoint name cannot have a tailing slash"},
        ResolutionCase{.name = "malformed file fails even with caller credentials",
                       .files = {.user = "[kiv-eu\n"},
                       .endpoint = "kiv-eu",
                       .app_key = "ak",
                       .app_secret = "as",
                       .consumer_key = "ck",
                       .error = "cannot load configuration: unclosed section: [kiv-eu\n"},
        ResolutionCase{
            .name = "files fill credentials",
            .files = {.user = "[kiv-eu]\napplication_key = ak\napplication_secret = `s#1`\n"
                              "consumer_key = ck ; comment\n"},
            .endpoint = "kiv-eu",
            .expected =
                {{"AppKey", "ak"}, {"AppSecret", "s#1"}, {"ConsumerKey", "ck"}, {"endpoint", kEU}}},
        ResolutionCase{
            .name = "later file wins key by key",
            .files = {.system = "[kiv-eu]\napplication_key = sys\napplication_secret = syssecret\n",
                      .local = "[kiv-eu]\napplication_key = local\n"},
            .endpoint = "kiv-eu",
            .expected = {{"AppKey", "local"}, {"AppSecret", "syssecret"}}},
        ResolutionCase{.name = "environment beats files",
                       .files = {.local = "[kiv-eu]\napplication_key = f\napplication_secret = f\n"
                                          "consumer_key = file\n"},
                       .env = {{"KIV_CONSUMER_KEY", "env"}},
                       .endpoint = "kiv-eu",
                       .expected = {{"ConsumerKey", "env"}, {"AppKey", "f"}}},
        ResolutionCase{
            .name = "caller beats environment and files",
            .files = {.local = "[kiv-eu]\napplication_key = file\napplication_secret = s\n"},
            .env = {{"KIV_APPLICATION_KEY", "env"}},
            .endpoint = "kiv-eu",
            .app_key = "caller",
            .expected = {{"AppKey", "caller"}, {"AppSecret", "s"}}},
        ResolutionCase{.name = "empty variable counts as unset",
                       .files = {.local = "[kiv-eu]\naccess_token = file\n"},
                       .env = {{"KIV_ACCESS_TOKEN", ""}},
                       .endpoint = "kiv-eu",
                       .expected = {{"AccessToken", "file"}}},
        ResolutionCase{.name = "empty value in a file is present",
                       .files = {.system = "[kiv-eu]\naccess_token = sys\n",
                                 .local = "[kiv-eu]\naccess_token =\n"},
                       .endpoint = "kiv-eu",
                       .error = kMissing},
        ResolutionCase{.name = "default section is not the endpoint's",
                       .files = {.local = "application_key = a\napplication_secret = b\n[DEFAULT]\n"
                                          "access_token = t\n"},
                       .endpoint = "kiv-eu",
                       .error = kMissing},
        ResolutionCase{
            .name = "interpolation reaches credentials",
            .files = {.local =
                          "secret = s3cr3t\n[kiv-eu]\nuser = me\napplication_key = %(user)s-key\n"
                          "application_secret = %(secret)s\n"},
            .endpoint = "kiv-eu",
            .expected = {{"AppKey", "me-key"}, {"AppSecret", "s3cr3t"}}},
        ResolutionCase{.name = "environment is not interpolated",
                       .files = {.local = "x = 1\n[kiv-eu]\napplication_secret = s\n"},
                       .env = {{"KIV_APPLICATION_KEY", "%(x)s"}},
                       .endpoint = "kiv-eu",
                       .expected = {{"AppKey", "%(x)s"}}},
        ResolutionCase{
            .name = "endpoint from the environment",
            .files = {.local = "[default]\nendpoint = kiv-us\n[kiv-ca]\naccess_token = t\n"},
            .env = {{"KIV_ENDPOINT", "kiv-ca"}},
            .expected = {{"AccessToken", "t"}, {"endpoint", "https://ca.api.kivcloud.com/1.0"}}},
        ResolutionCase{
            .name = "endpoint from the default section of the files",
            .files = {.local = "[default]\nendpoint = kiv-us\n[kiv-us]\naccess_token = t\n"},
            .expected = {{"endpoint", "https://api.kivcloud.us/1.0"}}},
        ResolutionCase{
            .name = "endpoint given by the caller is not looked up",
            .files = {.local = "[default]\nendpoint = kiv-us\n[kiv-eu]\naccess_token = t\n"},
            .env = {{"KIV_ENDPOINT", "kiv-ca"}},
            .endpoint = "kiv-eu",
            .expected = {{"endpoint", kEU}}},
        ResolutionCase{
            .name = "empty endpoint value reads the default section",
            .files = {.local = "access_token = t\n[default]\nendpoint =\n"},
            .error = "unknown endpoint '', consider checking 'Endpoints' list or using an URL"},
        ResolutionCase{.name = "configured url with trailing slash is a url",
                       .files = {.local = "[default]\nendpoint = https://h.test/1.0/\n"
                                          "[https://h.test/1.0/]\naccess_token = t\n"},
                       .expected = {{"endpoint", "https://h.test/1.0/"}}},
        ResolutionCase{.name = "multiple methods",
                       .files = {.local = "[kiv-eu]\naccess_token = t\n"},
                       .endpoint = "kiv-eu",
                       .app_key = "ak",
                       .app_secret = "as",
                       .consumer_key = "ck",
                       .error = "can't use multiple authentication methods: "
                                "application_key/application_secret, access_token"},
        ResolutionCase{
            .name = "three methods",
            .files = {.local = "[kiv-eu]\naccess_token = t\nclient_id = i\n"},
            .endpoint = "kiv-eu",
            .app_key = "ak",
            .error = "can't use multiple authentication methods: "
                     "application_key/application_secret, client_id/client_secret, access_token"},
        ResolutionCase{
            .name = "client id without secret is reported before the endpoint",
            .files = {.local = "[nowhere]\nclient_id = i\n"},
            .endpoint = "nowhere",
            .error = "invalid oauth2 config, both client_id and client_secret must be given"},
        ResolutionCase{.name = "secret without key",
                       .files = {.local = "[kiv-eu]\napplication_secret = s\nconsumer_key = c\n"},
                       .endpoint = "kiv-eu",
                       .error = "invalid authentication config, both application_key and "
                                "application_secret must be given"},
        ResolutionCase{.name = "consumer key alone is accepted",
                       .files = {.local = "[kiv-eu]\nconsumer_key = c\n"},
                       .endpoint = "kiv-eu",
                       .expected = {{"ConsumerKey", "c"}}},
        ResolutionCase{.name = "oauth2 on an endpoint without a token url",
                       .files = {.local = "[dulmar-eu]\nclient_id = i\nclient_secret = s\n"},
                       .endpoint = "dulmar-eu",
                       .error = "oauth2 authentication is not compatible with endpoint "
                                "\"https://eu.api.dulmar.com/1.0\""},
        ResolutionCase{.name = "oauth2 on a url that is nearly a token base",
                       .files = {.local = "[default]\nendpoint = https://eu.api.kivcloud.com/1.0/\n"
                                          "[https://eu.api.kivcloud.com/1.0/]\nclient_id = i\n"
                                          "client_secret = s\n"},
                       .error = "oauth2 authentication is not compatible with endpoint "
                                "\"https://eu.api.kivcloud.com/1.0/\""},
        ResolutionCase{.name = "oauth2 on the base url itself",
                       .files = {.local = "[https://eu.api.kivcloud.com/1.0]\nclient_id = i\n"
                                          "client_secret = s\n"},
                       .endpoint = kEU,
                       .expected = {{"ClientID", "i"}, {"endpoint", kEU}}}),
    kiv::testing::ByCaseName());

// A source of one credential with bytes that don't belong in a header. An empty error means the
// opposite outcome: the client must be created and its call must succeed.
struct BreakingSourceCase {
  const char* name = "";
  std::string section_body{};  // the keys of the endpoint's section in ./kiv.conf; may be empty
  std::vector<std::pair<std::string, std::string>> env{};
  std::string error{};
};

// Runs each case against a real local server, so that the test checks both the refusal message and
// what actually went over the wire. All cases share that server, and the requests are counted once
// at the end.
TEST(ConfigurationTest, CredentialsThatWouldBreakAHeaderAreRefused) {
  using kiv::testing::BreakingValueError;
  using namespace std::string_literals;
  // The time path gets a plain number, which the client requests before its signed call; other
  // paths get an empty JSON object.
  kiv::testing::TlsServer server(
      [](const kiv::testing::ReceivedRequest& r, kiv::testing::ServerExchange& x) {
        x.Send(kiv::testing::Reply::Json(r.target == "/1.0/auth/time" ? "1700000000" : "{}"));
      });
  // Sent unescaped, this would end the current header line and start a second header of its own.
  const std::string injected = "\r\nX-Injected: 1";
  // The cases cover CR LF, a lone LF and a NUL, arriving by environment, file and interpolation.
  // The NUL case needs the s suffix, since a plain literal would be cut at "ck" and look well
  // formed. The last case combines a bad token with an application key, and the complaint about
  // multiple methods comes before the one about bytes.
  const BreakingSourceCase cases[] = {
      {.name = "access token from the environment",
       .env = {{"KIV_ACCESS_TOKEN", "t" + injected}},
       .error = BreakingValueError("access_token")},
      {.name = "application key from the environment",
       .section_body = "application_secret = s\n",
       .env = {{"KIV_APPLICATION_KEY", "ak\nX-Injected: 1"}},
       .error = BreakingValueError("application_key")},
      {.name = "consumer key from the environment",
       .env = {{"KIV_APPLICATION_KEY", "ak"},
               {"KIV_APPLICATION_SECRET", "as"},
               {"KIV_CONSUMER_KEY", "ck" + injected}},
       .error = BreakingValueError("consumer_key")},
      // A backquoted value that spans lines keeps its line breaks, CR LF in this file.
      {.name = "access token from a file",
       .section_body = "access_token = `t\r\nX-Injected: 1`\r\n",
       .error = BreakingValueError("access_token")},
      {.name = "consumer key with NUL from a file",
       .section_body = "application_key = ak\napplication_secret = as\nconsumer_key = ck\0x\n"s,
       .error = BreakingValueError("consumer_key")},
      {.name = "application key by interpolation",
       .section_body = "line = `a\nb`\napplication_key = %(line)s\napplication_secret = as\n",
       .error = BreakingValueError("application_key")},
      {.name = "secret keeps its bytes: it is only signed, never sent",
       .section_body = "application_key = ak\napplication_secret = `s\r\nX`\nconsumer_key = ck\n"},
      {.name = "other faults keep their messages",
       .section_body = "application_key = ak\n",
       .env = {{"KIV_ACCESS_TOKEN", "t" + injected}},
       .error = "can't use multiple authentication methods: application_key/application_secret, "
                "access_token"},
  };
  // Serves both as the caller's endpoint and as the section name in the file, so the two must
  // match exactly for the keys to be found.
  const std::string endpoint = server.url() + "/1.0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFixture setup({.local = "[" + endpoint + "]\r\n" + c.section_body}, c.env);
    // The caller gives no credentials, so whatever the client ends up with came from the file or
    // the environment.
    auto client = kiv::NewClient(endpoint, "", "", "");
    // Only the case with line breaks in the secret comes here. The call is made to show that
    // signing with such a secret still gives a request the server answers.
    if (c.error.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().message();
      EXPECT_TRUE((*client)->Get("/vps/", nullptr).ok());
      continue;
    }
    if (client.ok()) {
      // Whatever the client would send, the server must not see it.
      EXPECT_FALSE((*client)->Get("/vps/", nullptr).ok());
    }
    EXPECT_EQ(client.error().message(), c.error);
  }
  // Only the one well-formed client talked to the server: its time request and its call.
  const auto requests = server.requests();
  // Two is the time request plus the call from the single accepted case. A request from any other
  // case would raise the count, so this also catches a client that was created when it should have
  // been refused.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_FALSE(r.HasHeader("X-Injected"));
}

// Checks only that a client with an id and secret holds a token source and that one with an access
// token does not. No server is set up, so creating the client must not depend on a token reply.
TEST(ConfigurationTest, OAuth2MakesATokenSourceWithoutFetching) {
  ConfigFixture setup({.local = "[kiv-ca]\nclient_id = id\nclient_secret = secret\n"});
  auto client = kiv::NewEndpointClient("kiv-ca");
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE(kiv::ClientAccess::hasTokenSource(**client));
  // Replaces the path list while the first fixture is still alive. At the end of the test this one
  // is destroyed first and puts back the first fixture's list, which in turn puts back the
  // original.
  ConfigFixture other({.local = "[kiv-ca]\naccess_token = t\n"});
  auto without = kiv::NewEndpointClient("kiv-ca");
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(kiv::ClientAccess::hasTokenSource(**without));
}

// Checks the error in two layers: the full message is a prefix followed by the cause, and Unwrap
// gives the cause alone with its own text unchanged.
TEST(ConfigurationTest, LoadingErrorKeepsItsCause) {
  TempDir dir;
  // A directory opens but cannot be read.
  ScopedConfigPaths paths({dir.path().string()});
  // The credentials are complete, so the failure can only come from loading the configuration;
  // having enough from the caller does not skip the files.
  auto client = kiv::NewClient("kiv-eu", "ak", "as", "ck");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "cannot load configuration: BOM: read " + dir.path().string() + ": is a directory");
  EXPECT_EQ(client.error().Unwrap().message(),
            "BOM: read " + dir.path().string() + ": is a directory");
}

TEST(ConfigurationTest, GetConfigValueNeverAddsToTheDocument) {
  auto document = kiv::inifile::emptyConfigDocument();
  EXPECT_EQ(kiv::internal::getConfigValue(*document, "kiv-eu", "client_id", "fallback"),
            "fallback");
  EXPECT_EQ(document->sectionOrder(), std::vector<std::string>{"DEFAULT"});
}

TEST(ConfigurationTest, HomeDirectoryExpandsTildePathsOnly) {
  ScopedConfigPaths paths({"/etc/kiv.conf", "~/.kiv.conf", "~other/x", "./kiv.conf", "~/b"});
  const auto home = kiv::internal::currentUserHome();
  ASSERT_TRUE(home.ok()) << home.error().message();
  EXPECT_EQ(kiv::internal::expandConfigPaths(),
            (std::vector<std::string>{"/etc/kiv.conf", *home + "/.kiv.conf", "~other/x",
                                      "./kiv.conf", *home + "/b"}));
}

// Runs as a user that the user database does not know, as in a container started with an
// arbitrary uid, and exits 0 when `check` holds.
template <class Check>
void AsUnknownUser(Check check) {
  // The group has to change first, because once the user id is no longer root the process may not
  // change its group. Exit code 3 tells a failed switch apart from a failed check, which gives 1.
  if (setgid(54321) != 0 || setuid(54321) != 0) _exit(3);
  // Ends the process at once, without running exit handlers or static destructors.
  _exit(check() ? 0 : 1);
}

bool HomeFromEnvironment() {
  setenv("HOME", "/somewhere/home", 1);
  kiv::internal::configPaths = {"/etc/kiv.conf", "~/.kiv.conf"};
  const auto home = kiv::internal::currentUserHome();
  const kiv::Configuration c = kiv::ResolveConfiguration("kiv-eu");
  return home.ok() && *home == "/somewhere/home" && c.Files.size() == 2 &&
         c.Files[1].Expanded == "/somewhere/home/.kiv.conf" &&
         c.Files[1].Home == kiv::HomeSource::kEnvironment;
}

bool NoHomeAtAll() {
  unsetenv("HOME");
  kiv::internal::configPaths = {"/etc/kiv.conf", "~/.kiv.conf", "./kiv.conf"};
  const auto home = kiv::internal::currentUserHome();
  return !home.ok() && home.error().message() == "user: unknown userid 54321" &&
         kiv::internal::expandConfigPaths() ==
             std::vector<std::string>{"/etc/kiv.conf", "./kiv.conf"};
}

// The user database comes first: HOME does not move the home folder of a user it knows, and the
// report says where the folder came from.
TEST(ConfigurationTest, HomeComesFromTheUserDatabase) {
  ScopedConfigPaths paths({"/etc/kiv.conf", "~/.kiv.conf"});
  kiv::testing::ScopedEnv env;
  env.Set("HOME", "/somewhere/else");
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr) GTEST_SKIP() << "the user database has no entry for this user";
  const kiv::Configuration c = kiv::ResolveConfiguration("kiv-eu");
  ASSERT_EQ(c.Files.size(), 2u);
  EXPECT_EQ(c.Files[0].Home, kiv::HomeSource::kNone);
  EXPECT_EQ(c.Files[1].Expanded, std::string(entry->pw_dir) + "/.kiv.conf");
  EXPECT_EQ(c.Files[1].Home, kiv::HomeSource::kUserDatabase);
}

// Each EXPECT_EXIT runs its statement in a child process, so the changed user, environment and
// path list never reach the other tests, and the HOME set by the first check does not reach the
// second.
TEST(ConfigurationTest, HomeFallsBackToTheEnvironment) {
  // Without root the switch of user would fail and the child would exit with 3, so the test is
  // skipped instead of reported as broken.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a database entry";
  EXPECT_EXIT(AsUnknownUser(HomeFromEnvironment), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(AsUnknownUser(NoHomeAtAll), ::testing::ExitedWithCode(0), "");
}

}  // namespace
