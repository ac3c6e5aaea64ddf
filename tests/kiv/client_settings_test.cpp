// SPDX-License-Identifier: Apache-2.0
// NewClientWithSettings: a client of the program's settings that reads the environment and the
// configuration files only when asked, with NewClient's checks and NewClient's precedence where
// it reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "case_name.hpp"
#include "client_access.hpp"
#include "kiv/configuration.hpp"
#include "kiv/kiv.hpp"
#include "kiv/resolution.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

using kiv::ClientSettings;
using kiv::ConfigSources;
using kiv::testing::PrintTo;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

// The error when the application key of Signed() meets an access token from a source that is read.
// The methods are listed in a fixed order, not in the order they were found.
constexpr const char* kMultiple =
    "can't use multiple authentication methods: application_key/application_secret, access_token";

// Runs the test in a folder of its own that holds the files given, with the process-wide
// configuration paths as a program has them, so that "./kiv.conf" is that folder's.
class InFolder {
 public:
  // The old folder and paths are saved in the initializer list, before the body changes folder.
  // Both are state of the whole process, so two of these must not overlap on different threads.
  InFolder()
      : saved_cwd_(std::filesystem::current_path()),
        saved_paths_(std::exchange(kiv::internal::configPaths, {"./kiv.conf"})) {
    std::filesystem::current_path(dir_.path());
  }
  ~InFolder() {
    // Leaves the folder before dir_ is destroyed: members go after this body has run, so the
    // process no longer stands in the temporary folder by then.
    std::filesystem::current_path(saved_cwd_);
    kiv::internal::configPaths = saved_paths_;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path saved_cwd_;
  std::vector<std::string> saved_paths_;
};

// A complete signing set without an access token, so a second method can only come from the
// environment or a file.
ClientSettings Signed() {
  return {.Endpoint = "kiv-eu", .AppKey = "k", .AppSecret = "s", .ConsumerKey = "c"};
}

// The surroundings that broke tests of explicit credentials: an access token in the environment,
// and one in the ./kiv.conf of the folder the tests ran in.
TEST(ClientSettingsTest, ExplicitCredentialsIgnoreTheEnvironmentWhenAsked) {
  ScopedEnv env;
  env.Set("KIV_ACCESS_TOKEN", "from-the-environment");
  // NewClient reads the environment even when all its arguments are given, so the token there
  // counts as a second method.
  auto old = kiv::NewClient("kiv-eu", "k", "s", "c");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), kMultiple);
  // Both choices read the environment and have to fail just as NewClient does.
  for (const ConfigSources sources : {ConfigSources::All(), ConfigSources::EnvironmentOnly()}) {
    auto read = kiv::NewClientWithSettings(Signed(), sources);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), kMultiple);
  }

  auto made = kiv::NewClientWithSettings(Signed(), ConfigSources::None());
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ((*made)->AccessToken, "");
  EXPECT_EQ((*made)->AppKey, "k");
  EXPECT_EQ((*made)->AppSecret, "s");
  EXPECT_EQ((*made)->ConsumerKey, "c");
  // The name "kiv-eu" has been resolved to its base URL by the time the client is made.
  EXPECT_EQ(kiv::ClientAccess::endpoint(**made), "https://eu.api.kivcloud.com/1.0");
}

TEST(ClientSettingsTest, ExplicitCredentialsIgnoreALocalFileWhenAsked) {
  InFolder folder;
  // The token stands in the section named after the endpoint that Signed() asks for.
  folder.dir().Write("kiv.conf", "[kiv-eu]\naccess_token = from-the-file\n");
  auto old = kiv::NewClient("kiv-eu", "k", "s", "c");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), kMultiple);

  for (const ConfigSources sources : {ConfigSources::None(), ConfigSources::EnvironmentOnly()}) {
    auto made = kiv::NewClientWithSettings(Signed(), sources);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ((*made)->AccessToken, "");
  }
  // Files off: a file that does not even parse is not opened.
  folder.dir().Write("kiv.conf", "[kiv-eu\n");
  EXPECT_TRUE(kiv::NewClientWithSettings(Signed(), ConfigSources::None()).ok());
  // The same file does fail the load when files are read, so the success above comes from not
  // opening it and not from a lenient parser.
  auto broken = kiv::NewClientWithSettings(Signed(), ConfigSources::All());
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("cannot load configuration: "));
}

// Where a source is read, the settings come before the environment and the environment before the
// files, value by value; a source that is off gives nothing.
struct PrecedenceCase {
  // Also names the test, through ByCaseName.
  const char* name;
  ConfigSources sources;
  const char* setting;  // of the consumer key, beside the application key and secret given
  const char* variable;
  const char* file;
  std::string expected;
  kiv::ValueSource source;
};

class PrecedenceTest : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(PrecedenceTest, TakesTheFirstSourceThatHasTheValue) {
  const PrecedenceCase& c = GetParam();
  InFolder folder;
  ScopedEnv env;
  // An empty string in a case means that the source is left without the value, so the variable or
  // the file is not written at all.
  if (*c.variable) env.Set("KIV_CONSUMER_KEY", c.variable);
  if (*c.file) folder.dir().Write("kiv.conf", std::string("[kiv-eu]\nconsumer_key = ") + c.file);
  ClientSettings settings = Signed();
  // An empty setting counts as not given and lets the next source supply the key; "set" stops the
  // search there.
  settings.ConsumerKey = c.setting;

  auto made = kiv::NewClientWithSettings(settings, c.sources);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ((*made)->ConsumerKey, c.expected);
  // Resolves the same settings and sources a second time, through the report, which must agree
  // with the client and also name the source that won.
  const kiv::Configuration report = kiv::ResolveConfiguration(settings, c.sources);
  ASSERT_TRUE(report.Err.ok()) << report.Err.message();
  EXPECT_EQ(report.Find("consumer_key")->Value, c.expected);
  EXPECT_EQ(report.Find("consumer_key")->Source, c.source);
  // Every case writes a kiv.conf, so a count of 0 shows that the file was left out, not that it
  // was missing.
  EXPECT_EQ(report.Files.size(), c.sources.Files ? 1u : 0u);
}

// The last three cases give the variable and the file both a value and differ in what is read:
// with the environment off "var" is skipped and "file" wins, with files off "var" wins, and with
// both off the key stays empty and is reported as a default.
INSTANTIATE_TEST_SUITE_P(
    Sources, PrecedenceTest,
    ::testing::Values(PrecedenceCase{"settings before both", ConfigSources::All(), "set", "var",
                                     "file", "set", kiv::ValueSource::kArgument},
                      PrecedenceCase{"environment before the file", ConfigSources::All(), "", "var",
                                     "file", "var", kiv::ValueSource::kEnvironment},
                      PrecedenceCase{"the file last", ConfigSources::All(), "", "", "file", "file",
                                     kiv::ValueSource::kFile},
                      PrecedenceCase{"environment off leaves the file",
                                     {.Environment = false, .Files = true},
                                     "",
                                     "var",
                                     "file",
                                     "file",
                                     kiv::ValueSource::kFile},
                      PrecedenceCase{"files off leave the environment",
                                     ConfigSources::EnvironmentOnly(), "", "var", "file", "var",
                                     kiv::ValueSource::kEnvironment},
                      PrecedenceCase{"both off leave the default", ConfigSources::None(), "", "var",
                                     "file", "", kiv::ValueSource::kDefault}),
    kiv::testing::ByCaseName());

TEST(ClientSettingsTest, EndpointNameFromTheSourcesThatAreRead) {
  InFolder folder;
  ScopedEnv env;
  folder.dir().Write("kiv.conf", "[default]\nendpoint = kiv-us\n");
  // Only the token is given, so the endpoint has to come from a source or from the default.
  ClientSettings settings{.AccessToken = "t"};
  // Holds settings by reference, so the endpoint assigned further down is seen by the last call. A
  // failure returns its message in place of the URL, which makes the comparison fail with the
  // reason in view.
  const auto base_url = [&](ConfigSources sources) {
    auto made = kiv::NewClientWithSettings(settings, sources);
    return made.ok() ? kiv::ClientAccess::endpoint(**made) : made.error().message();
  };
  EXPECT_EQ(base_url(ConfigSources::All()), "https://api.kivcloud.us/1.0");
  env.Set("KIV_ENDPOINT", "kiv-ca");
  // The variable now beats the file's "kiv-us".
  EXPECT_EQ(base_url(ConfigSources::All()), "https://ca.api.kivcloud.com/1.0");
  // With the environment off the variable is ignored although it is still set, and the file
  // decides again.
  EXPECT_EQ(base_url({.Environment = false, .Files = true}), "https://api.kivcloud.us/1.0");
  // With nothing read the endpoint falls back to "kiv-eu", not to an error.
  EXPECT_EQ(base_url(ConfigSources::None()), "https://eu.api.kivcloud.com/1.0");
  // A URL is taken as it stands, with no lookup by name, and comes before both the variable and
  // the file.
  settings.Endpoint = "https://localhost:8443/1.0";
  EXPECT_EQ(base_url(ConfigSources::All()), "https://localhost:8443/1.0");
}

// Every way of authenticating can be given, and the settings alone meet NewClient's checks in
// its order, with its messages.
struct SettingsCase {
  const char* name;
  ClientSettings settings;
  std::string error;  // empty: made
};

class SettingsChecksTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsChecksTest, AreNewClientsChecks) {
  const SettingsCase& c = GetParam();
  ScopedEnv env;
  // Would turn the lone client ID of the "oauth2 half" case into a full pair if the environment
  // were read, and the expected error would not come.
  env.Set("KIV_CLIENT_SECRET", "would complete a pair");
  auto made = kiv::NewClientWithSettings(c.settings, ConfigSources::None());
  if (c.error.empty()) {
    ASSERT_TRUE(made.ok()) << made.error().message();
  } else {
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.error);
  }
  // The report runs the same checks without making a client, so its error must be the same text;
  // an error that holds no failure has an empty message.
  EXPECT_EQ(kiv::ResolveConfiguration(c.settings, ConfigSources::None()).Err.message(),
            made.ok() ? "" : made.error().message());
}

// Some cases hold two faults to pin down which is reported first. "kiv-eu/" with only a client ID
// gets the slash error, not the half pair; "nowhere" with only a client ID gets the half pair, not
// the unknown endpoint. "KIV-EU" shows that endpoint names are matched with their case.
INSTANTIATE_TEST_SUITE_P(
    Checks, SettingsChecksTest,
    ::testing::Values(
        SettingsCase{"access token", {.AccessToken = "t"}, ""},
        SettingsCase{"oauth2", {.ClientID = "id", .ClientSecret = "secret"}, ""},
        SettingsCase{"signed", Signed(), ""},
        SettingsCase{"tailing slash first",
                     {.Endpoint = "kiv-eu/", .ClientID = "id"},
                     "endpoint name cannot have a tailing slash"},
        SettingsCase{"nothing",
                     {},
                     "missing authentication information, you need to provide one of the "
                     "following: application_key/application_secret, client_id/client_secret, "
                     "or access_token"},
        SettingsCase{"two methods",
                     {.AccessToken = "t", .ClientID = "id", .ClientSecret = "s"},
                     "can't use multiple authentication methods: client_id/client_secret, "
                     "access_token"},
        SettingsCase{"oauth2 half, before the endpoint",
                     {.Endpoint = "nowhere", .ClientID = "id"},
                     "invalid oauth2 config, both client_id and client_secret must be given"},
        SettingsCase{"signing half",
                     {.AppKey = "k"},
                     "invalid authentication config, both application_key and "
                     "application_secret must be given"},
        SettingsCase{"unknown endpoint",
                     {.Endpoint = "KIV-EU", .AccessToken = "t"},
                     "unknown endpoint 'KIV-EU', consider checking 'Endpoints' list or using an "
                     "URL"},
        SettingsCase{"header-breaking token",
                     {.AccessToken = "t\r\nX: y"},
                     "access_token holds a CR, LF or NUL byte, which a header value cannot carry"},
        SettingsCase{"oauth2 without token URL",
                     {.Endpoint = "dulmar-eu", .ClientID = "id", .ClientSecret = "s"},
                     "oauth2 authentication is not compatible with endpoint "
                     "\"https://eu.api.dulmar.com/1.0\""}),
    kiv::testing::ByCaseName());

TEST(ClientSettingsTest, OAuthSettingsMakeATokenSource) {
  // No endpoint is given, so the default "kiv-eu" applies. It has a token URL, unlike "dulmar-eu"
  // above, which is refused for lack of one.
  auto made = kiv::NewClientWithSettings({.ClientID = "id", .ClientSecret = "secret"},
                                         ConfigSources::None());
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The source is made along with the client from the two settings, so the first call can fetch a
  // token.
  EXPECT_TRUE(kiv::ClientAccess::hasTokenSource(**made));
  EXPECT_EQ((*made)->ClientID, "id");
  EXPECT_EQ((*made)->ClientSecret, "secret");
}

}  // namespace
