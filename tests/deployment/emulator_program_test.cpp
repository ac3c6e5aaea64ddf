// The kiv-emulator program as a user runs it: the environment it prints leads the built kiv.get
// to it, its log shows no credentials, and a signal stops it cleanly.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "case_name.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// kiv-emulator started in the background with `args`, its output in files of `dir`.
class Emulator {
 public:
  Emulator(const kiv::testing::TempDir& dir, std::vector<std::string> args) : dir_(dir) {
    args.insert(args.begin(), KIV_EMULATOR_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir.path() / "stdout").string();
    const std::string err = (dir.path() / "stderr").string();
    std::string tmpdir = "TMPDIR=" + dir.path().string();
    char* envp[] = {tmpdir.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      execve(argv[0], argv.data(), envp);
      _exit(127);
    }
  }
  ~Emulator() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for `path` to appear while the program runs.
  bool WaitFor(const std::filesystem::path& path) const {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(path)) return true;
      if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Sends `signal` (none: 0) and returns the exit status, -1 when killed, -2 after 10 seconds.
  int Stop(int signal) {
    if (signal != 0) kill(pid_, signal);
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -2;
  }

  std::string out() const { return ReadFile(dir_.path() / "stdout"); }
  std::string err() const { return ReadFile(dir_.path() / "stderr"); }

 private:
  const kiv::testing::TempDir& dir_;
  pid_t pid_ = -1;
};

// The variables of the "export NAME='value'" lines.
std::map<std::string, std::string> Exports(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("export ")) continue;
    const auto eq = line.find('=');
    env[line.substr(7, eq - 7)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return env;
}

struct RunCase {
  const char* name;
  int signal;
  std::string auth;
  std::vector<std::string> credential_variables;
  friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class KivEmulatorProgramTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(KivEmulatorProgramTest, LeadsKivGetToItAndStopsCleanly) {
  const RunCase& c = GetParam();
  kiv::testing::TempDir dir;
  kiv::testing::TempDir work;
  const auto env_file = dir.path() / "emulator.env";
  Emulator emulator(dir, {"--env-file", env_file.string(), "--auth", c.auth, "--server", "web 1",
                          "--server", "db-1"});
  ASSERT_TRUE(emulator.WaitFor(env_file)) << emulator.err();
  const std::string printed = ReadFile(env_file);
  auto env = Exports(printed);
  std::vector<std::string> names;
  for (const auto& [name, value] : env) {
    if (name.starts_with("KIV_")) names.push_back(name);
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(c.credential_variables));
  const std::filesystem::path ca = env["SSL_CERT_FILE"];
  EXPECT_TRUE(std::filesystem::exists(ca));
  EXPECT_THAT(env["HTTPS_PROXY"], ::testing::StartsWith("http://127.0.0.1:"));

  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = work.path().string();
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, env, work.path().string());
  EXPECT_EQ(result.out, "#1 : web 1\n#2 : db-1\n");
  EXPECT_EQ(result.err, "");

  EXPECT_EQ(emulator.Stop(c.signal), 0);
  EXPECT_EQ(emulator.out(), printed);  // what a shell reads is what the file holds
  const std::string log = emulator.err();
  EXPECT_THAT(log, ::testing::HasSubstr("GET \"eu.api.kivcloud.com/1.0/vps/\" 200 kiv-emulator-"));
  for (const auto& [name, value] : env) {
    if (name.starts_with("KIV_")) {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(value)));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(env_file));
  EXPECT_FALSE(std::filesystem::exists(ca));
  EXPECT_FALSE(std::filesystem::exists(ca.parent_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivEmulatorProgramTest,
    ::testing::Values(
        RunCase{"signed, SIGINT",
                SIGINT,
                "signed",
                {"KIV_APPLICATION_KEY", "KIV_APPLICATION_SECRET", "KIV_CONSUMER_KEY"}},
        RunCase{"OAuth 2.0, SIGTERM", SIGTERM, "oauth2", {"KIV_CLIENT_ID", "KIV_CLIENT_SECRET"}},
        RunCase{"access token, SIGHUP", SIGHUP, "token", {"KIV_ACCESS_TOKEN"}}),
    kiv::testing::ByCaseName());

TEST(KivEmulatorProgram, ReadsServerNamesFromAFile) {
  kiv::testing::TempDir dir;
  kiv::testing::TempDir work;
  const std::string servers = dir.Write("servers", "first\r\n\nsecond one\nthird");
  const auto env_file = dir.path() / "emulator.env";
  Emulator emulator(dir, {"--servers-file", servers, "--env-file", env_file.string(), "--quiet",
                          "--access-token", "tok", "--auth", "token"});
  ASSERT_TRUE(emulator.WaitFor(env_file)) << emulator.err();
  auto env = Exports(ReadFile(env_file));
  EXPECT_EQ(env["KIV_ACCESS_TOKEN"], "tok");
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = work.path().string();
  EXPECT_EQ(kiv::testing::RunProcess(KIV_GET_PATH, env, work.path().string()).out,
            "#1 : first\n#2 : second one\n#3 : third\n");
  EXPECT_EQ(emulator.Stop(SIGTERM), 0);
  EXPECT_EQ(emulator.err(), "");  // --quiet
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;  // the first line on standard error
  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class KivEmulatorUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(KivEmulatorUsageTest, RefusesWithAClearMessage) {
  kiv::testing::TempDir dir;
  std::vector<std::string> args = GetParam().args;
  std::string message = GetParam().message;
  for (auto& a : args) {
    if (a != "@existing") continue;
    a = dir.Write("existing.pem", "mine");
    message.replace(message.find("@existing"), 9, a);
  }
  Emulator emulator(dir, args);
  EXPECT_EQ(emulator.Stop(0), GetParam().status);
  const std::string err = emulator.err();
  EXPECT_EQ(err.substr(0, err.find('\n')), message);
  EXPECT_EQ(emulator.out(), "");
  if (args.size() > 1 && args[1].ends_with("existing.pem")) {
    EXPECT_EQ(ReadFile(args[1]), "mine");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivEmulatorUsageTest,
    ::testing::Values(
        UsageCase{"unknown option", {"--bogus", "1"}, 2, "kiv-emulator: unknown option: --bogus"},
        UsageCase{"missing value",
                  {"--server"},
                  2,
                  "kiv-emulator: unknown option or missing value: --server"},
        UsageCase{"negative lifetime",
                  {"--token-lifetime", "-1"},
                  2,
                  "kiv-emulator: invalid value for --token-lifetime: -1"},
        UsageCase{"port out of range",
                  {"--tls-port", "70000"},
                  2,
                  "kiv-emulator: invalid value for --tls-port: 70000"},
        UsageCase{"unknown method",
                  {"--auth", "magic"},
                  2,
                  "kiv-emulator: invalid value for --auth: magic"},
        UsageCase{"missing servers file",
                  {"--servers-file", "/nonexistent/servers"},
                  2,
                  "kiv-emulator: cannot read the servers file /nonexistent/servers"},
        UsageCase{"name that is not UTF-8",
                  {"--server", "bad\xFF"},
                  2,
                  "kiv-emulator: a server name is not valid UTF-8: \"bad\\xff\""},
        UsageCase{"certificate file that exists",
                  {"--ca-file", "@existing"},
                  1,
                  "kiv-emulator: refusing to overwrite @existing: remove it first"}),
    kiv::testing::ByCaseName());

}  // namespace
