// SPDX-License-Identifier: Apache-2.0
// The kiv-emulator program as a user runs it: the environment it prints leads the built kiv.get
// to it, its log shows no credentials, and a signal stops it cleanly; in the background, a shell
// takes in its environment with eval and --stop or a signal ends it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "arguments.hpp"
#include "case_name.hpp"
#include "kiv/kiv.hpp"
#include "net/socket.hpp"
#include "process.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

using kiv::testing::PrintTo;
using kiv::testing::ReadFile;

// kiv-emulator started in the background with `args`, its output in files of `dir`.
class Emulator {
 public:
  // Puts the program's path in front of `args` before argv takes pointers, since an insert can
  // move the strings those pointers refer to. The child shares the test's memory image at the
  // fork, so argv, envp and the file names are all built beforehand.
  Emulator(const kiv::testing::TempDir& dir, std::vector<std::string> args) : dir_(dir) {
    args.insert(args.begin(), KIV_EMULATOR_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir.path() / "stdout").string();
    const std::string err = (dir.path() / "stderr").string();
    // The program's environment holds TMPDIR and nothing else. Variables of the test run cannot
    // change its behaviour, and the temporary files it makes land in `dir`, where the tests can
    // look for leftovers.
    std::string tmpdir = "TMPDIR=" + dir.path().string();
    char* envp[] = {tmpdir.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      execve(argv[0], argv.data(), envp);
      // Reached when execve fails. _exit ends the child without running the test program's exit
      // handlers or destructors a second time, and Stop() then reports 127.
      _exit(127);
    }
  }
  // Ends a program that a failed assertion left running. The guard matters: after Stop() has
  // collected the process, or after a failed fork, pid_ is -1, and kill(-1, ...) would signal
  // every process the user may signal.
  ~Emulator() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for `path` to appear while the program runs.
  bool WaitFor(const std::filesystem::path& path) const {
    // 200 rounds of 25 ms make a limit of about 5 seconds.
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(path)) return true;
      // With WNOHANG, waitpid gives 0 while the child runs. Anything else means that the file will
      // not come, so the wait ends at once rather than at the time limit, and the caller can show
      // what the program wrote to standard error.
      if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Sends `signal` (none: 0) and returns the exit status, -1 when killed, -2 after 10 seconds.
  int Stop(int signal) {
    // With 0 nothing is sent and the loop just waits for the program to end by itself, which is
    // how the usage tests collect the status of a refused command line.
    if (signal != 0) kill(pid_, signal);
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process id is free for reuse once the child has been collected, so it is forgotten
        // here and the destructor sends nothing.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // pid_ keeps its value on this path, so the destructor still kills the program that did not
    // stop.
    return -2;
  }

  // Both read the files anew at each call. What they return is final only once the program has
  // ended, so tests that compare whole outputs call Stop() first.
  std::string out() const { return ReadFile(dir_.path() / "stdout"); }
  std::string err() const { return ReadFile(dir_.path() / "stderr"); }
  pid_t pid() const { return pid_; }

 private:
  // A reference, not a copy: the folder must outlive this object. The tests declare their TempDir
  // first, so it is destroyed last.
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
    // "export " is 7 characters long, and the value sits between two quotes. For export
    // KIV_ACCESS_TOKEN='tok', eq is 23 and the line has 29 characters: the name is the 16
    // characters from 7, the value the 29 - 23 - 3 = 3 characters from 25. The value is taken as
    // it stands, without undoing any shell quoting inside it.
    env[line.substr(7, eq - 7)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return env;
}

// Whether process `pid` runs and is not a zombie (a background emulator's parent is init, which
// may reap it late).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // The file is gone once the process has ended and been collected, so a failed read means that it
  // does not run.
  if (!std::getline(stat, text)) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses.
  // Searching from the end finds the one that closes the name: in "42 (a) b) S 1" the state is the
  // S, two characters after the last parenthesis.
  const std::size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// Waits up to 10 seconds for process `pid` to end.
bool Ended(pid_t pid) {
  // Polls /proc because waitpid works only on the caller's own children, and a background emulator
  // is not one. 400 rounds of 25 ms make the 10 seconds.
  for (int i = 0; i < 400 && Running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return !Running(pid);
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> Entries(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // An empty prefix matches each name, which lets a test ask whether a folder is empty.
    // Subfolders are listed by name but not entered.
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// The defaults describe a run that never started: RunBounded returns them as they are when it
// cannot make its pipes.
struct Outcome {
  int status = -1;  // -1 when killed
  bool in_time = false;
  std::string out;
  std::string err;
};

// Runs `args` with exactly `env` and without standard input, until its output ends, for at most
// 20 seconds. Output ends only once every process holding it, a detached one too, let go of it.
Outcome RunBounded(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  // env_text is filled completely before envp takes pointers into it, because a growing vector
  // moves its strings.
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  // The flag closes the original pipe ends when the child executes the program. The copies that
  // dup2 makes as 1 and 2 do not inherit it, so the program holds the pipes through its standard
  // output and error alone.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must let go of its own write ends, or the reads below would never see the end of
  // the output.
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms limit brings the loop back to the deadline check even when nothing is written.
    // Both pipes are watched together, so a program that fills one while the other is silent does
    // not block.
    if (poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable: data may still be in the pipe after the last writer has gone,
      // and only a read that returns 0 shows that it is drained.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop while the
        // other one is still open.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // True only if both pipes reached their end. A detached process that kept either one open makes
  // this false even when the command itself exited long before.
  outcome.in_time = open_fds == 0;
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // Without this, the waitpid below could block on a command that is still running. The signal
  // goes to the direct child alone; a process it detached has to be ended by the caller.
  if (!outcome.in_time) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The value of the first "NAME=value" line of `text`; empty if there is none.
std::string Field(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The "=" is part of the match, so "pid" does not match a line "pidfile=...". A line "left="
    // yields an empty string, the same as no line at all.
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return "";
}

// `auth` is the value for --auth, and `credential_variables` are the KIV_ names the emulator must
// then print, apart from KIV_EMULATOR_PID.
struct RunCase {
  const char* name;
  int signal;
  std::string auth;
  std::vector<std::string> credential_variables;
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
    if (name.starts_with("KIV_") && name != "KIV_EMULATOR_PID" && name != "KIV_EMULATOR_SAVED") {
      names.push_back(name);
    }
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(c.credential_variables));
  EXPECT_EQ(env["KIV_EMULATOR_PID"], std::to_string(emulator.pid()));
  // The file holds credentials: for its owner only.
  EXPECT_EQ(std::filesystem::status(env_file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::filesystem::path ca = env["SSL_CERT_FILE"];
  EXPECT_TRUE(std::filesystem::exists(ca));
  // The proxy's credentials, made at start, are the shell's to send.
  EXPECT_THAT(env["HTTPS_PROXY"],
              ::testing::MatchesRegex("http://kiv:[A-Za-z0-9]{32}@127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(env["https_proxy"], env["HTTPS_PROXY"]);
  const std::string proxy_password = env["HTTPS_PROXY"].substr(11, 32);
  std::size_t shown = 0;
  for (std::size_t at = 0; (at = printed.find(proxy_password, at)) != std::string::npos; ++at) {
    ++shown;
  }
  EXPECT_EQ(shown, 2u) << "in HTTPS_PROXY and https_proxy only:\n" << printed;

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
    if (name.starts_with("KIV_") && name != "KIV_EMULATOR_PID" && name != "KIV_EMULATOR_SAVED") {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(value)));
    }
  }
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(proxy_password)));
  EXPECT_FALSE(std::filesystem::exists(env_file));
  EXPECT_FALSE(std::filesystem::exists(ca));
  EXPECT_FALSE(std::filesystem::exists(ca.parent_path()));
}

// Each authentication method is paired with a different signal, so three runs cover the three
// methods and the three signals without trying all nine combinations.
INSTANTIATE_TEST_SUITE_P(
    Cases, KivEmulatorProgramTest,
    ::testing::Values(RunCase{.name = "signed, SIGINT",
                              .signal = SIGINT,
                              .auth = "signed",
                              .credential_variables = {"KIV_APPLICATION_KEY",
                                                       "KIV_APPLICATION_SECRET",
                                                       "KIV_CONSUMER_KEY"}},
                      RunCase{.name = "OAuth 2.0, SIGTERM",
                              .signal = SIGTERM,
                              .auth = "oauth2",
                              .credential_variables = {"KIV_CLIENT_ID", "KIV_CLIENT_SECRET"}},
                      RunCase{.name = "access token, SIGHUP",
                              .signal = SIGHUP,
                              .auth = "token",
                              .credential_variables = {"KIV_ACCESS_TOKEN"}}),
    kiv::testing::ByCaseName());

TEST(KivEmulatorProgram, ReadsServerNamesFromAFile) {
  kiv::testing::TempDir dir;
  kiv::testing::TempDir work;
  // One file covers four line forms: a CRLF ending, an empty line that must not become a server, a
  // name with a space, and a last line without a newline. Three names must come out, numbered 1 to
  // 3.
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
  // Read after a listing was served and the program was stopped, so neither a request nor the
  // shutdown may have been logged.
  EXPECT_EQ(emulator.err(), "");  // --quiet
}

// Each option of the parser's table is listed at the start of a line of its own in --help, the
// man page names it too, and the completion offers it, in the same order; --help lists no other.
TEST(KivEmulatorProgram, HelpManualAndCompletionListEveryOptionOfTheParser) {
  const Outcome run = RunBounded({KIV_EMULATOR_PATH, "--help"}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string manual = ReadFile(KIV_EMULATOR_MANUAL);
  const std::string completion = ReadFile(KIV_EMULATOR_COMPLETION);
  std::vector<std::string> parsed;
  for (const kiv::emulator::OptionSpec& option : kiv::emulator::kOptions) {
    const std::string name(option.name);
    parsed.push_back(name);
    EXPECT_NE(run.out.find("\n  " + name + " "), std::string::npos) << name;
    std::string escaped = name;
    for (std::size_t at = 0; (at = escaped.find('-', at)) != std::string::npos; at += 2) {
      escaped.insert(at, "\\");
    }
    EXPECT_NE(manual.find(escaped), std::string::npos) << name;
    // An option that takes a value completes none of the options in its place.
    if (option.takes_value) {
      EXPECT_TRUE(completion.find(name + ")") != std::string::npos ||
                  completion.find(name + " |") != std::string::npos)
          << name << " is not among the completion's cases of a value";
    }
  }
  std::vector<std::string> listed;
  const std::regex option_line("\n  (--[a-z-]+)");
  for (auto m = std::sregex_iterator(run.out.begin(), run.out.end(), option_line);
       m != std::sregex_iterator(); ++m) {
    listed.push_back((*m)[1].str());
  }
  EXPECT_EQ(listed, parsed);
  // The words that the completion offers where an option goes.
  const std::size_t words_at = completion.rfind("compgen -W \"");
  ASSERT_NE(words_at, std::string::npos);
  std::istringstream words(
      completion.substr(words_at + 12, completion.find('"', words_at + 12) - words_at - 12));
  EXPECT_EQ(std::vector<std::string>(std::istream_iterator<std::string>(words), {}), parsed);
}

// The completion as bash runs it: options where an option goes, the words of those that take
// one, files for the files, and nothing after an option that ends the command line.
TEST(KivEmulatorCompletion, OffersTheOptionsAndTheirWords) {
  kiv::testing::TempDir dir;
  dir.Write("servers.txt", "a");
  const std::string script =
      std::string("source '") + KIV_EMULATOR_COMPLETION +
      "' && complete_line() { COMP_WORDS=(\"$@\"); "
      "COMP_CWORD=$(($# - 1)); _kiv_emulator; echo \"${COMPREPLY[*]}\"; } && "
      "complete_line kiv-emulator --s && "
      "complete_line kiv-emulator --quiet --auth '' && "
      "complete_line kiv-emulator --client-auth b && "
      "complete_line kiv-emulator --servers-file ser && "
      "complete_line kiv-emulator --server '' && "
      "complete_line kiv-emulator --stop ''";
  const Outcome run =
      RunBounded({"/bin/bash", "-c", "cd '" + dir.path().string() + "' && " + script},
                 {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "--stop --server --servers-file\n"
            "signed oauth2 token\n"
            "basic\n"
            "servers.txt\n"
            "\n"
            "\n");
}

// In `args` and `message`, "@existing" stands for the path of a file that the test creates, since
// that path is not known until the test runs.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;  // the first line on standard error
};

class KivEmulatorUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(KivEmulatorUsageTest, RefusesWithAClearMessage) {
  kiv::testing::TempDir dir;
  std::vector<std::string> args = GetParam().args;
  std::string message = GetParam().message;
  std::string existing;
  for (auto& a : args) {
    // The placeholder must be a whole argument, and the message of such a case must contain it
    // too: replace throws when find comes back without a position.
    if (a != "@existing") continue;
    a = existing = dir.Write("existing", "mine");
    message.replace(message.find("@existing"), 9, a);
  }
  Emulator emulator(dir, args);
  // No signal is sent: the program has to give up by itself, and one that started serving instead
  // would show up as -2.
  EXPECT_EQ(emulator.Stop(0), GetParam().status);
  const std::string err = emulator.err();
  // Only the first line is compared, so further lines may follow it. If there is no newline, the
  // whole text is compared.
  EXPECT_EQ(err.substr(0, err.find('\n')), message);
  EXPECT_EQ(emulator.out(), "");
  if (!existing.empty()) {
    EXPECT_EQ(ReadFile(existing), "mine");
  }
  // Nothing left behind: no certificate folder, no half-written file beside the existing one.
  EXPECT_THAT(Entries(dir.path(), "kiv-emulator."), ::testing::IsEmpty());
  // The dot in the prefix leaves out the file "existing" itself, which is meant to stay.
  EXPECT_THAT(Entries(dir.path(), "existing."), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivEmulatorUsageTest,
    ::testing::Values(
        UsageCase{.name = "unknown option",
                  .args = {"--bogus", "1"},
                  .status = 2,
                  .message = "kiv-emulator: unknown option: --bogus"},
        UsageCase{.name = "missing value",
                  .args = {"--server"},
                  .status = 2,
                  .message = "kiv-emulator: unknown option or missing value: --server"},
        UsageCase{.name = "negative lifetime",
                  .args = {"--token-lifetime", "-1"},
                  .status = 2,
                  .message = "kiv-emulator: invalid value for --token-lifetime: -1"},
        UsageCase{.name = "port out of range",
                  .args = {"--tls-port", "70000"},
                  .status = 2,
                  .message = "kiv-emulator: invalid value for --tls-port: 70000"},
        UsageCase{.name = "unknown method",
                  .args = {"--auth", "magic"},
                  .status = 2,
                  .message = "kiv-emulator: invalid value for --auth: magic"},
        UsageCase{.name = "missing servers file",
                  .args = {"--servers-file", "/nonexistent/servers"},
                  .status = 2,
                  .message = "kiv-emulator: cannot read the servers file /nonexistent/servers"},
        UsageCase{.name = "name that is not UTF-8",
                  .args = {"--server", "bad\xFF"},
                  .status = 2,
                  .message = "kiv-emulator: a server name is not valid UTF-8: \"bad\\xff\""},
        UsageCase{.name = "certificate file that exists",
                  .args = {"--ca-file", "@existing"},
                  .status = 1,
                  .message = "kiv-emulator: refusing to overwrite @existing: remove it first"},
        UsageCase{.name = "environment file that exists",
                  .args = {"--env-file", "@existing"},
                  .status = 1,
                  .message = "kiv-emulator: refusing to overwrite @existing: remove it first"},
        UsageCase{.name = "in the background, environment file that exists",
                  .args = {"--background", "--env-file", "@existing"},
                  .status = 1,
                  .message = "kiv-emulator: refusing to overwrite @existing: remove it first"},
        UsageCase{.name = "in the background, certificate file that exists",
                  .args = {"--ca-file", "@existing", "--background", "--quiet"},
                  .status = 1,
                  .message = "kiv-emulator: refusing to overwrite @existing: remove it first"},
        UsageCase{.name = "no connections",
                  .args = {"--max-connections", "0"},
                  .status = 2,
                  .message = "kiv-emulator: invalid value for --max-connections: 0"},
        UsageCase{.name = "too many connections",
                  .args = {"--max-connections", "10001"},
                  .status = 2,
                  .message = "kiv-emulator: invalid value for --max-connections: 10001"},
        UsageCase{.name = "stop with other options",
                  .args = {"--stop", "--quiet"},
                  .status = 2,
                  .message = "kiv-emulator: --stop takes no other option"}),
    kiv::testing::ByCaseName());

// The reading of the command line, in this process: every case parses anew after the one
// before, as a program that reads it more than once would.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // The error, or what was read: the servers listed, then the flags set, then the ways of
  // authentication and a lifetime that are not the default.
  std::string read;
};

std::string Read(const std::vector<std::string>& args) {
  std::vector<std::string> texts = {"kiv-emulator"};
  texts.insert(texts.end(), args.begin(), args.end());
  const std::vector<std::string> given = texts;
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  kiv::emulator::Settings s;
  const kiv::Error e =
      kiv::emulator::ParseArguments(static_cast<int>(argv.size() - 1), argv.data(), s);
  // The words stay in their order, for a program that reads them after the parser.
  EXPECT_TRUE(std::equal(given.begin(), given.end(), argv.begin(), argv.end() - 1));
  if (e) return "error: " + e.message();
  std::string read = "servers:";
  for (const std::string& name : s.options.provider.servers) read += " " + name;
  for (const auto& [set, flag] : {std::pair{s.quiet, "quiet"},
                                  {s.background, "background"},
                                  {s.stop, "stop"},
                                  {s.help, "help"},
                                  {s.version, "version"}}) {
    if (set) read += std::string("; ") + flag;
  }
  using kiv::emulator::AuthMethod;
  using kiv::emulator::ClientAuth;
  const ClientAuth way = s.options.provider.client_auth;
  if (way != ClientAuth::kAny) read += way == ClientAuth::kBasicOnly ? "; basic" : "; form";
  if (s.method != AuthMethod::kSigned) {
    read += s.method == AuthMethod::kOAuth2 ? "; oauth2" : "; token";
  }
  if (s.options.provider.token_lifetime != std::chrono::seconds(3600)) {
    read += "; lifetime " + std::to_string(s.options.provider.token_lifetime.count());
  }
  return read;
}

class KivEmulatorParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KivEmulatorParseTest, ReadsTheCommandLine) {
  EXPECT_EQ(Read(GetParam().args), GetParam().read);
  EXPECT_EQ(Read(GetParam().args), GetParam().read) << "read a second time";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivEmulatorParseTest,
    ::testing::Values(
        ParseCase{"nothing", {}, "servers: demo-alpha demo-beta"},
        ParseCase{"value in the next word or after =",
                  {"--server", "web-1", "--server=web-2", "--token-lifetime=60", "--quiet"},
                  "servers: web-1 web-2; quiet; lifetime 60"},
        ParseCase{"the words of the ways of authentication",
                  {"--client-auth", "basic", "--auth", "oauth2"},
                  "servers: demo-alpha demo-beta; basic; oauth2"},
        ParseCase{"the other words",
                  {"--client-auth=form", "--auth=token"},
                  "servers: demo-alpha demo-beta; form; token"},
        ParseCase{"the default words",
                  {"--client-auth=basic", "--client-auth=any", "--auth", "signed"},
                  "servers: demo-alpha demo-beta"},
        ParseCase{"a word of no way",
                  {"--client-auth", "Basic"},
                  "error: invalid value for --client-auth: Basic"},
        ParseCase{"a value that looks like an option", {"--server", "--help"}, "servers: --help"},
        ParseCase{"an empty value", {"--server="}, "servers: "},
        ParseCase{"a prefix of two options, with a value",
                  {"--serv=web-1", "--quiet"},
                  "error: unknown option: --serv=web-1"},
        ParseCase{"prefixes",
                  {"--servers-f=/dev/null", "--qu", "--back"},
                  "servers: demo-alpha demo-beta; quiet; background"},
        ParseCase{"a prefix of several options", {"--s", "x"}, "error: unknown option: --s"},
        ParseCase{"an invalid value is told under the option's whole name",
                  {"--token-l", "-1"},
                  "error: invalid value for --token-lifetime: -1"},
        ParseCase{"help ends the reading", {"--help", "--bogus"}, "servers:; help"},
        ParseCase{
            "version ends the reading", {"--quiet", "--version", "x"}, "servers:; quiet; version"},
        ParseCase{
            "an error before help", {"--bogus", "1", "--help"}, "error: unknown option: --bogus"},
        ParseCase{"missing value",
                  {"--quiet", "--server"},
                  "error: unknown option or missing value: --server"},
        ParseCase{"a value where none is taken",
                  {"--quiet=yes"},
                  "error: unknown option or missing value: --quiet=yes"},
        ParseCase{"a value where none is taken, then more",
                  {"--quiet=yes", "--stop"},
                  "error: unknown option: --quiet=yes"},
        ParseCase{"a word first is named first",
                  {"web-1", "--bogus", "1"},
                  "error: unknown option: web-1"},
        ParseCase{
            "a word last", {"--quiet", "web-1"}, "error: unknown option or missing value: web-1"},
        ParseCase{"a word after options",
                  {"--quiet", "web-1", "--bogus"},
                  "error: unknown option: web-1"},
        ParseCase{
            "a double dash is no end of options", {"--", "--quiet"}, "error: unknown option: --"},
        ParseCase{"a lone dash", {"-"}, "error: unknown option or missing value: -"},
        ParseCase{"a short option", {"-q", "--quiet"}, "error: unknown option: -q"},
        ParseCase{"stop", {"--stop"}, "servers:; stop"},
        ParseCase{"stop by a prefix", {"--sto"}, "servers:; stop"},
        ParseCase{"stop after another option",
                  {"--quiet", "--stop"},
                  "error: --stop takes no other option"}),
    kiv::testing::ByCaseName());

TEST(KivEmulatorProgram, NeverRemovesAnEnvironmentFileItDidNotWrite) {
  kiv::testing::TempDir dir;
  const auto env_file = dir.path() / "emulator.env";
  Emulator emulator(dir, {"--env-file", env_file.string(), "--quiet"});
  ASSERT_TRUE(emulator.WaitFor(env_file)) << emulator.err();
  // Someone else's file takes the name while the emulator runs.
  const std::string other = dir.Write("other", "someone else's");
  // rename puts a different file under the same name rather than changing the contents of the
  // emulator's file. The path still exists at shutdown, so its existence alone cannot tell the
  // emulator that the file is its own.
  std::filesystem::rename(other, env_file);
  EXPECT_EQ(emulator.Stop(SIGTERM), 0);
  EXPECT_EQ(ReadFile(env_file), "someone else's");
}

struct BackgroundCase {
  const char* name;
  // Shell commands that end the emulator, run after kiv.get in the shell that took in its
  // environment with eval.
  std::string stop;
  std::string note{};  // what the stop writes on standard error, after "kiv-emulator: process N"
};

class KivEmulatorBackgroundTest : public ::testing::TestWithParam<BackgroundCase> {};

// What a user types: eval "$(kiv-emulator --background ...)", kiv.get, then a stop.
TEST_P(KivEmulatorBackgroundTest, ServesAShellThatEvaluatesItsOutputUntilStopped) {
  kiv::testing::TempDir dir;
  kiv::testing::TempDir work;
  // A relative --env-file names a file in the folder the emulator was started in.
  const std::string script =
      "set -e\n"
      "cd \"$WORK\"\n"
      "eval \"$(\"$EMULATOR\" --background --server web-1 --server db-1 --env-file env)\"\n"
      "echo \"pid=$KIV_EMULATOR_PID\"\n"
      "echo \"ca=$SSL_CERT_FILE\"\n"
      "\"$KIV_GET\"\n" +
      GetParam().stop +
      "\n"
      "echo \"left=${KIV_EMULATOR_PID-}${HTTPS_PROXY-}${SSL_CERT_FILE-}${KIV_APPLICATION_KEY-}\"\n";
  const Outcome run = RunBounded({"/bin/sh", "-c", script}, {{"EMULATOR", KIV_EMULATOR_PATH},
                                                             {"KIV_GET", KIV_GET_PATH},
                                                             {"PATH", "/usr/bin:/bin"},
                                                             {"HOME", work.path().string()},
                                                             {"TMPDIR", dir.path().string()},
                                                             {"WORK", work.path().string()}});
  const std::string announced = "kiv-emulator: running in the background as process ";
  const std::size_t at = run.err.find(announced);
  ASSERT_NE(at, std::string::npos) << run.err;
  const pid_t pid = std::atoi(run.err.c_str() + at + announced.size());
  // A failure below leaves no emulator running.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid > 0 && Running(pid)) kill(pid, SIGKILL);
    }
  } guard{pid};
  ASSERT_TRUE(run.in_time) << "the shell's output did not end: the emulator kept it open";
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Field(run.out, "pid"), std::to_string(pid));
  EXPECT_THAT(run.out, ::testing::HasSubstr("#1 : web-1\n#2 : db-1\n"));
  EXPECT_TRUE(Ended(pid));
  EXPECT_EQ(Field(run.out, "left"), "") << "--stop's output unsets the environment";
  const std::filesystem::path ca = Field(run.out, "ca");
  EXPECT_THAT(ca.string(), ::testing::StartsWith(dir.path().string() + "/kiv-emulator."));
  EXPECT_FALSE(std::filesystem::exists(ca.parent_path()));
  EXPECT_THAT(Entries(work.path(), ""), ::testing::IsEmpty());
  if (!GetParam().note.empty()) {
    EXPECT_THAT(run.err, ::testing::HasSubstr("kiv-emulator: process " + std::to_string(pid) +
                                              GetParam().note + "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivEmulatorBackgroundTest,
    ::testing::Values(BackgroundCase{.name = "stop", .stop = "eval \"$(\"$EMULATOR\" --stop)\""},
                      BackgroundCase{.name = "signal to the printed process",
                                     .stop = "kill \"$KIV_EMULATOR_PID\"\n"
                                             "unset KIV_EMULATOR_PID HTTPS_PROXY SSL_CERT_FILE "
                                             "KIV_APPLICATION_KEY"},
                      // --stop still restores the shell once the process has ended.
                      BackgroundCase{.name = "signal, then stop",
                                     .stop = "kill \"$KIV_EMULATOR_PID\"\n"
                                             "while state=$(cut -d' ' -f3 "
                                             "\"/proc/$KIV_EMULATOR_PID/stat\" 2>/dev/null) && "
                                             "[ \"$state\" != Z ]; do sleep 0.02; done\n"
                                             "eval \"$(\"$EMULATOR\" --stop)\"",
                                     .note = " had already ended"}),
    kiv::testing::ByCaseName());

// The shell keeps trusting what it trusted while the emulator runs (SSL_CERT_FILE names a bundle
// of those authorities and the emulator's), and --stop gives each variable back the value it had,
// or unsets it, leaving alone those it never set.
TEST(KivEmulatorBackground, KeepsTheShellsTrustAndRestoresWhatItReplaced) {
  kiv::testing::TempDir dir;
  const std::string old_ca =
      dir.Write("old.pem", "-----BEGIN CERTIFICATE-----\nMIIBold\n-----END CERTIFICATE-----\n");
  const std::string script =
      "set -e\n"
      "report() { for v in SSL_CERT_FILE HTTPS_PROXY https_proxy KIV_ACCESS_TOKEN "
      "KIV_APPLICATION_KEY KIV_EMULATOR_PID KIV_EMULATOR_SAVED; do eval \"echo "
      "$v=\\${$v-@unset}\"; "
      "done; }\n"
      "export SSL_CERT_FILE=\"$OLD_CA\" HTTPS_PROXY=\"http://old proxy:1/it's\" "
      "KIV_ACCESS_TOKEN=mine\n"
      "unset https_proxy KIV_APPLICATION_KEY\n"
      "eval \"$(\"$EMULATOR\" --background --quiet)\"\n"
      "echo \"certificates=$(grep -c 'BEGIN CERTIFICATE' \"$SSL_CERT_FILE\")\"\n"
      "head -n 3 \"$SSL_CERT_FILE\" | cmp -s - \"$OLD_CA\" && echo old=first\n"
      "eval \"$(\"$EMULATOR\" --stop)\"\n"
      "report\n"
      "unset SSL_CERT_FILE\n"
      "eval \"$(\"$EMULATOR\" --background --quiet)\"\n"
      "echo \"system=$(grep -c 'BEGIN CERTIFICATE' \"$SSL_CERT_FILE\")\"\n"
      "eval \"$(\"$EMULATOR\" --stop)\"\n"
      "echo \"after=${SSL_CERT_FILE-@unset}\"\n";
  const Outcome run = RunBounded({"/bin/bash", "-c", script}, {{"EMULATOR", KIV_EMULATOR_PATH},
                                                               {"OLD_CA", old_ca},
                                                               {"PATH", "/usr/bin:/bin"},
                                                               {"TMPDIR", dir.path().string()}});
  ASSERT_TRUE(run.in_time);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Field(run.out, "certificates"), "2");
  EXPECT_THAT(run.out, ::testing::HasSubstr("old=first\n"));
  EXPECT_EQ(Field(run.out, "SSL_CERT_FILE"), old_ca);
  EXPECT_EQ(Field(run.out, "HTTPS_PROXY"), "http://old proxy:1/it's");
  EXPECT_EQ(Field(run.out, "https_proxy"), "@unset");
  EXPECT_EQ(Field(run.out, "KIV_ACCESS_TOKEN"), "mine");
  EXPECT_EQ(Field(run.out, "KIV_APPLICATION_KEY"), "@unset");
  EXPECT_EQ(Field(run.out, "KIV_EMULATOR_PID"), "@unset");
  EXPECT_EQ(Field(run.out, "KIV_EMULATOR_SAVED"), "@unset");
  // Without SSL_CERT_FILE, the system's bundle comes first.
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_GT(std::atoi(Field(run.out, "system").c_str()), 1) << run.out;
  }
  EXPECT_EQ(Field(run.out, "after"), "@unset");
  EXPECT_THAT(Entries(dir.path(), ""), ::testing::ElementsAre("old.pem"));
}

struct StopCase {
  const char* name;
  std::string pid;  // KIV_EMULATOR_PID; "@unset" leaves it out, "@other" names another program
  std::string message;
};

class KivEmulatorStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(KivEmulatorStopTest, RefusesWhatIsNoEmulatorAndUnsetsNothing) {
  StopCase c = GetParam();
  pid_t other = -1;
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  // Starts a harmless process whose id is valid and alive but belongs to another program. The id
  // is known only now, so it is filled into both the variable and the expected message.
  if (c.pid == "@other") {
    other = fork();
    if (other == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    c.pid = std::to_string(other);
    c.message.replace(c.message.find("@other"), 6, c.pid);
  }
  if (c.pid != "@unset") env["KIV_EMULATOR_PID"] = c.pid;
  const Outcome run = RunBounded({KIV_EMULATOR_PATH, "--stop"}, env);
  EXPECT_TRUE(run.in_time);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");  // nothing for eval to unset while the emulator may still run
  EXPECT_EQ(run.err, c.message + "\n");
  if (other > 0) {
    // A killed child stays a zombie until its parent collects it, and Running counts a zombie as
    // ended. A signal from --stop would therefore be noticed here, before the test itself kills
    // and collects the process.
    EXPECT_TRUE(Running(other)) << "--stop signalled a program that is no emulator";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
  }
}

// The cases go from no value, through text with trailing letters and the id of init, to a live
// process of another program. "1" is a number but is refused with the same message as "12x".
INSTANTIATE_TEST_SUITE_P(
    Cases, KivEmulatorStopTest,
    ::testing::Values(
        StopCase{.name = "unset",
                 .pid = "@unset",
                 .message = "kiv-emulator: KIV_EMULATOR_PID is not set"},
        StopCase{.name = "not a number",
                 .pid = "12x",
                 .message = "kiv-emulator: KIV_EMULATOR_PID is not a process id: \"12x\""},
        StopCase{.name = "init",
                 .pid = "1",
                 .message = "kiv-emulator: KIV_EMULATOR_PID is not a process id: \"1\""},
        StopCase{.name = "another program",
                 .pid = "@other",
                 .message = "kiv-emulator: process @other is no kiv-emulator"}),
    kiv::testing::ByCaseName());

// A process that has ended leaves nothing to stop, but the shell still gets back what the
// environment replaced.
TEST(KivEmulatorStop, RestoresTheShellOnceTheProcessHasEnded) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const Outcome run =
      RunBounded({KIV_EMULATOR_PATH, "--stop"},
                 {{"PATH", "/usr/bin:/bin"},
                  {"KIV_EMULATOR_PID", std::to_string(ended)},
                  {"KIV_EMULATOR_SAVED", "HTTPS_PROXY=687474703a2f2f6f6c643a31 https_proxy"}});
  EXPECT_TRUE(run.in_time);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "export HTTPS_PROXY='http://old:1'\nunset KIV_EMULATOR_SAVED https_proxy\n");
  EXPECT_EQ(run.err, "kiv-emulator: process " + std::to_string(ended) + " had already ended\n");
}

// The program started from its printed environment, as a shell that took it in would call it.
class KivEmulatorSlotsTest : public ::testing::Test {
 protected:
  // Starts kiv-emulator with `args`; false when it did not listen.
  bool Start(std::vector<std::string> args) {
    args.insert(args.end(), {"--env-file", env_file_.string(), "--quiet", "--auth", "token"});
    emulator_ = std::make_unique<Emulator>(dir_, args);
    if (!emulator_->WaitFor(env_file_)) return false;
    env_ = Exports(ReadFile(env_file_));
    return true;
  }
  // The proxy's port and its credentials as HTTP Basic, from HTTPS_PROXY.
  int ProxyPort() {
    return std::atoi(env_["HTTPS_PROXY"].substr(env_["HTTPS_PROXY"].rfind(':') + 1).c_str());
  }
  std::string ProxyCredentials() {
    const std::string& url = env_["HTTPS_PROXY"];
    const std::string pair = url.substr(7, url.find('@') - 7);
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(encoded.data()),
        reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()))));
    return encoded;
  }

  kiv::testing::TempDir dir_;
  std::filesystem::path env_file_ = dir_.path() / "emulator.env";
  std::unique_ptr<Emulator> emulator_;
  std::map<std::string, std::string> env_;
};

// 200 calls at once, each on a connection of its own, all get through with the default slots.
TEST_F(KivEmulatorSlotsTest, ServesTwoHundredCallsAtOnce) {
  ASSERT_TRUE(Start({})) << emulator_->err();
  kiv::testing::ScopedEnv scoped;
  for (const char* name : {"HTTPS_PROXY", "NO_PROXY", "KIV_ACCESS_TOKEN"}) {
    scoped.Set(name, env_[name]);
  }
  // The emulator's authority alone, beside the bundle: each connection would parse the whole
  // system bundle again.
  scoped.Set("SSL_CERT_FILE",
             (std::filesystem::path(env_["SSL_CERT_FILE"]).parent_path() / "ca.crt").string());
  auto client = kiv::NewEndpointClient("kiv-eu");
  ASSERT_TRUE(client.ok()) << client.error().message();
  (*client)->Timeout = std::chrono::seconds(60);
  constexpr int kCalls = 200;
  std::latch start(kCalls);
  std::atomic<int> succeeded{0};
  std::mutex mu;
  std::map<std::string, int> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      std::vector<std::string> servers;
      if (const kiv::Error e = (*client)->Get("/vps/", &servers)) {
        std::lock_guard lock(mu);
        ++failures[e.message()];
      } else {
        succeeded.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kCalls) << ::testing::PrintToString(failures);
  EXPECT_EQ(emulator_->Stop(SIGTERM), 0);
}

// --max-connections bounds the connections served at once: with its one slot taken by a tunnel,
// a new connection is closed at once, and served once the slot is free again.
TEST_F(KivEmulatorSlotsTest, MaxConnectionsBoundsTheConnectionsServedAtOnce) {
  ASSERT_TRUE(Start({"--max-connections", "1"})) << emulator_->err();
  std::uint16_t far_port = 0;
  auto far = kiv::net::ListenLoopback(0, far_port);
  ASSERT_TRUE(far.ok());
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(far_port) +
                              " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " +
                              ProxyCredentials() + "\r\n\r\n";
  auto exchange = [&](int fd) {
    (void)!send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && recv(fd, &c, 1, 0) == 1) head += c;
    return head;
  };
  auto open = [&] {
    return kiv::net::Connect("127.0.0.1", static_cast<std::uint16_t>(ProxyPort()),
                             std::chrono::seconds(5));
  };
  auto tunnel = open();
  ASSERT_TRUE(tunnel.ok());
  ASSERT_THAT(exchange(tunnel->get()), ::testing::StartsWith("HTTP/1.1 200 "));
  auto refused = open();
  ASSERT_TRUE(refused.ok());
  char c;
  EXPECT_EQ(recv(refused->get(), &c, 1, 0), 0) << "not closed at once";
  tunnel->Reset();
  for (int i = 0; i < 100; ++i) {
    auto next = open();
    ASSERT_TRUE(next.ok());
    if (exchange(next->get()).starts_with("HTTP/1.1 200 ")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the slot was not free again";
}

}  // namespace
