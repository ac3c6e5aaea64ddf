// SPDX-License-Identifier: Apache-2.0
// The built kiv against a hostile server and hostile settings: what reaches the terminal and
// standard error, byte for byte, holds no control the server or a file chose, no password of a
// URL and no more of a secret than its mask; and a deep, wide answer on a terminal takes memory
// of the order of the answer, not of its indented text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "kiv_cli_process.hpp"
#include "process.hpp"
#include "pty_run.hpp"
#include "temp_dir.hpp"
#include "terminal_text.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::testing::KivRun;
using kiv::testing::PrintTo;
using kiv::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// A server whose answer a test sets; kiv reaches it directly with an access token.
class HostileServerTest : public ::testing::Test {
 protected:
  HostileServerTest()
      : server_([this](const kiv::testing::ReceivedRequest&, kiv::testing::ServerExchange& x) {
          std::lock_guard lock(mu_);
          x.Send(reply_);
        }) {}

  void Answer(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

  std::map<std::string, std::string> Env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_.path().string()},
            {"SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file},
            {"KIV_ENDPOINT", server_.url() + "/1.0"},
            {"KIV_ACCESS_TOKEN", "at-hostile-server-test-0001"}};
  }

  KivRun Kiv(const std::vector<std::string>& args) const {
    return kiv::testing::RunKiv(KIV_PATH, args, Env(), work_.path().string());
  }

  std::mutex mu_;
  Reply reply_;
  kiv::testing::TlsServer server_;
  kiv::testing::TempDir home_;
  kiv::testing::TempDir work_;
};

struct HostileCase {
  const char* name;
  Reply reply;
  std::vector<std::string> args;
  int status;
  std::string out;  // all of standard output, exactly
  std::string err;  // a line standard error must hold, exactly
};

class HostileAnswerTest : public HostileServerTest,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileAnswerTest, ReachesTheScreenWithEveryControlEscaped) {
  const HostileCase& c = GetParam();
  Answer(c.reply);
  const KivRun run = Kiv(c.args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, c.out);
  if (!c.err.empty()) {
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
  EXPECT_FALSE(kiv::cli::HasControls(run.err)) << run.err;
}

Reply WithHeaders(Reply reply, std::vector<std::pair<std::string, std::string>> headers) {
  for (auto& h : headers) reply.headers.push_back(std::move(h));
  return reply;
}

Reply WithReason(Reply reply, std::string reason) {
  reply.reason = std::move(reason);
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileAnswerTest,
    ::testing::Values(
        HostileCase{"reason phrase with --include",
                    WithReason(Reply::Json("[]"),
                               "O\x1b]0;owned\x07K\xc2\x9b"
                               "2J\x9b"),
                    {"api", "--include", "/vps/"},
                    0,
                    "HTTP/1.1 200 O\\x1b]0;owned\\x07K\\u009b2J\\x9b\n"
                    "Content-Type: application/json\nContent-Length: 2\n\n[]\n",
                    ""},
        HostileCase{"headers with --include",
                    WithHeaders(Reply::Json("[]"), {{"X-Title", "\x1b]2;title\x07"},
                                                    {"X-C1",
                                                     "a\xc2\x85"
                                                     "b\x7f"}}),
                    {"api", "-i", "/vps/"},
                    0,
                    "HTTP/1.1 200 OK\nContent-Type: application/json\n"
                    "X-Title: \\x1b]2;title\\x07\nX-C1: a\\u0085b\\x7f\nContent-Length: 2\n\n[]\n",
                    ""},
        HostileCase{"reason phrase and headers with --verbose",
                    WithHeaders(WithReason(Reply::Json("[]"), "O\x1b[2JK"), {{"X-Clear",
                                                                              "\x1b[3J\x9b"
                                                                              "3J"}}),
                    {"api", "--verbose", "/vps/"},
                    0,
                    "[]\n",
                    "< 200 O\\x1b[2JK\n< Content-Type: application/json\n"
                    "< X-Clear: \\x1b[3J\\x9b3J\n"},
        // The error's class and query id are not quoted by the library: the whole line is.
        HostileCase{"error class, message and query id",
                    WithHeaders(Reply::Json(R"({"class":"\u001b]0;x\u0007","message":"m)"
                                            "\xc2\x9b"
                                            R"("})",
                                            403),
                                {{"X-Kiv-QueryID",
                                  "q\x9b"
                                  "1"}}),
                    {"api", "/vps/"},
                    1,
                    R"({"class":"\u001b]0;x\u0007","message":"m)"
                    "\xc2\x9b"
                    R"("})"
                    "\n",
                    "kiv: \"DOVudidi API error (status code 403): \\x1b]0;x\\a: \\\"m\\\\u009b\\\" "
                    "(X-KIV-Query-Id: q\\x9b1)\"\n"},
        HostileCase{
            "an unended string of a million bytes",
            Reply::Json("[\"" + std::string(1000000, 'a')),
            {"api", "/vps/"},
            4,
            "",
            "; last read: '\"" + std::string(63, 'a') + "...' (cut at 64 of 1000001 bytes)\n"},
        HostileCase{"a number of a million digits",
                    Reply::Json("[" + std::string(1000000, '1') + "x]"),
                    {"api", "/vps/"},
                    4,
                    "",
                    "json: number overflow parsing '" + std::string(64, '1') +
                        "...' (cut at 64 of 1000000 bytes)\n"}),
    kiv::testing::ByCaseName());

// The same answers through kiv.get, whose one line quotes the whole error text.
TEST_F(HostileServerTest, KivGetEscapesAndCutsItsErrorLine) {
  const std::string config = "[kiv-eu]\naccess_token = at-hostile-server-test-0001\n";
  work_.Write("kiv.conf", config);
  // kiv.get always calls kiv-eu: a proxy of the test's own leads it to this server.
  kiv::testing::ConnectProxy proxy(server_.port());
  auto env = Env();
  env.erase("KIV_ENDPOINT");
  env["HTTPS_PROXY"] = proxy.url();
  Answer(WithHeaders(Reply::Json("{\"class\":\"c\xc2\x9b\",\"message\":\"m\"}", 403),
                     {{"X-Kiv-QueryID", "q\x9b"}}));
  kiv::testing::ProcessResult get =
      kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_EQ(get.out,
            "Error: \"DOVudidi API error (status code 403): c\\u009b: \\\"m\\\" (X-KIV-Query-Id: "
            "q\\x9b)\"\n");
  Answer(Reply::Json("[" + std::string(1000000, '7') + "x]"));
  get = kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_THAT(get.out, HasSubstr("overflow parsing '" + std::string(64, '7') +
                                 "...' (cut at 64 of 1000000 bytes)\"\n"));
  EXPECT_LT(get.out.size(), 400u);
}

// On a terminal, strings lose their controls to JSON escapes; in a pipe they stay as sent.
TEST_F(HostileServerTest, ATerminalGetsStringsWithoutControls) {
  const std::string body =
      "[\"a\x7f\xc2\x9b"
      "2J\",\"\\u001b ok\"]";
  Answer(Reply::Json(body));
  const kiv::testing::TerminalRun run =
      kiv::testing::RunOnTerminal(KIV_PATH, {"api", "/vps/"}, Env(), work_.path().string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.terminal, "[\n  \"a\\u007f\\u009b2J\",\n  \"\\u001b ok\"\n]\n");
  EXPECT_EQ(Kiv({"api", "/vps/"}).out, body + "\n");
}

// 256 KiB nested 999 deep, each element on a line of its own: about 256 MB of indented text,
// which kiv writes as it goes.
TEST_F(HostileServerTest, ADeepWideAnswerOnATerminalTakesBoundedMemory) {
  constexpr int kDepth = 999;
  std::string body(kDepth, '[');
  while (body.size() < (256u << 10)) body += "1,";
  body += '1';
  body.append(kDepth, ']');
  Answer(Reply::Json(body));
  const kiv::testing::TerminalRun run = kiv::testing::RunOnTerminal(
      KIV_PATH, {"api", "/vps/"}, Env(), work_.path().string(), /*keep=*/4096);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::size_t elements = (body.size() - 2 * kDepth) / 2 + 1;
  // Every element and every closing bracket on a line of its own, indented.
  EXPECT_GT(run.terminal_bytes, elements * 2 * kDepth);
  EXPECT_TRUE(run.terminal.starts_with("[\n  [\n    [\n")) << run.terminal.substr(0, 40);
  // The answer is held twice at most (the body and its checked copy), plus the program.
  EXPECT_LT(run.peak_rss_kib, 64 * 1024) << run.peak_rss_kib << " KiB";
  RecordProperty("peak_rss_kib", std::to_string(run.peak_rss_kib));
}

}  // namespace

namespace {

// Settings a user may have written: passwords in endpoint URLs that hold "/", "#" or "?" (which
// no URL parser takes), and secrets of multi-byte characters or of raw bytes.
struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string file;                 // ./kiv.conf
  std::vector<std::string> args;    // after "config"
  std::vector<std::string> shown;   // lines standard output holds
  std::vector<std::string> hidden;  // texts that neither output holds
};

class HostileSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(HostileSettingsTest, ShowNoSecret) {
  const SettingsCase& c = GetParam();
  kiv::testing::TempDir home;
  kiv::testing::TempDir work;
  if (!c.file.empty()) work.Write("kiv.conf", c.file);
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", home.path().string()}};
  for (const auto& [name, value] : c.env) env[name] = value;
  // kiv api fails to connect, and its error quotes the URL.
  for (const char* action : {"list", "check", "api"}) {
    std::vector<std::string> args = {"config", action};
    if (std::string(action) == "api") args = {"api", "/vps/"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const KivRun run = kiv::testing::RunKiv(KIV_PATH, args, env, work.path().string());
    if (std::string(action) == "list") {
      for (const std::string& line : c.shown) EXPECT_THAT(run.out, HasSubstr(line + "\n"));
    }
    for (const std::string& secret : c.hidden) {
      EXPECT_THAT(run.out + run.err, Not(HasSubstr(secret))) << action;
    }
    EXPECT_FALSE(kiv::cli::HasControls(run.out + run.err)) << run.out << run.err;
  }
}

const std::map<std::string, std::string> kToken = {{"KIV_ACCESS_TOKEN", "at-settings-test-0001"}};

std::map<std::string, std::string> With(std::map<std::string, std::string> env,
                                        const std::string& name, const std::string& value) {
  env[name] = value;
  return env;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSettingsTest,
    ::testing::Values(
        SettingsCase{"password with a slash",
                     With(kToken, "KIV_ENDPOINT", "https://alice:pa/ss@127.0.0.1:1/1.0"),
                     "",
                     {},
                     {"  endpoint            https://127.0.0.1:1/1.0 environment KIV_ENDPOINT",
                      "base URL        https://127.0.0.1:1/1.0"},
                     {"pa/ss", "alice"}},
        SettingsCase{"password with a hash, in the file",
                     kToken,
                     "[default]\nendpoint = `https://alice:pa#ss@127.0.0.1:1/1.0`\n"
                     "[https://alice:pa#ss@127.0.0.1:1/1.0]\nconsumer_key = ck-in-a-url-section\n",
                     {},
                     {"  endpoint            https://127.0.0.1:1/1.0 file ./kiv.conf [default]"},
                     {"pa#ss", "alice"}},
        SettingsCase{"password with a question mark, on the command line",
                     kToken,
                     "",
                     {"--endpoint", "https://alice:pa?ss@127.0.0.1:1/1.0"},
                     {"  endpoint            https://127.0.0.1:1/1.0 command line (--endpoint)"},
                     {"pa?ss", "alice"}},
        SettingsCase{"password with a bracket and a slash",
                     With(kToken, "KIV_ENDPOINT", "https://bob:Se]cr/et@127.0.0.1:1/1.0"),
                     "",
                     {},
                     {"  endpoint            https://127.0.0.1:1/1.0 environment KIV_ENDPOINT",
                      "base URL        https://127.0.0.1:1/1.0"},
                     {"Se]", "cr/et", "bob"}},
        SettingsCase{"password with blanks and a slash, in the file",
                     kToken,
                     "[default]\nendpoint = `https://bob:Se cr/et@127.0.0.1:1/1.0`\n",
                     {},
                     {"  endpoint            https://127.0.0.1:1/1.0 file ./kiv.conf [default]",
                      "base URL        https://127.0.0.1:1/1.0"},
                     {"Se cr", "cr/et", "bob"}},
        SettingsCase{"password with a scheme, on the command line",
                     kToken,
                     "",
                     {"--endpoint", "https://bob:Se://cret@127.0.0.1:1/1.0"},
                     {"  endpoint            https://127.0.0.1:1/1.0 command line (--endpoint)",
                      "base URL        https://127.0.0.1:1/1.0"},
                     {"Se:", "//cret", "bob"}},
        SettingsCase{"OAuth 2.0 on such an endpoint",
                     {{"KIV_CLIENT_ID", "ci-settings-test-0001"},
                      {"KIV_CLIENT_SECRET", "cs-settings-test-0001"},
                      {"KIV_ENDPOINT", "https://alice:pa/ss@eu.api.kivcloud.com/1.0"}},
                     "",
                     {},
                     {"error           oauth2 authentication is not compatible with endpoint "
                      "\"https://eu.api.kivcloud.com/1.0\""},
                     {"pa/ss", "alice"}},
        SettingsCase{"secrets of multi-byte characters and raw bytes",
                     {{"KIV_APPLICATION_KEY", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
                      {"KIV_APPLICATION_SECRET", "\xe9t\xe9-\xe0-\xfc\xdf\xe7\xf1\xf8\xe5"},
                      {"KIV_CONSUMER_KEY", "ck-secret-\xe9t\xe9-\x9b\xe0\xfc\xdf"},
                      {"KIV_ENDPOINT", "https://127.0.0.1:1/1.0"}},
                     "",
                     {},
                     {"  application_key     ****                    environment "
                      "KIV_APPLICATION_KEY",
                      "  application_secret  ****                    environment "
                      "KIV_APPLICATION_SECRET",
                      "  consumer_key        ****\\x9b\\xe0\\xfc\\xdf    environment "
                      "KIV_CONSUMER_KEY"},
                     {"\xe2\x82\xac", "\xe9t\xe9", "ck-secret"}}),
    kiv::testing::ByCaseName());

}  // namespace
