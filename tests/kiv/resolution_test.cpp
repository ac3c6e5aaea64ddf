// SPDX-License-Identifier: Apache-2.0
// Configuration resolution as reported: the same outcome as NewClient for every configuration,
// the source of each value (argument, variable, file and section), and which files were read.
#include "kiv/resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "case_name.hpp"
#include "kiv/configuration.hpp"
#include "kiv/kiv.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

using kiv::ValueSource;
using kiv::testing::PrintTo;

// Three configuration files of the test's own in place of /etc/kiv.conf, ~/.kiv.conf and
// ./kiv.conf; an empty text leaves the file out.
struct Files {
  std::string system{}, user{}, local{};
};

// Replaces the global kiv::internal::configPaths for as long as the object lives, so it must exist
// before the configuration is resolved and stay in scope until the last call that reads it. The
// variables are set through a ScopedEnv member.
class ConfigSetup {
 public:
  ConfigSetup(const Files& files, const std::vector<std::pair<std::string, std::string>>& vars) {
    int i = 0;
    for (const std::string* text : {&files.system, &files.user, &files.local}) {
      const std::string name = "conf" + std::to_string(i++);
      if (!text->empty()) dir_.Write(name, *text);
      // The path is added even when no file was written. The library then meets a missing file,
      // and the indices stay fixed whichever files a test gives.
      paths_.push_back(dir_.File(name));
    }
    // Installs the test's paths and keeps the previous ones in a single step, for the destructor
    // to put back.
    saved_ = std::exchange(kiv::internal::configPaths, paths_);
    for (const auto& [name, value] : vars) env_.Set(name, value);
  }
  // Also runs when an ASSERT leaves the test early, so later tests find the original paths. The
  // body runs before the members are destroyed, so the global is restored while the directory
  // object still exists.
  ~ConfigSetup() { kiv::internal::configPaths = saved_; }
  // 0 is the system file, 1 the user's and 2 the local one, in the order the constructor writes
  // them.
  const std::string& path(int i) const { return paths_[static_cast<std::size_t>(i)]; }

 private:
  kiv::testing::TempDir dir_;
  kiv::testing::ScopedEnv env_;
  std::vector<std::string> paths_;
  std::vector<std::string> saved_;
};

// A configuration given through files, variables and two arguments, with the method it should lead
// to. Fields a case leaves out stay empty.
struct AgreementCase {
  const char* name;
  Files files;
  std::vector<std::pair<std::string, std::string>> env{};
  std::string endpoint{};
  std::string app_key{};
  std::string method{};  // empty: an error is expected
};

class ResolutionAgreementTest : public ::testing::TestWithParam<AgreementCase> {};

// Whatever the configuration, the report and NewClient agree: the same error text, or a client
// with the same credentials and base URL.
TEST_P(ResolutionAgreementTest, AgreesWithNewClient) {
  const AgreementCase& c = GetParam();
  // Has to come before both calls, so that the report and NewClient read the same files and
  // variables.
  ConfigSetup setup(c.files, c.env);
  const kiv::Configuration report = kiv::ResolveConfiguration(c.endpoint, c.app_key);
  auto client = kiv::NewClient(c.endpoint, c.app_key, "", "");
  // An empty message stands for success, so this one comparison covers both outcomes: equal error
  // texts, or no error on either side.
  EXPECT_EQ(report.Err.message(), client.ok() ? "" : client.error().message());
  // Six is the number of fields compared at the end of this test; a new credential would need a
  // line there too.
  ASSERT_EQ(report.Credentials.size(), 6u);
  // The value and the text name the same method, or none.
  EXPECT_EQ(kiv::DescribeAuthMethod(report.Authentication).Label, report.Method);
  // Cases that expect an error stop here, because there is no client to look into.
  if (c.method.empty()) {
    EXPECT_FALSE(report.Err.ok());
    return;
  }
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(report.Method, c.method);
  const kiv::Client& got = **client;
  EXPECT_EQ(report.Find("access_token")->Value, got.AccessToken);
  EXPECT_EQ(report.Find("application_key")->Value, got.AppKey);
  EXPECT_EQ(report.Find("application_secret")->Value, got.AppSecret);
  EXPECT_EQ(report.Find("consumer_key")->Value, got.ConsumerKey);
  EXPECT_EQ(report.Find("client_id")->Value, got.ClientID);
  EXPECT_EQ(report.Find("client_secret")->Value, got.ClientSecret);
}

// The cases that succeed also show how sources combine. "signed" takes the key from an argument
// and the other two values from a file. "oauth by the configured endpoint" finds endpoint kiv-ca
// in one file, and that name selects the section in another. In "token from the environment" the
// variable wins over the file's value. The failing ones include half a pair, and two methods at
// once even though each comes from a different source.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolutionAgreementTest,
    ::testing::Values(
        AgreementCase{.name = "nothing", .files = {}},
        AgreementCase{.name = "tailing slash", .files = {}, .endpoint = "kiv-eu/"},
        AgreementCase{.name = "malformed file", .files = {.user = "[kiv-eu\n"}, .app_key = "ak"},
        AgreementCase{.name = "two methods",
                      .files = {.local = "[kiv-eu]\naccess_token = t\n"},
                      .app_key = "ak"},
        AgreementCase{.name = "half an oauth pair",
                      .files = {.local = "[kiv-eu]\nclient_id = i\n"}},
        AgreementCase{.name = "half a signed pair", .files = {}, .app_key = "ak"},
        AgreementCase{.name = "unknown endpoint",
                      .files = {},
                      .env = {{"KIV_ACCESS_TOKEN", "t"}},
                      .endpoint = "kiv-mars"},
        AgreementCase{.name = "oauth on dulmar",
                      .files = {.system = "[dulmar-eu]\nclient_id = i\nclient_secret = s\n"},
                      .endpoint = "dulmar-eu"},
        AgreementCase{
            .name = "token breaking a header", .files = {}, .env = {{"KIV_ACCESS_TOKEN", "a\rb"}}},
        AgreementCase{.name = "signed",
                      .files = {.user = "[kiv-eu]\napplication_secret = s\nconsumer_key = c\n"},
                      .app_key = "ak",
                      .method = "application_key/application_secret"},
        AgreementCase{.name = "oauth by the configured endpoint",
                      .files = {.system = "[default]\nendpoint = kiv-ca\n",
                                .local = "[kiv-ca]\nclient_id = i\nclient_secret = s\n"},
                      .method = "client_id/client_secret"},
        AgreementCase{.name = "token from the environment",
                      .files = {.local = "[kiv-eu]\naccess_token = file\n"},
                      .env = {{"KIV_ACCESS_TOKEN", "env"}},
                      .method = "access_token"}),
    kiv::testing::ByCaseName());

// The methods' keys and the reported credentials are one set: each credential belongs to exactly
// one method, so that a method's keys are all looked up and every credential counts for a method.
TEST(ResolutionTest, EveryCredentialBelongsToExactlyOneMethod) {
  // No source is needed, because the report lists every credential by key even when none has a
  // value.
  const kiv::Configuration c = kiv::ResolveConfiguration({}, kiv::ConfigSources::None());
  std::map<std::string, int> owners;
  // Starting each count at 0 makes a credential that no method claims show up below as 0 instead
  // of going unnoticed.
  for (const kiv::ConfigValue& v : c.Credentials) owners[v.Key] = 0;
  for (const kiv::AuthMethodInfo& method : kiv::AuthMethods()) {
    EXPECT_NE(method.Method, kiv::AuthMethod::kNone);
    // Compares addresses, not contents: the description must be the very entry of AuthMethods(),
    // not a copy of it.
    EXPECT_EQ(&kiv::DescribeAuthMethod(method.Method), &method) << method.Label;
    EXPECT_FALSE(method.Label.empty());
    EXPECT_GE(method.Keys.size(), method.Paired ? 2u : 1u) << method.Label;
    for (std::string_view key : method.Keys) {
      // Must come before the increment, since operator[] would quietly add an unknown key to the
      // map.
      ASSERT_TRUE(owners.contains(std::string(key))) << key << " is no credential";
      ++owners[std::string(key)];
    }
  }
  // A count of 0 is a credential without a method, and 2 is one shared by two methods.
  for (const auto& [key, count] : owners) EXPECT_EQ(count, 1) << key;
  // The empty label is what lets the agreement test compare label and report.Method even when no
  // method was found.
  EXPECT_EQ(kiv::DescribeAuthMethod(kiv::AuthMethod::kNone).Label, "");
}

TEST(ResolutionTest, TellsTheSourceOfEachValue) {
  // The sources overlap on purpose: the system file names the endpoint and holds an old secret,
  // the user file replaces that secret, the local file has just an unrelated section, and the
  // application key comes from a variable.
  ConfigSetup setup({.system = "[default]\nendpoint = kiv-ca\n[kiv-ca]\napplication_secret = old\n"
                               "consumer_key = c-system\n",
                     .user = "[kiv-ca]\napplication_secret = %(word)s-user\nword = secret\n",
                     .local = "[other]\nx = y\n"},
                    {{"KIV_APPLICATION_KEY", "ak-env"}});
  const kiv::Configuration c = kiv::ResolveConfiguration("");
  ASSERT_TRUE(c.Err.ok()) << c.Err.message();
  EXPECT_EQ(c.Endpoint.Value, "kiv-ca");
  EXPECT_EQ(c.Endpoint.Source, ValueSource::kFile);
  EXPECT_EQ(c.Endpoint.File, setup.path(0));
  EXPECT_EQ(c.Endpoint.Section, "default");
  // The variable's name is reported even though the value came from a file.
  EXPECT_EQ(c.Endpoint.Variable, "KIV_ENDPOINT");

  const kiv::ConfigValue* key = c.Find("application_key");
  EXPECT_EQ(key->Value, "ak-env");
  EXPECT_EQ(key->Source, ValueSource::kEnvironment);
  EXPECT_EQ(key->Variable, "KIV_APPLICATION_KEY");
  EXPECT_EQ(key->File, "");

  // The later file wins, after interpolation, and is the one named.
  const kiv::ConfigValue* secret = c.Find("application_secret");
  // The user file's "%(word)s-user" with word = secret gives "secret-user"; the "old" of the
  // system file is overridden.
  EXPECT_EQ(secret->Value, "secret-user");
  EXPECT_EQ(secret->Source, ValueSource::kFile);
  EXPECT_EQ(secret->File, setup.path(1));
  EXPECT_EQ(secret->Section, "kiv-ca");

  const kiv::ConfigValue* consumer = c.Find("consumer_key");
  // The user file has a [kiv-ca] section too, but without this key. Files are merged key by key,
  // so the system file's value survives.
  EXPECT_EQ(consumer->Value, "c-system");
  EXPECT_EQ(consumer->File, setup.path(0));

  // kDefault together with an empty value marks a credential that no source gave.
  EXPECT_EQ(c.Find("client_id")->Source, ValueSource::kDefault);
  EXPECT_EQ(c.Find("client_id")->Value, "");
  EXPECT_EQ(c.Method, "application_key/application_secret");
  EXPECT_EQ(c.BaseURL, "https://ca.api.kivcloud.com/1.0");
  EXPECT_EQ(c.TokenURL, "");
  ASSERT_EQ(c.Files.size(), 3u);
  // The local file counts as read without a problem, although nothing in it was used.
  for (const kiv::ConfigFile& f : c.Files) {
    EXPECT_TRUE(f.Exists && f.Read && f.Problem.ok()) << f.Path;
  }
}

TEST(ResolutionTest, ArgumentsWinAndDottedSectionsNameTheirParent) {
  // Section [a.b] has no client_secret, so the lookup goes on to its parent [a], and the report
  // must name the section that really held the value.
  ConfigSetup setup({.local = "[a]\nclient_secret = s-parent\n[a.b]\nclient_id = i\n"},
                    {{"KIV_ENDPOINT", "kiv-us"}});
  const kiv::Configuration c = kiv::ResolveConfiguration("a.b");
  EXPECT_EQ(c.Endpoint.Source, ValueSource::kArgument);
  EXPECT_EQ(c.Endpoint.Value, "a.b");
  EXPECT_EQ(c.Find("client_id")->Section, "a.b");
  EXPECT_EQ(c.Find("client_secret")->Section, "a");
  EXPECT_EQ(c.Find("client_secret")->File, setup.path(2));
  // The method is still worked out although the endpoint is unknown, so a report with an error can
  // hold useful values.
  EXPECT_EQ(c.Method, "client_id/client_secret");
  EXPECT_EQ(c.Err.message(),
            "unknown endpoint 'a.b', consider checking 'Endpoints' list or using an URL");

  // The empty consumer key counts as not given: its source is kDefault, not kArgument.
  const kiv::Configuration signed_by_caller = kiv::ResolveConfiguration("kiv-eu", "ak", "as", "");
  EXPECT_EQ(signed_by_caller.Find("application_key")->Source, ValueSource::kArgument);
  EXPECT_EQ(signed_by_caller.Find("application_secret")->Source, ValueSource::kArgument);
  EXPECT_EQ(signed_by_caller.Find("consumer_key")->Source, ValueSource::kDefault);
}

TEST(ResolutionTest, AFileThatFailsStopsTheReadingThere) {
  // The broken file stands between two good ones, to show what happens to the one read before it
  // and to the one not reached.
  ConfigSetup setup(
      {.system = "[kiv-eu]\naccess_token = t\n", .user = "[kiv-eu\n", .local = "[kiv-eu]\n"},
      {{"KIV_CLIENT_ID", "from-env"}});
  const kiv::Configuration c = kiv::ResolveConfiguration("kiv-eu");
  EXPECT_EQ(c.Err.message(), "cannot load configuration: unclosed section: [kiv-eu\n");
  ASSERT_EQ(c.Files.size(), 3u);
  EXPECT_TRUE(c.Files[0].Read);
  EXPECT_FALSE(c.Files[1].Read);
  EXPECT_TRUE(c.Files[1].Exists);
  EXPECT_EQ(c.Files[1].Problem.message(), "unclosed section: [kiv-eu\n");
  EXPECT_FALSE(c.Files[2].Read);
  EXPECT_TRUE(c.Files[2].Exists);
  // The third file exists but was never tried, so it has no problem of its own; Read being false
  // is what tells it from a file that was loaded.
  EXPECT_TRUE(c.Files[2].Problem.ok());
  // What the environment gives is still shown; the files give nothing.
  EXPECT_EQ(c.Find("client_id")->Value, "from-env");
  // The system file was read and does hold access_token = t for this endpoint, yet a failure in a
  // later file drops its values as well.
  EXPECT_EQ(c.Find("access_token")->Value, "");
  EXPECT_EQ(c.Method, "");
}

TEST(ResolutionTest, MissingFilesAndAnUnknownHomeAreReported) {
  ConfigSetup setup({}, {});
  // Overrides the paths that the setup installed; its destructor still puts back the original
  // ones. The first path was never written, because all three texts are empty.
  kiv::internal::configPaths = {setup.path(0), "~/.kiv-test-does-not-exist.conf"};
  const kiv::Configuration c = kiv::ResolveConfiguration("", "", "", "ck");
  ASSERT_EQ(c.Files.size(), 2u);
  EXPECT_EQ(c.Files[0].Expanded, setup.path(0));
  EXPECT_FALSE(c.Files[0].Exists);
  EXPECT_FALSE(c.Files[0].Read);
  EXPECT_EQ(c.Files[1].Path, "~/.kiv-test-does-not-exist.conf");
  // Just the ending is checked, since the home directory depends on who runs the test.
  EXPECT_TRUE(c.Files[1].Expanded.ends_with("/.kiv-test-does-not-exist.conf"));
  // A consumer key alone names the signed method and makes a client.
  EXPECT_EQ(c.Method, "application_key/application_secret");
  // Missing files are no error, unlike the malformed one in the test above; the endpoint then
  // falls back to its default, kiv-eu.
  EXPECT_TRUE(c.Err.ok());
  EXPECT_EQ(c.Endpoint.Source, ValueSource::kDefault);
  EXPECT_EQ(c.Endpoint.Value, "kiv-eu");
}

}  // namespace
