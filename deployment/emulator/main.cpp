// SPDX-License-Identifier: Apache-2.0
// kiv-emulator: runs the local emulator of the Kiv cloud API until SIGINT or SIGTERM, and prints
// the shell environment that points kiv.get at it. With --background it detaches once it
// listens, in the manner of ssh-agent, and --stop ends it again.
#include <fcntl.h>
#include <limits.h>
#include <openssl/x509.h>
#include <signal.h>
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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emulator.hpp"
#include "kiv/base/quote.hpp"
#include "new_file.hpp"

namespace {

using kiv::emulator::AuthMethod;
using kiv::emulator::ClientAuth;

// clang-format off
constexpr const char* kUsage = R"usage(usage: kiv-emulator [OPTION]...
       eval "$(kiv-emulator --background [OPTION]...)"
       eval "$(kiv-emulator --stop)"
A local emulator of the Kiv cloud API on 127.0.0.1, for trying kiv.get, kiv and the kiv
library without an account. Prints the shell environment that reaches it, then serves until it
gets SIGINT (Ctrl-C) or SIGTERM. It answers GET /1.0/auth/time, GET and POST /1.0/vps/ (list,
create), /1.0/echo (the body back), GET /1.0/stall (never answers) and the OAuth 2.0 token
endpoint POST /auth/oauth2/token.

  --background               once listening, print the environment and go on in the
                             background; KIV_EMULATOR_PID names the process
  --stop                     stop the emulator named by KIV_EMULATOR_PID and print the
                             commands that restore what its environment replaced
  --server NAME              a server name that GET /1.0/vps/ lists (repeatable)
  --servers-file FILE        server names, one a line (empty lines are skipped)
  --application-key KEY      the accepted application key (default: made up at random)
  --application-secret TEXT  the accepted application secret (default: random)
  --consumer-key KEY         the accepted consumer key (default: random)
  --client-id ID             the accepted OAuth 2.0 client id (default: random)
  --client-secret TEXT       the accepted OAuth 2.0 client secret (default: random)
  --access-token TOKEN       a fixed bearer token that the API accepts (default: random)
  --client-auth WAY          how the token endpoint takes client credentials:
                             any (default), basic (HTTP Basic only) or form (form fields only)
  --token-lifetime SECONDS   lifetime of issued tokens; 0: they never expire (default 3600)
  --timestamp-window SECONDS how far a signed request's timestamp may lie from the server
                             clock (default 300)
  --clock-offset SECONDS     run the API server's clock this far ahead of the local clock
                             (negative: behind)
  --tls-port PORT            port of the HTTPS listener (default: any free port)
  --proxy-port PORT          port of the CONNECT proxy (default: any free port)
  --ca-file PATH             write the authority's certificate here (must not exist; removed
                             on exit). Default: a temporary folder, removed on exit
  --env-file PATH            also write the environment to this file once listening (must
                             not exist; removed on exit)
  --log-file PATH            append the line per request here instead of standard error
  --auth METHOD              credentials the environment uses: signed (default), oauth2, token
  --quiet                    no line per request on standard error
  --help                     this text
  --version                  the version
)usage";
// clang-format on

struct Settings {
  kiv::emulator::Options options;
  AuthMethod method = AuthMethod::kSigned;
  std::string env_file;
  std::string log_file;
  bool quiet = false;
  bool background = false;
  bool stop = false;
  std::chrono::seconds clock_offset{0};
};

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

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

kiv::Error ReadServers(const std::string& path, std::vector<std::string>& servers) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kiv::Error::New("cannot read the servers file " + path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) servers.push_back(line);
  }
  if (in.bad()) return kiv::Error::New("cannot read the servers file " + path);
  return {};
}

bool IsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Parses the command line; an error is a usage error.
kiv::Error ParseArguments(int argc, char** argv, Settings& s, bool& exit_now) {
  auto& p = s.options.provider;
  auto& c = p.credentials;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      exit_now = true;
      return {};
    }
    if (arg == "--version") {
      std::printf("kiv-emulator %s\n", KIV_VERSION);
      exit_now = true;
      return {};
    }
    if (arg == "--quiet") {
      s.quiet = true;
      continue;
    }
    if (arg == "--background") {
      s.background = true;
      continue;
    }
    if (arg == "--stop") {
      if (argc != 2) return kiv::Error::New("--stop takes no other option");
      s.stop = true;
      return {};
    }
    if (i + 1 >= argc)
      return kiv::Error::New("unknown option or missing value: " + std::string(arg));
    const std::string value = argv[++i];
    auto number = [&](std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
      const auto n = ParseInteger(value);
      if (!n || *n < low || *n > high) return std::nullopt;
      return n;
    };
    auto bad_value = [&] {
      return kiv::Error::New("invalid value for " + std::string(arg) + ": " + value);
    };
    if (arg == "--server") {
      p.servers.push_back(value);
    } else if (arg == "--servers-file") {
      if (kiv::Error e = ReadServers(value, p.servers)) return e;
    } else if (arg == "--application-key") {
      c.application_key = value;
    } else if (arg == "--application-secret") {
      c.application_secret = value;
    } else if (arg == "--consumer-key") {
      c.consumer_key = value;
    } else if (arg == "--client-id") {
      c.client_id = value;
    } else if (arg == "--client-secret") {
      c.client_secret = value;
    } else if (arg == "--access-token") {
      c.access_token = value;
    } else if (arg == "--client-auth") {
      if (value == "any") {
        p.client_auth = ClientAuth::kAny;
      } else if (value == "basic") {
        p.client_auth = ClientAuth::kBasicOnly;
      } else if (value == "form") {
        p.client_auth = ClientAuth::kFormOnly;
      } else {
        return bad_value();
      }
    } else if (arg == "--token-lifetime") {
      const auto n = number(0, 2147483647);
      if (!n) return bad_value();
      p.token_lifetime = std::chrono::seconds(*n);
    } else if (arg == "--timestamp-window") {
      const auto n = number(0, 2147483647);
      if (!n) return bad_value();
      p.timestamp_window = std::chrono::seconds(*n);
    } else if (arg == "--clock-offset") {
      // About a hundred years either way keeps the clock within its range.
      const auto n = number(-3'000'000'000, 3'000'000'000);
      if (!n) return bad_value();
      s.clock_offset = std::chrono::seconds(*n);
    } else if (arg == "--tls-port" || arg == "--proxy-port") {
      const auto n = number(0, 65535);
      if (!n) return bad_value();
      (arg == "--tls-port" ? s.options.tls_port : s.options.proxy_port) =
          static_cast<std::uint16_t>(*n);
    } else if (arg == "--ca-file") {
      s.options.ca_file = value;
    } else if (arg == "--env-file") {
      s.env_file = value;
    } else if (arg == "--log-file") {
      s.log_file = value;
    } else if (arg == "--auth") {
      if (value == "signed") {
        s.method = AuthMethod::kSigned;
      } else if (value == "oauth2") {
        s.method = AuthMethod::kOAuth2;
      } else if (value == "token") {
        s.method = AuthMethod::kAccessToken;
      } else {
        return bad_value();
      }
    } else {
      return kiv::Error::New("unknown option: " + std::string(arg));
    }
  }
  for (const std::string& name : p.servers) {
    if (!IsUtf8(name)) {
      return kiv::Error::New("a server name is not valid UTF-8: " + kiv::Quote(name));
    }
  }
  if (p.servers.empty()) p.servers = {"demo-alpha", "demo-beta"};
  return {};
}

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
      unset += " " + std::string(name);
      continue;
    }
    const std::optional<std::string> value = FromHex(entry.substr(name.size() + 1));
    valid = value.has_value();
    if (valid) commands += "export " + std::string(name) + "=" + ShellQuote(*value) + "\n";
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
  std::string text =
      "# kiv-emulator: API on " + emulator.base_url() + ", proxy on " + emulator.proxy_url() + "\n";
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
// and prints the commands that unset the environment it gave.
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
  if (!Running(pid) || !IsEmulator(pid)) {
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
  bool exit_now = false;
  if (kiv::Error e = ParseArguments(argc, argv, settings, exit_now)) {
    std::fprintf(stderr, "kiv-emulator: %s\nTry 'kiv-emulator --help'.\n", e.message().c_str());
    return 2;
  }
  if (exit_now) return 0;
  if (settings.stop) return StopBackground();
  if (settings.background) return RunInBackground(settings);
  return Serve(settings, StartReport(-1));
}
