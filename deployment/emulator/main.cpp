// SPDX-License-Identifier: Apache-2.0
// kiv-emulator: runs the local emulator of the Kiv cloud API until SIGINT or SIGTERM, and prints
// the shell environment that points kiv.get at it. With --background it detaches once it
// listens, in the manner of ssh-agent, and --stop ends it again.
#include <fcntl.h>
#include <limits.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "emulator.hpp"
#include "kiv/base/quote.hpp"
#include "new_file.hpp"

namespace {

using kiv::emulator::AuthMethod;

using kiv::emulator::ParseInteger;
using kiv::emulator::Settings;

// Every variable that the printed environment may set, for --stop to put back.
constexpr const char* kEnvironmentNames[] = {"HTTPS_PROXY",
                                             "https_proxy",
                                             "NO_PROXY",
                                             "no_proxy",
                                             "SSL_CERT_FILE",
                                             "KIV_APPLICATION_KEY",
                                             "KIV_APPLICATION_SECRET",
                                             "KIV_CONSUMER_KEY",
                                             "KIV_CLIENT_ID",
                                             "KIV_CLIENT_SECRET",
                                             "KIV_ACCESS_TOKEN",
                                             "KIV_EMULATOR_PID"};

// How long --stop waits for the emulator to end.
constexpr auto kStopWait = std::chrono::seconds(10);

// A shell word in single quotes.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// The commands that put back what KIV_EMULATOR_SAVED says each variable held before the
// emulator's environment replaced it: "export NAME='value'" or "unset NAME". Without a record
// (or with one that is not the emulator's), every variable of the environment is unset.
std::string RestoreCommands() {
  std::string commands;
  std::string unset = "unset KIV_EMULATOR_SAVED";
  const char* record = std::getenv("KIV_EMULATOR_SAVED");
  std::string_view rest = record != nullptr ? record : "";
  bool valid = !rest.empty();
  while (valid && !rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view entry = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    const std::string_view name = entry.substr(0, entry.find('='));
    valid = std::any_of(std::begin(kEnvironmentNames), std::end(kEnvironmentNames),
                        [name](const char* known) { return name == known; });
    if (!valid) break;
    if (name.size() == entry.size()) {
      // Appended piece by piece: GCC 12 at -O3 warns falsely of "literal" + std::string&&.
      unset += ' ';
      unset += name;
      continue;
    }
    const std::optional<std::string> value = FromHex(entry.substr(name.size() + 1));
    valid = value.has_value();
    if (valid) {
      commands += "export ";
      commands += name;
      commands += '=';
      commands += ShellQuote(*value);
      commands += '\n';
    }
  }
  if (!valid) {
    commands.clear();
    unset = "unset KIV_EMULATOR_SAVED";
    for (const char* name : kEnvironmentNames) unset += std::string(" ") + name;
  }
  return commands + unset + "\n";
}

std::string EnvironmentText(const kiv::emulator::Emulator& emulator, AuthMethod method,
                            bool background) {
  // The proxy's password shows in HTTPS_PROXY only, which is the shell's to keep.
  std::string text = "# kiv-emulator: API on " + emulator.base_url() + ", proxy on " +
                     emulator.proxy_address() + "\n";
  text +=
      background ? "# Stop it with: eval \"$(kiv-emulator --stop)\"\n" : "# In another shell:\n";
  std::vector<std::pair<std::string, std::string>> env = emulator.Environment(method);
  env.emplace_back("KIV_EMULATOR_PID", std::to_string(getpid()));
  // What each variable held before, for --stop to put back.
  std::string saved;
  for (const auto& [name, value] : env) {
    if (!saved.empty()) saved += ' ';
    saved += name;
    if (const char* before = std::getenv(name.c_str())) {
      // Appended piece by piece: GCC 12 at -O3 warns falsely of "literal" + std::string&&.
      saved += '=';
      saved += Hex(before);
    }
  }
  for (const auto& [name, value] : env) {
    text += "export " + name + "=" + ShellQuote(value) + "\n";
  }
  text += "export KIV_EMULATOR_SAVED=" + ShellQuote(saved) + "\n";
  const auto& c = emulator.credentials();
  text += "# Other accepted credentials (set one way at a time):\n";
  if (method != AuthMethod::kSigned) {
    text += "#   KIV_APPLICATION_KEY=" + ShellQuote(c.application_key) +
            " KIV_APPLICATION_SECRET=" + ShellQuote(c.application_secret) +
            " KIV_CONSUMER_KEY=" + ShellQuote(c.consumer_key) + "\n";
  }
  if (method != AuthMethod::kOAuth2) {
    text += "#   KIV_CLIENT_ID=" + ShellQuote(c.client_id) +
            " KIV_CLIENT_SECRET=" + ShellQuote(c.client_secret) + "\n";
  }
  if (method != AuthMethod::kAccessToken) {
    text += "#   KIV_ACCESS_TOKEN=" + ShellQuote(c.access_token) + "\n";
  }
  return text;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Where the outcome of starting goes: the terminal, or the waiting parent of a background run,
// which prints it. The pipe carries "+" and the environment, or "-" and the error.
class StartReport {
 public:
  explicit StartReport(int pipe_fd) : fd_(pipe_fd) {}
  void Listening(const std::string& env) {
    if (fd_ < 0) {
      std::fputs(env.c_str(), stdout);
      std::fflush(stdout);
      return;
    }
    WriteAll(fd_, "+" + env);
    close(fd_);
    fd_ = -1;
  }
  int Failed(const std::string& message) {
    if (fd_ < 0) {
      std::fprintf(stderr, "kiv-emulator: %s\n", message.c_str());
    } else {
      WriteAll(fd_, "-" + message);
      close(fd_);
      fd_ = -1;
    }
    return 1;
  }

 private:
  int fd_;
};

// Raises the limit of open descriptors so that `needed` fit, as far as the hard limit allows;
// false when they do not.
bool MakeRoomForDescriptors(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

// Serves until a stop signal; returns the exit status.
int Serve(Settings& settings, StartReport report) {
  // Every thread inherits this mask, so the signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Each connection holds a descriptor, and a relayed one a second; some more serve the rest.
  const int slots = settings.options.max_connections;
  if (!MakeRoomForDescriptors(2 * static_cast<rlim_t>(slots) + 64)) {
    return report.Failed("--max-connections " + std::to_string(slots) +
                         " needs more open files than the limit allows (ulimit -n)");
  }
  // Checked before the certificates are made, so that a name in use fails at once; creating the
  // file checks again.
  if (!settings.env_file.empty() && kiv::emulator::PathExists(settings.env_file)) {
    return report.Failed("refusing to overwrite " + settings.env_file + ": remove it first");
  }
  std::FILE* log = stderr;
  if (!settings.log_file.empty()) {
    log = std::fopen(settings.log_file.c_str(), "ae");
    if (log == nullptr) {
      return report.Failed("cannot open " + settings.log_file + ": " + std::strerror(errno));
    }
  }

  if (settings.clock_offset.count() != 0) {
    settings.options.provider.clock = [offset = settings.clock_offset] {
      return std::chrono::system_clock::now() + offset;
    };
  }
  settings.options.keep_journal = false;
  // The shell that takes the environment in keeps trusting what it trusted: SSL_CERT_FILE names
  // a bundle of those authorities and the emulator's.
  const char* trusted = std::getenv("SSL_CERT_FILE");
  settings.options.trusted_before =
      trusted != nullptr && *trusted != '\0' ? trusted : X509_get_default_cert_file();
  static std::mutex log_mu;
  if (!settings.quiet) {
    // One line per exchange, without headers or bodies: they carry credentials.
    settings.options.observer = [log](const kiv::emulator::Exchange& x) {
      const std::string line = "kiv-emulator: " + x.request.method + " " +
                               kiv::Quote(x.request.Header("Host") + x.request.target) + " " +
                               std::to_string(x.status) + " " + x.query_id + "\n";
      std::lock_guard lock(log_mu);
      std::fputs(line.c_str(), log);
      std::fflush(log);
    };
  }

  kiv::Result<std::unique_ptr<kiv::emulator::Emulator>> emulator =
      kiv::emulator::Emulator::Start(std::move(settings.options));
  if (!emulator) return report.Failed(emulator.error().message());
  const std::string env = EnvironmentText(**emulator, settings.method, settings.background);
  std::optional<kiv::emulator::FileId> env_file;
  if (!settings.env_file.empty()) {
    kiv::Result<kiv::emulator::FileId> made =
        kiv::emulator::CreateNewFile(settings.env_file, env, 0600);
    if (!made) return report.Failed(made.error().message());
    env_file = *made;
  }
  report.Listening(env);

  int received = 0;
  sigwait(&stop_signals, &received);
  (*emulator)->Stop();
  if (env_file) kiv::emulator::RemoveIfSame(settings.env_file, *env_file);
  if (!settings.quiet) {
    std::lock_guard lock(log_mu);
    std::fprintf(log, "kiv-emulator: stopped (%s)\n", strsignal(received));
  }
  if (log != stderr) std::fclose(log);
  return 0;
}

// Makes `path` absolute, for a process that leaves its working folder.
void Absolute(std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (!absolute.empty()) path = absolute.string();
}

// Runs the emulator in a child of its own session, detached from the terminal and from the
// caller's output, so that `eval "$(kiv-emulator --background)"` returns once it listens.
// Threads do not survive fork, so the child starts the emulator and reports back through a pipe.
int RunInBackground(Settings& settings) {
  for (std::string* path : {&settings.env_file, &settings.log_file, &settings.options.ca_file}) {
    Absolute(*path);
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    std::string dir = tmp;
    Absolute(dir);
    setenv("TMPDIR", dir.c_str(), 1);
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kiv-emulator: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "kiv-emulator: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    close(report[0]);
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
      _exit(StartReport(report[1]).Failed(std::string("/dev/null: ") + std::strerror(errno)));
    }
    if (null > 2) close(null);
    if (chdir("/") != 0) _exit(StartReport(report[1]).Failed("cannot change to /"));
    std::exit(Serve(settings, StartReport(report[1])));
  }
  close(report[1]);
  const std::string outcome = ReadAll(report[0]);
  close(report[0]);
  if (outcome.starts_with("+")) {
    std::fputs(outcome.c_str() + 1, stdout);
    if (!settings.quiet) {
      std::fprintf(stderr, "kiv-emulator: running in the background as process %d\n",
                   static_cast<int>(child));
    }
    return 0;
  }
  waitpid(child, nullptr, 0);
  std::fprintf(
      stderr, "kiv-emulator: %s\n",
      outcome.empty() ? "the background process ended before it listened" : outcome.c_str() + 1);
  return 1;
}

// Whether process `pid` exists and is not a zombie that waits for its parent.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
  const char state = text[name_end + 2];
  return state != 'Z' && state != 'X';
}

// Whether process `pid` runs a program named kiv-emulator, so that a stale or foreign
// KIV_EMULATOR_PID never stops another program.
bool IsEmulator(pid_t pid) {
  std::error_code error;
  std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  if (error) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return std::filesystem::path(exe).filename() == "kiv-emulator";
}

// --stop: ends the emulator named by KIV_EMULATOR_PID, waits until it has removed its files,
// and prints the commands that unset the environment it gave; also when it had ended already
// (a `kill $KIV_EMULATOR_PID` before), so that the shell stops pointing at a proxy that is gone.
int StopBackground() {
  const char* text = std::getenv("KIV_EMULATOR_PID");
  if (text == nullptr || *text == '\0') {
    std::fputs("kiv-emulator: KIV_EMULATOR_PID is not set\n", stderr);
    return 1;
  }
  const std::optional<std::int64_t> number = ParseInteger(text);
  if (!number || *number < 2 || *number > INT_MAX) {
    std::fprintf(stderr, "kiv-emulator: KIV_EMULATOR_PID is not a process id: %s\n",
                 kiv::Quote(text).c_str());
    return 1;
  }
  const auto pid = static_cast<pid_t>(*number);
  if (!Running(pid)) {
    std::fprintf(stderr, "kiv-emulator: process %d had already ended\n", static_cast<int>(pid));
    std::fputs(RestoreCommands().c_str(), stdout);
    return 0;
  }
  if (!IsEmulator(pid)) {
    std::fprintf(stderr, "kiv-emulator: process %d is no kiv-emulator\n", static_cast<int>(pid));
    return 1;
  }
  if (kill(pid, SIGTERM) != 0) {
    std::fprintf(stderr, "kiv-emulator: cannot stop process %d: %s\n", static_cast<int>(pid),
                 std::strerror(errno));
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "kiv-emulator: process %d did not stop within %lld seconds\n",
                   static_cast<int>(pid), static_cast<long long>(kStopWait.count()));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fputs(RestoreCommands().c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (kiv::Error e = kiv::emulator::ParseArguments(argc, argv, settings)) {
    std::fprintf(stderr, "kiv-emulator: %s\nTry 'kiv-emulator --help'.\n", e.message().c_str());
    return 2;
  }
  if (settings.help) {
    std::fputs(kiv::emulator::kUsage, stdout);
    return 0;
  }
  if (settings.version) {
    std::printf("kiv-emulator %s\n", KIV_VERSION);
    return 0;
  }
  if (settings.stop) return StopBackground();
  if (settings.background) return RunInBackground(settings);
  return Serve(settings, StartReport(-1));
}
