// SPDX-License-Identifier: Apache-2.0
// The built kiv run as a user runs it against the provider's emulator: each subcommand, each
// exit status, the answer exactly as received, masking of every credential, a body from standard
// input, and Ctrl-C during a call that never ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "arguments.hpp"
#include "case_name.hpp"
#include "emulator.hpp"
#include "kiv/base/ascii.hpp"
#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"
#include "kiv_cli_process.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::emulator::Emulator;
using kiv::testing::KivProcess;
using kiv::testing::KivRun;
using kiv::testing::PrintTo;
using ::testing::HasSubstr;
using ::testing::Not;

// Credentials long enough that their masked form shows their last four characters.
constexpr const char* kAppKey = "ak-5d1f9e27c4b8-AK01";
// The six values end in six different groups of four characters, so a masked form such as ****AK01
// tells which credential was printed. Expected texts further down spell these endings out:
// ****AK01, ****CK03, ****CS05 and ****AT06 must change together with the values here.
constexpr const char* kAppSecret = "as-83c0a6e1f4d2-AS02";
constexpr const char* kConsumerKey = "ck-2b7e4f90a1c3-CK03";
constexpr const char* kClientId = "ci-9a4c2e7b1d05-CI04";
constexpr const char* kClientSecret = "cs-61f8d3b0e2a9-CS05";
constexpr const char* kAccessToken = "at-c7e19b52f4a0-AT06";

// Picks the credential variables that Env puts into kiv's environment. kNone sets none of them,
// which the cases that expect exit status 3 for missing credentials rely on.
enum class Method { kNone, kSigned, kOAuth2, kToken };

// Starts an emulator that knows all six credentials at once, so one instance can serve a run with
// whichever Method a test picks. `adjust` is called after the defaults are filled in and before
// the start, so it can override them; the clock offset test sets the provider's clock that way.
std::unique_ptr<Emulator> StartProvider(
    const std::function<void(kiv::emulator::Options&)>& adjust = nullptr) {
  kiv::emulator::Options options;
  options.provider.credentials = {.application_key = kAppKey,
                                  .application_secret = kAppSecret,
                                  .consumer_key = kConsumerKey,
                                  .client_id = kClientId,
                                  .client_secret = kClientSecret,
                                  .access_token = kAccessToken};
  // Expected outputs depend on these names and their order. The list ["vps-alpha","vps-beta"] is
  // 24 bytes long (11 + 10 for the quoted names, 3 for brackets and comma), which is the
  // Content-Length that the --include test expects.
  options.provider.servers = {"vps-alpha", "vps-beta"};
  if (adjust) adjust(options);
  auto emulator = Emulator::Start(std::move(options));
  // ADD_FAILURE records the failure but does not leave the function, so a failed start goes on to
  // return null. Callers therefore assert on the result before they use it.
  if (!emulator) ADD_FAILURE() << emulator.error().message();
  return emulator ? std::move(*emulator) : nullptr;
}

// Runs kiv against an emulator of its own for each test. GoogleTest builds a new fixture object
// per test, so the recorded requests start empty and a server that one test creates, such as
// web-2, does not show up in the list another test expects.
class KivCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = StartProvider();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies may
    // dereference provider_ without a check.
    ASSERT_NE(provider_, nullptr);
  }

  // The environment of a shell that reaches the emulator, with the credentials of `method`.
  std::map<std::string, std::string> Env(Method method) const {
    // The proxy lets kiv call the public host names, such as eu.api.kivcloud.com, and still reach
    // the emulator, whose authority SSL_CERT_FILE names. The map is the whole environment of the
    // process, so KIV_ variables set in the developer's own shell do not reach kiv.
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", home_.path().string()},
                                              {"HTTPS_PROXY", provider_->proxy_url()},
                                              {"SSL_CERT_FILE", provider_->ca_file()}};
    // One method's variables at a time: credentials of two methods together are a configuration
    // error, as the "two methods" case of the config tests shows.
    switch (method) {
      case Method::kSigned:
        env["KIV_APPLICATION_KEY"] = kAppKey;
        env["KIV_APPLICATION_SECRET"] = kAppSecret;
        env["KIV_CONSUMER_KEY"] = kConsumerKey;
        break;
      case Method::kOAuth2:
        env["KIV_CLIENT_ID"] = kClientId;
        env["KIV_CLIENT_SECRET"] = kClientSecret;
        break;
      case Method::kToken:
        env["KIV_ACCESS_TOKEN"] = kAccessToken;
        break;
      case Method::kNone:
        break;
    }
    return env;
  }

  // Runs kiv in work_ and blocks until it ends or the 60 seconds of KivProcess::Wait are over, in
  // which case the status is -1 and the process is killed. A call without a method uses signed
  // credentials, so such a run also makes a time request, which Calls leaves out.
  KivRun Kiv(const std::vector<std::string>& args, Method method = Method::kSigned,
             const std::string& input = {}) const {
    return kiv::testing::RunKiv(KIV_PATH, args, Env(method), work_.path().string(), input);
  }
  // For tests that change what Env returns before the run. It has no default for `env`, so a call
  // with arguments alone goes to the overload above. Standard input is an empty file here.
  KivRun Kiv(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) const {
    return kiv::testing::RunKiv(KIV_PATH, args, env, work_.path().string());
  }

  // The requests that reached the API, the time requests aside.
  std::vector<kiv::emulator::Exchange> Calls() const {
    // Leaves out both the time request of signed credentials and the token request of OAuth 2.0,
    // so the three methods give the same count for the same command. Targets are compared whole: a
    // time request under another base path, such as /2.0/auth/time, would stay in the list.
    std::vector<kiv::emulator::Exchange> calls;
    for (auto& x : provider_->exchanges()) {
      if (x.request.target != "/1.0/auth/time" && x.request.target != "/auth/oauth2/token") {
        calls.push_back(std::move(x));
      }
    }
    return calls;
  }

  // A test may put another emulator here, as the clock offset test does. Env reads the proxy URL
  // and the authority's file when it is called, so an environment taken before such a change would
  // still point to the old one.
  std::unique_ptr<Emulator> provider_;
  // Passed to kiv as HOME and left empty. As the config list test expects, kiv finds ~/.kiv.conf
  // through the user database, so a configuration file written here would not be read.
  kiv::testing::TempDir home_;
  // The working folder of kiv: a kiv.conf written here is the ./kiv.conf that kiv reads, and
  // "@no-such-file" in the status cases is looked up here too.
  kiv::testing::TempDir work_;
};

// ---- kiv api ----

struct ListCase {
  const char* name;
  Method method;
};

// Runs one plain listing per way to authenticate. The test body needs no branch on the method,
// because Calls drops the extra request that signing or OAuth 2.0 makes first.
class KivApiMethodTest : public KivCliTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(KivApiMethodTest, ListsTheServersCompactly) {
  const KivRun run = Kiv({"api", "/vps/"}, GetParam().method);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Standard output is a file in these runs, so the list stays on one line and ends with one line
  // break. On a terminal it would be indented, as ATerminalGetsTheAnswerIndented checks.
  EXPECT_EQ(run.out, "[\"vps-alpha\",\"vps-beta\"]\n");
  const auto calls = Calls();
  // A fatal check, since calls[0] below would read past the end of an empty vector.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, "GET");
  EXPECT_EQ(calls[0].request.target, "/1.0/vps/");
  // No --endpoint is given, so this is the host of the default endpoint, kiv-eu. It stays the
  // public name although the request travels through the emulator's proxy.
  EXPECT_EQ(calls[0].request.Header("Host"), "eu.api.kivcloud.com");
  EXPECT_EQ(calls[0].status, 200);
}

INSTANTIATE_TEST_SUITE_P(Methods, KivApiMethodTest,
                         ::testing::Values(ListCase{"signed", Method::kSigned},
                                           ListCase{"oauth2", Method::kOAuth2},
                                           ListCase{"access token", Method::kToken}),
                         kiv::testing::ByCaseName());

// No --method is given: the body alone turns the request into a POST. The test also tells apart
// what is sent from what is printed, as the body keeps its space after the colon and the printed
// answer has none.
TEST_F(KivCliTest, DataMakesAPostWithThatBody) {
  const KivRun run = Kiv({"api", "/vps/", "--data", R"({"name": "web-2"})"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"name\":\"web-2\",\"state\":\"installing\"}\n");
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, "POST");
  EXPECT_EQ(calls[0].request.body, R"({"name": "web-2"})");
  EXPECT_EQ(calls[0].request.Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_EQ(calls[0].status, 201);
  // A second run against the same emulator, to see that the POST really added a server. `calls`
  // was taken before it, so the count of one above is not affected.
  EXPECT_EQ(Kiv({"api", "/vps/"}).out, "[\"vps-alpha\",\"vps-beta\",\"web-2\"]\n");
}

// Members in their order, numbers beyond any machine type, escapes: all travel both ways as
// they stand, from standard input to the server and from its answer to standard output.
TEST_F(KivCliTest, BodyFromStandardInputAndAnswerTravelExactly) {
  const std::string body =
      " {\"z\": 1.10, \"a\": [123456789012345678901234567890, -0, 1E+2, 0.1e-400],"
      " \"s\": \"\\u00e9\\/ [x] {y}, \\\"q\\\"\", \"e\": {}, \"n\": null}\n";
  const KivRun run = Kiv({"api", "--method", "PUT", "/echo", "--data", "@-"}, Method::kToken, body);
  EXPECT_EQ(run.status, 0) << run.err;
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, "PUT");
  EXPECT_EQ(calls[0].request.body, body);
  // The answer loses only the white space between tokens. The spaces inside the string, as in "[x]
  // {y}, ", are part of the value and stay, so compacting must know where a string begins and
  // ends.
  EXPECT_EQ(run.out,
            "{\"z\":1.10,\"a\":[123456789012345678901234567890,-0,1E+2,0.1e-400],"
            "\"s\":\"\\u00e9\\/ [x] {y}, \\\"q\\\"\",\"e\":{},\"n\":null}\n");
}

TEST_F(KivCliTest, BodyFromAFile) {
  const std::string file = work_.Write("body.json", "[1,2]");
  // Covers the glued spelling --data=@FILE; the test above gives the option and its value as two
  // arguments. The path after the "@" is absolute, so the working folder plays no part.
  const KivRun run = Kiv({"api", "/echo", "--data=@" + file}, Method::kSigned);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[1,2]\n");
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, "POST");
}

TEST_F(KivCliTest, AnEmptyAnswerWritesNothing) {
  const KivRun run = Kiv({"api", "--method", "DELETE", "/echo"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The line break that ends other answers must not be written for an empty body, or a script
  // would read an empty line where there was no answer.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(KivCliTest, IncludeWritesTheStatusAndHeadersFirst) {
  const KivRun run = Kiv({"api", "--include", "/vps/"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The emulator gives the query ID per request, so the expected text takes it from the recorded
  // exchange. Header lines end in a bare line feed here, and the length of 24 is that of the body,
  // without the line break that kiv adds after it.
  EXPECT_EQ(run.out,
            "HTTP/1.1 200 OK\nContent-Type: application/json; charset=utf-8\nX-Kiv-QueryID: " +
                calls[0].query_id + "\nContent-Length: 24\n\n[\"vps-alpha\",\"vps-beta\"]\n");
}

// The command lines gh api users type: each sends the request it says.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;  // FILE stands for a file holding {"from":"file"}
  std::string method;
  // Holds the /1.0 of the base URL, which the command line does not contain: "/vps/" is typed and
  // "/1.0/vps/" is expected.
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // that the request carries
  std::string out;                                           // all of standard output
};

// Uses the access token, so the command line's request needs neither a time request nor a token
// request before it.
class KivApiOptionTest : public KivCliTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(KivApiOptionTest, SendsWhatTheCommandLineSays) {
  const OptionCase& c = GetParam();
  const std::string file = work_.Write("body.json", R"({"from":"file"})");
  std::vector<std::string> args;
  // Each argument is copied because the case itself is const. The four letters FILE are replaced
  // and the text around them stays, so "f=@FILE" becomes "f=@" followed by the path of body.json.
  for (std::string a : c.args) {
    if (const std::size_t at = a.find("FILE"); at != std::string::npos) a.replace(at, 4, file);
    args.push_back(a);
  }
  const KivRun run = Kiv(args, Method::kToken);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, c.out);
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, c.method);
  EXPECT_EQ(calls[0].request.target, c.target);
  EXPECT_EQ(calls[0].request.body, c.body);
  // Looks at the named headers alone; others that kiv or the library adds do not fail the case.
  for (const auto& [name, value] : c.headers) {
    EXPECT_EQ(calls[0].request.Header(name), value) << name;
  }
}

// What kiv prints for the two servers of StartProvider, in their order and closed by one line
// break. It holds as long as the test adds no server.
const std::string kServers = "[\"vps-alpha\",\"vps-beta\"]\n";

// The rows on fields show the difference between the two options. -f keeps the text, so n=4 is
// sent as the string "4". -F sends -4.5e1, true and null as JSON values and falls back to a string
// for other text: 04x is no JSON number and becomes "04x". With @FILE the file's content goes in
// as an escaped string, not as an object. -X PUT takes precedence over the POST that fields would
// choose.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, KivApiOptionTest,
    ::testing::Values(
        OptionCase{"short method, lower case",
                   {"api", "-X", "get", "/vps/"},
                   "GET",
                   "/1.0/vps/",
                   "",
                   {},
                   kServers},
        OptionCase{"method glued and after the path",
                   {"api", "/vps/", "-Xget"},
                   "GET",
                   "/1.0/vps/",
                   "",
                   {},
                   kServers},
        OptionCase{"long option with =",
                   {"api", "--method=GET", "/vps/"},
                   "GET",
                   "/1.0/vps/",
                   "",
                   {},
                   kServers},
        OptionCase{
            "-- ends the options", {"api", "--", "/vps/"}, "GET", "/1.0/vps/", "", {}, kServers},
        OptionCase{"silent", {"api", "/vps/", "--silent"}, "GET", "/1.0/vps/", "", {}, ""},
        OptionCase{"fields make a POST of an object",
                   {"api", "/echo", "-f", "name=web-2", "-f", "n=4"},
                   "POST",
                   "/1.0/echo",
                   R"({"name":"web-2","n":"4"})",
                   {{"Content-Type", "application/json;charset=utf-8"}},
                   "{\"name\":\"web-2\",\"n\":\"4\"}\n"},
        OptionCase{
            "typed fields, and -X wins",
            {"api", "-X", "PUT", "/echo", "-F", "n=-4.5e1", "-F", "b=true", "-F", "z=null", "-F",
             "s=04x", "-F", "f=@FILE", "--field", "q=\"quoted\""},
            "PUT",
            "/1.0/echo",
            R"({"n":-4.5e1,"b":true,"z":null,"s":"04x","f":"{\"from\":\"file\"}","q":"\"quoted\""})",
            {},
            R"({"n":-4.5e1,"b":true,"z":null,"s":"04x","f":"{\"from\":\"file\"}","q":"\"quoted\""})"
            "\n"},
        OptionCase{"input",
                   {"api", "/echo", "--input", "FILE"},
                   "POST",
                   "/1.0/echo",
                   R"({"from":"file"})",
                   {},
                   "{\"from\":\"file\"}\n"},
        OptionCase{"headers, repeated and replacing",
                   {"api", "-H", "X-Trace: one", "/vps/", "--header=Accept: application/x-test",
                    "-H", "X-Empty:"},
                   "GET",
                   "/1.0/vps/",
                   "",
                   {{"X-Trace", "one"}, {"Accept", "application/x-test"}, {"X-Empty", ""}},
                   kServers}),
    kiv::testing::ByCaseName());

// -H belongs to the call: the time request that signing makes first goes out as the library
// sends it, and --verbose shows it so.
TEST_F(KivCliTest, HeadersGoOnTheCallAloneNotOnTheTimeRequest) {
  // Runs with the default signed credentials, since the test needs a run that makes a time request
  // before the call.
  const KivRun run =
      Kiv({"api", "-v", "-H", "X-Trace: one", "-H", "Accept: application/x-test", "/vps/"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Asked of the emulator directly, because Calls leaves this target out.
  const auto time = provider_->exchanges("/1.0/auth/time");
  ASSERT_EQ(time.size(), 1u);
  EXPECT_EQ(time[0].request.Header("X-Trace"), "");
  EXPECT_EQ(time[0].request.Header("Accept"), "application/json");
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.Header("X-Trace"), "one");
  EXPECT_EQ(calls[0].request.Header("Accept"), "application/x-test");

  // The head of the call divides the --verbose text in two. The time request goes out first, so
  // what stands before this line belongs to it and what follows belongs to the call.
  const std::size_t call_head = run.err.find("> GET https://eu.api.kivcloud.com/1.0/vps/\n");
  // A fatal check: with npos, the later substr(call_head) would throw std::out_of_range instead of
  // reporting the text that kiv wrote.
  ASSERT_NE(call_head, std::string::npos) << run.err;
  const std::string time_part = run.err.substr(0, call_head);
  EXPECT_THAT(time_part, HasSubstr("> GET https://eu.api.kivcloud.com/1.0/auth/time\n"));
  EXPECT_THAT(time_part, HasSubstr("> Accept: application/json\n"));
  EXPECT_THAT(time_part, Not(HasSubstr("X-Trace")));
  EXPECT_THAT(run.err.substr(call_head), HasSubstr("> X-Trace: one\n"));
}

// On a terminal the answer is indented; `script` gives kiv one.
TEST_F(KivCliTest, ATerminalGetsTheAnswerIndented) {
  if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1)";
  // script runs the command on a pseudo-terminal: -c gives the command, -q drops script's own
  // messages, -e passes on the command's exit status so that run.status is kiv's, and /dev/null
  // takes the recording.
  const KivRun run = kiv::testing::RunKiv(
      "/usr/bin/script", {"-qec", std::string(KIV_PATH) + " api /vps/", "/dev/null"},
      Env(Method::kToken), work_.path().string());
  EXPECT_EQ(run.status, 0) << run.err;
  // The terminal driver turns each line feed into a carriage return and a line feed, hence \r\n
  // although kiv itself writes a plain line feed.
  EXPECT_EQ(run.out, "[\r\n  \"vps-alpha\",\r\n  \"vps-beta\"\r\n]\r\n");
}

// One command line and all that can be seen of it. In the rows below, 1 stands for an error that
// the API answered, 2 for a command line that kiv refuses, 3 for a configuration that gives no
// client, and 4 for a call that got no answer.
struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  Method method;
  int status;
  std::string err;    // a regular expression for all of standard error
  bool sends;         // whether any API call reaches the emulator
  // Rows that leave this out expect an empty standard output, so a usage error must write to
  // standard error alone.
  std::string out{};  // all of standard output: an error answer's body, as received, ended
};

class KivApiStatusTest : public KivCliTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(KivApiStatusTest, ExitsWithItsStatus) {
  const StatusCase& c = GetParam();
  const KivRun run = Kiv(c.args, c.method);
  EXPECT_EQ(run.status, c.status) << run.err;
  // regex_match must cover the whole text, and "." does not match a line break in this grammar. A
  // pattern such as "...\n.*\n" therefore fixes the number of lines too: one extra line of output
  // fails the case.
  EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
  EXPECT_EQ(run.out, c.out);
  // False for the usage errors, which kiv must find before it calls the API. Time and token
  // requests do not count here, as Calls drops them.
  EXPECT_EQ(!Calls().empty(), c.sends);
}

// The library's text, then where the credentials go.
const std::string kMissing =
    "kiv: missing authentication information, you need to provide one of the following: "
    "application_key/application_secret, client_id/client_secret, or access_token\n"
    "kiv: give one method's variables \\(KIV_APPLICATION_KEY, KIV_APPLICATION_SECRET and "
    "KIV_CONSUMER_KEY; KIV_CLIENT_ID and KIV_CLIENT_SECRET; or KIV_ACCESS_TOKEN\\), or the same "
    "keys in lower case \\(application_key = \\.\\.\\.\\) in the section \\[kiv-eu\\] of "
    "/etc/kiv.conf, ~/.kiv.conf or ./kiv.conf\n";

// Some rows rest on how options are parsed. "--inp" is accepted because --include shares just
// "--in" with --input, and the message then names the option in full. "-iq" is two short options,
// of which "q" is the one refused. Header names are refused whatever their case and are repeated
// as typed, so "authorization" appears in lower case. Parentheses, brackets and similar signs in
// the messages are escaped because `err` is a regular expression.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, KivApiStatusTest,
    ::testing::Values(
        StatusCase{
            "error answer",
            {"api", "/nothing/here"},
            Method::kSigned,
            1,
            "kiv: DOVudidi API error \\(status code 404\\): Client::NotFound: \"No such "
            "path: /1.0/nothing/here\" \\(X-KIV-Query-Id: kiv-emulator-[0-9]+\\)\n",
            true,
            "{\"class\":\"Client::NotFound\",\"message\":\"No such path: /1.0/nothing/here\"}\n"},
        StatusCase{"refused without credentials",
                   {"api", "--no-auth", "/vps/"},
                   Method::kToken,
                   1,
                   "kiv: DOVudidi API error \\(status code 401\\): Client::Unauthorized: "
                   "\"Missing credentials\" .*\n",
                   true,
                   "{\"class\":\"Client::Unauthorized\",\"message\":\"Missing credentials\"}\n"},
        StatusCase{"no path",
                   {"api"},
                   Method::kSigned,
                   2,
                   "kiv api: a PATH is needed, such as /vps/\nTry 'kiv api --help'.\n",
                   false},
        StatusCase{"path without slash",
                   {"api", "vps/"},
                   Method::kSigned,
                   2,
                   "kiv api: the PATH begins with \"/\": \"vps/\"\nTry 'kiv api --help'.\n",
                   false},
        StatusCase{"body not JSON",
                   {"api", "/vps/", "--data", "{\"name\": web}"},
                   Method::kSigned,
                   2,
                   "kiv api: --data is not JSON: json: parse error .*\nTry 'kiv api --help'.\n",
                   false},
        StatusCase{"two values as body",
                   {"api", "/vps/", "--data", "1 2"},
                   Method::kSigned,
                   2,
                   "kiv api: --data is not JSON: json: .*\n.*\n",
                   false},
        StatusCase{"body file missing",
                   {"api", "/vps/", "--data", "@no-such-file"},
                   Method::kSigned,
                   2,
                   "kiv api: --data: cannot open \"no-such-file\": No such file or directory\n.*\n",
                   false},
        StatusCase{
            "input file missing",
            {"api", "/vps/", "--inp=/nonexistent"},
            Method::kSigned,
            2,
            "kiv api: --input: cannot open \"/nonexistent\": No such file or directory\n.*\n",
            false},
        StatusCase{"unknown option",
                   {"api", "/vps/", "--colour"},
                   Method::kSigned,
                   2,
                   "kiv api: unknown option \"--colour\"\n.*\n",
                   false},
        StatusCase{"paginate, which the API gives nothing to follow for",
                   {"api", "/vps/", "--paginate"},
                   Method::kSigned,
                   2,
                   "kiv api: --paginate: the Kiv API has no convention of pages \\(no link to a "
                   "next one\\) that kiv could follow\nTry 'kiv api --help'.\n",
                   false},
        StatusCase{"retry out of range",
                   {"api", "/vps/", "--retry", "11"},
                   Method::kSigned,
                   2,
                   "kiv api: --retry takes a number from 0 to 10: \"11\"\n.*\n",
                   false},
        StatusCase{"two paths",
                   {"api", "/vps/", "/auth/time"},
                   Method::kSigned,
                   2,
                   "kiv api: one PATH only: \"/auth/time\"\n.*\n",
                   false},
        StatusCase{"unknown short option",
                   {"api", "-iq", "/vps/"},
                   Method::kSigned,
                   2,
                   "kiv api: unknown option \"-q\"\n.*\n",
                   false},
        StatusCase{"method without a value",
                   {"api", "/vps/", "-X"},
                   Method::kSigned,
                   2,
                   "kiv api: -X needs a value\n.*\n",
                   false},
        StatusCase{"flag with a value",
                   {"api", "/vps/", "--include=yes"},
                   Method::kSigned,
                   2,
                   "kiv api: --include takes no value\n.*\n",
                   false},
        StatusCase{"credential header",
                   {"api", "/vps/", "-H", "authorization: Bearer mine"},
                   Method::kSigned,
                   2,
                   "kiv api: -H cannot set authorization, which kiv sets from the "
                   "configuration\n.*\n",
                   false},
        StatusCase{"signing header",
                   {"api", "/vps/", "-H", "X-Kiv-Timestamp: 1"},
                   Method::kSigned,
                   2,
                   "kiv api: -H cannot set X-Kiv-Timestamp, .*\n.*\n",
                   false},
        // Names that kiv refuses beside those the library refuses itself.
        StatusCase{"cookie header",
                   {"api", "/vps/", "-H", "Cookie: a=b"},
                   Method::kSigned,
                   2,
                   "kiv api: -H cannot set Cookie, .*\n.*\n",
                   false},
        StatusCase{"user agent header",
                   {"api", "/vps/", "-H", "user-agent: mine"},
                   Method::kSigned,
                   2,
                   "kiv api: -H cannot set user-agent, .*\n.*\n",
                   false},
        StatusCase{"header value with a line break",
                   {"api", "/vps/", "-H", "X-A: a\r\nX-Kiv-Signature: b"},
                   Method::kSigned,
                   2,
                   "kiv api: -H: the value of X-A holds CR, LF or NUL\n.*\n",
                   false},
        StatusCase{"header without a colon",
                   {"api", "/vps/", "-H", "X-A"},
                   Method::kSigned,
                   2,
                   "kiv api: -H takes \"Name: value\": \"X-A\"\n.*\n",
                   false},
        StatusCase{"fields and a body",
                   {"api", "/vps/", "--data", "{}", "-f", "a=b"},
                   Method::kSigned,
                   2,
                   "kiv api: -f and -F build the body: not with --data or --input\n.*\n",
                   false},
        StatusCase{"field without a key",
                   {"api", "/vps/", "-F", "=b"},
                   Method::kSigned,
                   2,
                   "kiv api: -F takes key=value: \"=b\"\n.*\n",
                   false},
        StatusCase{"unknown command",
                   {"apis"},
                   Method::kSigned,
                   2,
                   "kiv: unknown command \"apis\"\nTry 'kiv --help'.\n",
                   false},
        StatusCase{"no credentials", {"api", "/vps/"}, Method::kNone, 3, kMissing, false},
        StatusCase{
            "unknown endpoint",
            {"api", "--endpoint", "kiv-mars", "/vps/"},
            Method::kSigned,
            3,
            "kiv: unknown endpoint 'kiv-mars', consider checking 'Endpoints' list or "
            "using an URL\nkiv: the endpoint names are dulmar-ca, dulmar-eu, kiv-ca, kiv-eu, "
            "kiv-us, pelkon-ca and pelkon-eu; a base URL \\(a text holding \"/\", such as "
            "https://eu.api.kivcloud.com/1.0\\) serves too\n",
            false},
        StatusCase{"nothing listens",
                   {"api", "--endpoint", "https://127.0.0.1:1/1.0", "/vps/"},
                   Method::kToken,
                   4,
                   "kiv: .*\n",
                   false}),
    kiv::testing::ByCaseName());

// The fields of a GET are its query, which the signature covers: the emulator checks it.
TEST_F(KivCliTest, FieldsOfAGetBecomeItsSignedQuery) {
  const std::string file = work_.Write("value.txt", "from a file");
  // Spells the query encoding out. A space becomes "+", "&" in a key %26, "+" %2B and "/" %2F; "~"
  // becomes %7E while "*" stays, and the two UTF-8 bytes of the accented letter become %C3%A9. A
  // null leaves an empty value (z=), true is written as text, and @ takes the file's content. In
  // the second case the path already has a query, so the field is joined with "&" instead of "?".
  struct {
    std::vector<std::string> args;
    std::string target;
  } const cases[] = {
      {{"api", "-X", "get", "/vps/", "-f", "state=run ning", "-F", "n=4", "-F", "z=null", "-F",
        "b=true", "-f", "k&=\xc3\xa9~*+/", "-F", "f=@" + file},
       "/1.0/vps/?state=run+ning&n=4&z=&b=true&k%26=%C3%A9%7E*%2B%2F&f=from+a+file"},
      {{"api", "--method=GET", "/vps/?sort=name", "-f", "x=1"}, "/1.0/vps/?sort=name&x=1"},
  };
  for (const auto& c : cases) {
    // Both cases use the same emulator, whose record keeps growing, so the new call is counted
    // from here and read from the back of the list.
    const std::size_t before = Calls().size();
    const KivRun run = Kiv(c.args, Method::kSigned);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kServers);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& request = calls.back().request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, c.target);
    // With the fields in the query there must be no body, and so no Content-Type either.
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.Header("Content-Type"), "");
    EXPECT_FALSE(request.Header("X-Kiv-Signature").empty());
    // The emulator answers a wrong signature with status 400, as a case of config check shows. A
    // 200 therefore means that the signature was made over the target with its query as sent.
    EXPECT_EQ(calls.back().status, 200);
  }
}

// An error answer's body in a pipe ends with a line break, as an answer does, and gets no second
// one.
TEST_F(KivCliTest, AnErrorBodyEndsWithALineBreak) {
  auto env = Env(Method::kToken);
  // The server of this test stands apart from the emulator, so kiv must not go through the
  // emulator's proxy, and the next line replaces the emulator's authority with that of the test
  // PKI.
  env.erase("HTTPS_PROXY");
  env["SSL_CERT_FILE"] = kiv::testing::TestPKI::Get().ca_file;
  // The first body has no line break and must get one; the second, "down\n", has its own and must
  // come out unchanged, not as "down\n\n".
  for (const std::string& sent : {std::string(R"({"message":"down"})"), std::string("down\n")}) {
    kiv::testing::TlsServer server(
        [sent](const kiv::testing::ReceivedRequest&, kiv::testing::ServerExchange& x) {
          x.Send(kiv::testing::Reply::Json(sent, 500));
        });
    const KivRun run = Kiv({"api", "--endpoint", server.url() + "/1.0", "/vps/"}, env);
    // Status 500 is an answer of the API, so kiv exits with 1 and not 4, and the body still goes
    // to standard output.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, sent.ends_with('\n') ? sent : sent + "\n");
  }
}

// The emulator's own API port, reached without its authority: the certificate is refused.
TEST_F(KivCliTest, AnUntrustedCertificateIsATransportFailure) {
  auto env = Env(Method::kToken);
  env["SSL_CERT_FILE"] = kiv::testing::TestPKI::Get().ca_file;  // another authority
  const KivRun run = Kiv({"api", "--endpoint", provider_->base_url(), "/vps/"}, env);
  // Status 4 and not 1: the connection failed before the API could answer.
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_THAT(run.err, HasSubstr("certificate"));
  // The certificate is refused during the handshake, before a request and the token in it are
  // sent, so the emulator has nothing on record.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(KivCliTest, RetryTriesAgainAfterUnavailable) {
  // Atomic because the handler runs on another thread: this thread is blocked waiting for kiv
  // while the server answers.
  std::atomic<int> seen{0};
  kiv::testing::TlsServer server(
      [&](const kiv::testing::ReceivedRequest&, kiv::testing::ServerExchange& x) {
        // The first request after a reset of `seen` gets 503 and later ones get 200, so the
        // outcome depends on whether kiv asks a second time.
        x.Send(++seen == 1 ? kiv::testing::Reply::Json(R"({"message":"busy"})", 503)
                           : kiv::testing::Reply::Json("[\"a\"]", 200));
      });
  auto env = Env(Method::kToken);
  env.erase("HTTPS_PROXY");
  env["SSL_CERT_FILE"] = kiv::testing::TestPKI::Get().ca_file;
  // Without --retry the first 503 is final: kiv reports it and exits with 1. The answer carries
  // neither a class nor a query ID, so the expected message below holds nothing but the status
  // code and the text.
  const KivRun once = Kiv({"api", "--endpoint", server.url() + "/1.0", "/vps/"}, env);
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.err, "kiv: DOVudidi API error (status code 503): \"busy\"\n");
  // Makes the second run meet the 503 again; without the reset it would get 200 at once and prove
  // nothing about retries.
  seen = 0;
  const KivRun again =
      Kiv({"api", "--endpoint", server.url() + "/1.0", "--retry", "2", "/vps/"}, env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "[\"a\"]\n");
  // One refused request and one that succeeded. --retry 2 would allow a third, which must not be
  // sent after a success.
  EXPECT_EQ(seen.load(), 2);
}

// What each credential looks like, and every text that would give one away.
struct VerboseCase {
  const char* name;
  Method method;
  std::vector<std::string> shown;  // lines --verbose must write
};

class KivApiVerboseTest : public KivCliTest, public ::testing::WithParamInterface<VerboseCase> {};

// Searches the --verbose text for the lines it must have and for secrets it must not have. The
// secrets come from three places: the fixed credentials, the tokens the emulator issued, and the
// signatures and Authorization values that kiv really sent.
TEST_P(KivApiVerboseTest, ShowsEachHeadWithEveryCredentialMasked) {
  const VerboseCase& c = GetParam();
  const KivRun run = Kiv({"api", "--verbose", "/vps/", "--method", "GET"}, c.method);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[\"vps-alpha\",\"vps-beta\"]\n");
  EXPECT_THAT(run.err, HasSubstr("> GET https://eu.api.kivcloud.com/1.0/vps/\n"));
  EXPECT_THAT(run.err, HasSubstr("< 200 OK\n"));
  for (const std::string& line : c.shown) EXPECT_THAT(run.err, HasSubstr(line));

  // All six fixed credentials are looked for, not just those of the method in use.
  std::vector<std::string> secrets = {kAppKey,   kAppSecret,    kConsumerKey,
                                      kClientId, kClientSecret, kAccessToken};
  // These come into being during the run, so they can be collected only after kiv has ended.
  for (const std::string& token : provider_->IssuedTokens()) secrets.push_back(token);
  for (const auto& x : provider_->exchanges()) {
    for (const char* header : {"X-Kiv-Signature", "Authorization"}) {
      const std::string value = x.request.Header(header);
      // Takes the part after the first space, so "Bearer abc" gives "abc". A value without a
      // space, such as a signature, is kept whole: find returns npos, and npos + 1 wraps round to
      // 0. Empty values are left out because each text contains the empty string and the check
      // below would fail.
      if (!value.empty()) secrets.push_back(value.substr(value.find(' ') + 1));
    }
  }
  for (const std::string& secret : secrets) {
    EXPECT_THAT(run.err, Not(HasSubstr(secret))) << secret;
    // Nor its first half, which a mask that kept the front would show.
    EXPECT_THAT(run.err, Not(HasSubstr(secret.substr(0, secret.size() / 2)))) << secret;
  }
}

// The oauth2 row ends at the stars because its token is issued during the run and its last four
// characters are not known here. The other rows can name the endings of the constants at the top.
INSTANTIATE_TEST_SUITE_P(
    Methods, KivApiVerboseTest,
    ::testing::Values(VerboseCase{"signed",
                                  Method::kSigned,
                                  {"> GET https://eu.api.kivcloud.com/1.0/auth/time",
                                   "> X-Kiv-Application: ****AK01", "> X-Kiv-Consumer: ****CK03"}},
                      VerboseCase{"oauth2", Method::kOAuth2, {"> Authorization: Bearer ****"}},
                      VerboseCase{
                          "access token", Method::kToken, {"> Authorization: Bearer ****AT06"}}),
    kiv::testing::ByCaseName());

// Ctrl-C while the server stays silent: the call is cancelled through its context at once.
TEST_F(KivCliTest, InterruptCancelsAStalledCall) {
  // Uses KivProcess directly, since RunKiv returns only after the end and leaves no moment to send
  // a signal. With the access token, the stalled call is the request that the interrupt meets.
  KivProcess kiv(KIV_PATH, {"api", "/stall"}, Env(Method::kToken), work_.path().string());
  // Waits up to 10 seconds (1000 times 10 ms) until the emulator has the request on record. A
  // signal sent earlier could hit kiv while it is still starting, which is a different case.
  for (int i = 0; i < 1000 && provider_->exchanges("/1.0/stall").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // If the request did not arrive, the test ends here and the destructor of KivProcess kills and
  // reaps the child.
  ASSERT_EQ(provider_->exchanges("/1.0/stall").size(), 1u);
  kiv.Signal(SIGINT);
  const KivRun run = kiv.Wait(std::chrono::seconds(20));
  // 130 is 128 + 2, the shell's way to report SIGINT, but kiv must return it as its own exit
  // status. Had the signal killed the process, or had it outlived the 20 seconds, Wait would give
  // -1.
  EXPECT_EQ(run.status, 130);
  // Not the fallback that ends a process stuck outside any context.
  EXPECT_EQ(run.err, "kiv: interrupted\n");
  EXPECT_EQ(run.out, "");
}

// The time request of signed credentials runs outside any context (the library measures the
// clock offset so): Ctrl-C cannot cancel it, and kiv ends itself shortly after, saying so. The
// base URL's "?" turns the time request's path into a query of the silent path.
TEST_F(KivCliTest, InterruptEndsWorkThatNoContextReaches) {
  // Addresses the emulator's own port. With /auth/time appended, this base gives the target
  // /1.0/stall?/auth/time, whose path is /1.0/stall; the loop below waits for that target.
  const std::string base =
      "https://127.0.0.1:" + std::to_string(provider_->tls_port()) + "/1.0/stall?";
  // Signed credentials are essential here, because the request that stalls is the time request
  // made for signing.
  KivProcess kiv(KIV_PATH, {"api", "--endpoint", base, "/vps/"}, Env(Method::kSigned),
                 work_.path().string());
  for (int i = 0; i < 1000 && provider_->exchanges("/1.0/stall?/auth/time").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(provider_->exchanges("/1.0/stall?/auth/time").size(), 1u);
  kiv.Signal(SIGINT);
  const KivRun run = kiv.Wait(std::chrono::seconds(20));
  EXPECT_EQ(run.status, 130);
  // The exit status is the same as for a cancelled call, so this text is what tells the two ways
  // out apart.
  EXPECT_EQ(run.err, "kiv: interrupted during work that cannot be cancelled\n");
  EXPECT_EQ(run.out, "");
}

// ---- kiv config ----

// The user's own ~/.kiv.conf (found through the user database, not HOME) and /etc/kiv.conf are
// not the test's to write: the files of each source are held to account in the library's tests.
std::string RealHome() {
  // getpwuid returns null when the user has no entry, as can happen in a container; the result is
  // then an empty string instead of a read through a null pointer.
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Serves both to decide whether the test below can run and to build the path that it expects in
// the output.
std::string RealHomeFile() {
  return RealHome() + "/.kiv.conf";
}

TEST_F(KivCliTest, ConfigListShowsEachValueWithItsSource) {
  const std::string home_file = RealHomeFile();
  // The expected text says that both files do not exist, and their values could change the table,
  // so a machine that has either one cannot run this test.
  if (std::filesystem::exists(home_file) || std::filesystem::exists("/etc/kiv.conf")) {
    GTEST_SKIP() << "this machine has configuration files of its own";
  }
  // The [default] section picks the endpoint kiv-ca, which in turn makes [kiv-ca] the section that
  // is read. %(base)s is replaced by the value of `base`, although that key stands after its use:
  // application_secret becomes secret-local-LOCL and is shown as ****LOCL.
  work_.Write("kiv.conf",
              "[default]\nendpoint = kiv-ca\n[kiv-ca]\nconsumer_key = consumer-from-file-FILE\n"
              "application_secret = %(base)s-LOCL\nbase = secret-local\n");
  auto env = Env(Method::kNone);
  // Puts one value in the environment while the others of the same method come from the file, so
  // that the table must name a source per value.
  env["KIV_APPLICATION_KEY"] = kAppKey;
  const KivRun run = Kiv({"config", "list"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "  KEY                 VALUE                   SOURCE\n"
            "  endpoint            kiv-ca                  file ./kiv.conf [default]\n"
            "  application_key     ****AK01                environment KIV_APPLICATION_KEY\n"
            "  application_secret  ****LOCL                file ./kiv.conf [kiv-ca]\n"
            "  consumer_key        ****FILE                file ./kiv.conf [kiv-ca]\n"
            "  client_id           -                       not set\n"
            "  client_secret       -                       not set\n"
            "  access_token        -                       not set\n"
            "\n"
            "configuration files, in the order they are read:\n"
            "  /etc/kiv.conf   does not exist\n"
            "  ~/.kiv.conf     " +
                home_file +
                ": does not exist\n"
                "  ./kiv.conf      read\n"
                "  ~ is " +
                RealHome() +
                ", from the user database (HOME is not looked at)\n"
                "\n"
                "base URL        https://ca.api.kivcloud.com/1.0\n"
                "authentication  application_key/application_secret (signed)\n"
                "result          a client can be made\n");
  // The exact comparison above reports a difference in any column; these two checks name the worst
  // one, the hidden front part of a secret from the file.
  EXPECT_THAT(run.out, Not(HasSubstr("secret-local")));
  EXPECT_THAT(run.out, Not(HasSubstr("from-file")));
  EXPECT_EQ(run.err, "");
}

TEST_F(KivCliTest, ConfigListNamesTheArgumentAndTheTokenUrl) {
  const KivRun run = Kiv({"config", "list", "--endpoint", "kiv-us"}, Method::kOAuth2);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("  endpoint            kiv-us                  command line "
                                 "(--endpoint)\n"));
  EXPECT_THAT(run.out, HasSubstr("  client_secret       ****CS05                environment "
                                 "KIV_CLIENT_SECRET\n"));
  EXPECT_THAT(run.out, HasSubstr("token URL       https://www.kivcloud.us/auth/oauth2/token\n"));
  EXPECT_THAT(run.out, HasSubstr("authentication  client_id/client_secret (OAuth 2.0)\n"));
}

struct ConfigErrorCase {
  const char* name;
  // When empty, no ./kiv.conf is written, and the table must say that the file does not exist.
  std::string local_file;
  Method method;
  std::string file_line;  // the line of ./kiv.conf
  std::string left_out;   // what kiv leaves out of the text: the malformed line, if any
};

class KivConfigErrorTest : public KivCliTest,
                           public ::testing::WithParamInterface<ConfigErrorCase> {};

// The error that config list shows is the one kiv.get (NewClient) reports, word for word, but
// for the malformed line that it leaves out.
TEST_P(KivConfigErrorTest, ListShowsTheErrorOfNewClient) {
  // Runs kiv and the separate kiv.get program with the same environment and working folder, so
  // both load the same configuration and must fail for the same reason.
  const ConfigErrorCase& c = GetParam();
  if (!c.local_file.empty()) work_.Write("kiv.conf", c.local_file);
  const KivRun run = Kiv({"config", "list"}, c.method);
  EXPECT_EQ(run.status, 3);
  const kiv::testing::ProcessResult get =
      kiv::testing::RunProcess(KIV_GET_PATH, Env(c.method), work_.path().string());
  // The comparison below relies on this form, Error: followed by a quoted text, so another output
  // ends the test here.
  ASSERT_TRUE(get.out.starts_with("Error: \"")) << get.out;
  // 17 is the length of the text searched for: the line break, "error" and 11 spaces. error_line
  // is thus where the message starts.
  const std::size_t error_line = run.out.find("\nerror           ") + 17;
  // The message is taken with its final line break, which the next step cuts off again.
  const std::string message =
      run.out.substr(error_line, run.out.find('\n', error_line) + 1 - error_line);
  // kiv.get quotes the text; config list quotes it only when it holds a line break.
  std::string quoted = message.substr(0, message.size() - 1);
  // An unquoted message first gets back the part that kiv left out and is then quoted as kiv.get
  // quotes it. For the malformed file, ": stray line\n" is appended, so the quoted text ends with
  // the line from the file and its line break. In the other rows left_out is empty and nothing is
  // added.
  if (!quoted.starts_with('"')) quoted = kiv::Quote(quoted + c.left_out);
  EXPECT_EQ("Error: " + quoted + "\n", get.out);
  EXPECT_THAT(run.out, HasSubstr(c.file_line + "\n"));
  // The "result" line belongs to a configuration that works, so it must not stand beside an error.
  EXPECT_THAT(run.out, Not(HasSubstr("result ")));
}

// The rows use [kiv-eu], the section of the default endpoint. "two methods" joins a token from the
// file with signed credentials from the environment, and "half a pair" gives a client_id without
// its secret.
INSTANTIATE_TEST_SUITE_P(
    Errors, KivConfigErrorTest,
    ::testing::Values(ConfigErrorCase{"no credentials", "", Method::kNone,
                                      "  ./kiv.conf      does not exist", ""},
                      ConfigErrorCase{"two methods", "[kiv-eu]\naccess_token = from-file-token\n",
                                      Method::kSigned, "  ./kiv.conf      read", ""},
                      ConfigErrorCase{"half a pair", "[kiv-eu]\nclient_id = only-the-id\n",
                                      Method::kNone, "  ./kiv.conf      read", ""},
                      ConfigErrorCase{
                          "malformed file", "[kiv-eu]\nstray line\n", Method::kSigned,
                          "  ./kiv.conf      not read: line 2: key-value delimiter not found",
                          ": stray line\n"}),
    kiv::testing::ByCaseName());

TEST_F(KivCliTest, ConfigCheckMeasuresTheClockOffset) {
  // Replaces the emulator of SetUp by one whose clock runs an hour ahead. This must come before
  // the run, as Env takes the addresses from provider_.
  provider_ = StartProvider([](kiv::emulator::Options& o) {
    o.provider.clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  });
  ASSERT_NE(provider_, nullptr);
  const KivRun run = Kiv({"config", "check"}, Method::kSigned);
  EXPECT_EQ(run.status, 0) << run.err;
  // An hour is 3600 s; the pattern takes 3500.000 to 3699.999, which leaves room for the time the
  // request takes.
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("endpoint        kiv-eu \\(https://eu.api.kivcloud.com/1.0\\)\n"
                          "authentication  application_key/application_secret \\(signed\\)\n"
                          "time request    ok: the local clock is 3[56][0-9][0-9]\\.[0-9]{3} s "
                          "behind the API server's\n"
                          "credentials     ok: the API accepts them \\(GET /vps/\\)\n")))
      << run.out;
  // One time request serves both the reported offset and the signed call after it.
  EXPECT_EQ(provider_->exchanges("/1.0/auth/time").size(), 1u);
  // One signed call, which the emulator checked.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.target, "/1.0/vps/");
  EXPECT_FALSE(calls[0].request.Header("X-Kiv-Signature").empty());
  EXPECT_EQ(calls[0].status, 200);
}

TEST_F(KivCliTest, ConfigCheckObtainsAToken) {
  const KivRun run = Kiv({"config", "check"}, Method::kOAuth2);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("OAuth 2.0 token ok: obtained from "
                                 "https://www.kivcloud.com/auth/oauth2/token\n"));
  EXPECT_THAT(run.out, HasSubstr("credentials     ok: the API accepts them (GET /vps/)\n"));
  EXPECT_EQ(provider_->IssuedTokens().size(), 1u);
  // This call must carry the token reported as obtained, so the check proves that very token and
  // not a second one.
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].request.Header("Authorization"), "Bearer " + provider_->IssuedTokens()[0]);
  // Looks through both outputs, since the report names the token URL and must not show the token
  // itself.
  for (const std::string& token : provider_->IssuedTokens()) {
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(token)));
  }
}

struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  Method method;
  int status;
  std::string out;                           // a regular expression for all of standard output
  std::string err;                           // and of standard error
  // Laid over the variables of `method` by name, so a row can keep valid credentials and spoil
  // just one of them, such as the application secret.
  std::map<std::string, std::string> env{};  // changes to the environment of `method`
};

class KivConfigCheckTest : public KivCliTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  // Puts the emulator's port where a row says PORT. The table is built before the fixture starts
  // an emulator, so the rows cannot hold the number. The loop replaces one occurrence per turn and
  // ends because digits cannot form the word again.
  std::string Expand(std::string text) const {
    const std::string port = std::to_string(provider_->tls_port());
    for (std::size_t at; (at = text.find("PORT")) != std::string::npos;) {
      text.replace(at, 4, port);
    }
    return text;
  }
};

TEST_P(KivConfigCheckTest, ReportsTheOutcome) {
  const CheckCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Expand(a));
  auto env = Env(c.method);
  for (const auto& [name, value] : c.env) env[name] = value;
  const KivRun run = Kiv(args, env);
  EXPECT_EQ(run.status, c.status) << run.err;
  // The port is filled in before the pattern is compiled; digits have no special meaning there and
  // need no escape.
  EXPECT_TRUE(std::regex_match(run.out, std::regex(Expand(c.out)))) << run.out;
  EXPECT_TRUE(std::regex_match(run.err, std::regex(Expand(c.err)))) << run.err;
}

// The statuses separate who failed. A signature or token that the API refuses gives 1, while a
// wrong client secret gives 4, because no token is obtained and the API is not asked. After such a
// refusal kiv names where the credentials came from. The refused time request has no such line,
// since a 404 for its path says nothing about them.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, KivConfigCheckTest,
    ::testing::Values(
        CheckCase{"access token",
                  {"config", "check"},
                  Method::kToken,
                  0,
                  "endpoint .*\nauthentication  access_token \\(fixed bearer token\\)\n"
                  "credentials     ok: the API accepts them \\(GET /vps/\\)\n",
                  ""},
        // Credentials the API refuses are no good configuration, whatever the clock says.
        CheckCase{
            "wrong application secret",
            {"config", "check"},
            Method::kSigned,
            1,
            "endpoint .*\n.*\ntime request    ok: .*\n",
            "kiv: DOVudidi API error \\(status code 400\\): Client::BadRequest: \"Invalid "
            "signature\" \\(X-KIV-Query-Id: kiv-emulator-[0-9]+\\)\n"
            "kiv: the credentials came from: application_key: environment KIV_APPLICATION_KEY; "
            "application_secret: environment KIV_APPLICATION_SECRET; consumer_key: "
            "environment KIV_CONSUMER_KEY\n",
            {{"KIV_APPLICATION_SECRET", "as-not-the-secret-0000"}}},
        CheckCase{"wrong access token",
                  {"config", "check"},
                  Method::kToken,
                  1,
                  "endpoint .*\n.*\n",
                  "kiv: DOVudidi API error \\(status code 401\\): Client::Unauthorized: \"Invalid "
                  "credentials\" \\(X-KIV-Query-Id: kiv-emulator-[0-9]+\\)\n"
                  "kiv: the credentials came from: access_token: environment KIV_ACCESS_TOKEN\n",
                  {{"KIV_ACCESS_TOKEN", "at-not-the-token-0000"}}},
        CheckCase{"time request refused",
                  {"config", "check", "--endpoint", "https://127.0.0.1:PORT/2.0"},
                  Method::kSigned,
                  1,
                  "endpoint        https://127.0.0.1:PORT/2.0\n.*\n",
                  "kiv: DOVudidi API error \\(status code 404\\): Client::NotFound: \"No such "
                  "path: /2.0/auth/time\" .*\n"},
        CheckCase{"wrong client secret",
                  {"config", "check"},
                  Method::kOAuth2,
                  4,
                  "endpoint .*\n.*\n",
                  "kiv: failed to retrieve OAuth2 Access Token: oauth2: \"invalid_client\" "
                  "\"client authentication failed\"\n"
                  "kiv: the credentials came from: client_id: environment KIV_CLIENT_ID; "
                  "client_secret: environment KIV_CLIENT_SECRET\n",
                  {{"KIV_CLIENT_SECRET", "not-the-secret"}}},
        CheckCase{"no credentials", {"config", "check"}, Method::kNone, 3, "", kMissing},
        CheckCase{"nothing listens",
                  {"config", "check", "--endpoint", "https://127.0.0.1:1/1.0"},
                  Method::kToken,
                  4,
                  "endpoint .*\n.*\n",
                  "kiv: .*\n"},
        CheckCase{"usage",
                  {"config", "show"},
                  Method::kToken,
                  2,
                  "",
                  "kiv config: unknown action \"show\": list or check\nTry 'kiv config "
                  "--help'.\n"}),
    kiv::testing::ByCaseName());

// ---- help, version, manual ----

// Escaped as groff wants a "-" written.
std::string InManual(std::string text) {
  // Steps by two, past the inserted backslash and the "-" behind it; a smaller step would find the
  // same "-" again and not end. "--data" becomes "\-\-data".
  for (std::size_t at = 0; (at = text.find('-', at)) != std::string::npos; at += 2) {
    text.insert(at, "\\");
  }
  return text;
}

// Every option the parser takes is in --help, kiv(1) and the completion, with its short form;
// what --help lists in its option column, the parser takes.
TEST_F(KivCliTest, HelpManualAndCompletionListEveryOptionOfTheParser) {
  const std::string manual = kiv::testing::ReadFile(KIV_CLI_MANUAL);
  const std::string completion = kiv::testing::ReadFile(KIV_CLI_COMPLETION);
  // These are the option tables of kiv itself, not copies. An option added there fails this test
  // until the help, the manual and the completion name it too.
  const struct {
    std::string command;
    const option* options;
  } commands[] = {{"api", kiv::cli::kApiOptions}, {"config", kiv::cli::kConfigOptions}};
  for (const auto& c : commands) {
    const KivRun help = Kiv({c.command, "--help"});
    EXPECT_EQ(help.status, 0) << c.command;
    EXPECT_EQ(help.err, "");
    std::set<std::string> listed;  // the options --help lists at the start of a line
    // The line break ties a match to the start of a line, so an option mentioned in running text
    // is not counted. Two spaces stand before an option that may have a short form, as in "  -X,
    // --method", and six before one without, which is why the name can be in group 2 or group 3.
    const std::regex option_line("\n  (-[A-Za-z], )?(--[a-z-]+)|\n      (--[a-z-]+)");
    for (auto m = std::sregex_iterator(help.out.begin(), help.out.end(), option_line);
         m != std::sregex_iterator(); ++m) {
      listed.insert((*m)[2].matched ? (*m)[2].str() : (*m)[3].str());
    }
    std::set<std::string> parsed;
    // getopt tables end with an entry whose name is null.
    for (const option* o = c.options; o->name != nullptr; ++o) {
      if (o->val == kiv::cli::kPaginateOption) continue;  // refused; kiv(1) says why
      const std::string name = std::string("--") + o->name;
      parsed.insert(name);
      // Values below 256 are the character of the short option, and larger ones mark options with
      // a long form alone. For 'X' the text looked for is "-X, --method".
      const bool has_short = o->val < 256;
      const std::string spelled =
          has_short ? std::string("-") + static_cast<char>(o->val) + ", " + name : name;
      EXPECT_THAT(help.out, HasSubstr(spelled)) << c.command << " --help";
      EXPECT_THAT(manual, HasSubstr(InManual(has_short ? spelled : name))) << name;
      // The space after the name keeps a longer option that begins the same way from passing for
      // this one.
      EXPECT_THAT(completion, HasSubstr(name + " ")) << name;
    }
    // Works in both directions: it also fails when --help lists an option that the parser does not
    // take.
    EXPECT_EQ(listed, parsed) << c.command;
  }
  const KivRun main_help = Kiv({"-h"});
  EXPECT_EQ(main_help.status, 0);
  EXPECT_THAT(main_help.out, HasSubstr("\n  api "));
  EXPECT_THAT(main_help.out, HasSubstr("\n  config "));
  // The single digits are looked for on a line of their own in bold, since a bare "0" or "1" would
  // be found in many places, such as inside 130.
  for (const char* status : {"130", "\n.B 0\n", "\n.B 1\n", "\n.B 2\n", "\n.B 3\n", "\n.B 4\n"}) {
    EXPECT_THAT(manual, HasSubstr(status));
  }
  const KivRun version = Kiv({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kiv " KIV_VERSION "\n");
  // kiv without arguments is a usage error with status 2, not a request for help.
  const KivRun none = Kiv({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "kiv: a COMMAND is needed: api or config\nTry 'kiv --help'.\n");
}

// The completion offers what the commands take: bash sources the file and completes a few
// command lines.
TEST(KivCompletion, OffersTheCommandsOptionsAndEndpoints) {
  // Plays the part of the shell. complete_line puts its arguments into COMP_WORDS, sets COMP_CWORD
  // to the index of the last one, calls _kiv and prints the proposals on one line. "complete_line
  // kiv api --" has three words, so the word being completed is number 2.
  const std::string script = std::string("source '") + KIV_CLI_COMPLETION +
                             "' && complete_line() { COMP_WORDS=(\"$@\"); "
                             "COMP_CWORD=$(($# - 1)); _kiv; echo \"${COMPREPLY[*]}\"; } && "
                             "complete_line kiv '' && complete_line kiv api --";
  // Completes an action, an endpoint begun with "kiv-e", which leaves kiv-eu alone, and a method
  // begun with "P". All commands are joined by &&, so a failure in one of them ends the script
  // with a status other than 0.
  const std::string more =
      " && complete_line kiv config '' && complete_line kiv config list "
      "--endpoint kiv-e && complete_line kiv api --method P";
  kiv::testing::TempDir dir;
  const KivRun run = kiv::testing::RunKiv("/bin/bash", {"-c", script + more},
                                          {{"PATH", "/usr/bin:/bin"}}, dir.path().string());
  EXPECT_EQ(run.status, 0) << run.err;
  // One line per completed command line, in the order of the script. --paginate is absent from the
  // options of api, as kiv refuses it.
  EXPECT_EQ(run.out,
            "api config --help --version\n"
            "--method --data --input --raw-field --field --header --endpoint --no-auth --include "
            "--silent --retry --verbose --help\n"
            "list check --help\n"
            "kiv-eu\n"
            "POST PUT PATCH\n");
}

}  // namespace
