// kiv-emulator: runs the local emulator of the Kiv cloud API until SIGINT or SIGTERM, and prints
// the shell environment that points kiv.get at it.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.hpp"
#include "kiv/quote.hpp"

namespace {

using kiv::emulator::AuthMethod;
using kiv::emulator::ClientAuth;

constexpr const char* kUsage = R"(usage: kiv-emulator [OPTION]...
A local emulator of the Kiv cloud API on 127.0.0.1, for trying kiv.get and the kiv library
without an account. Prints the shell environment that reaches it, then serves until it gets
SIGINT (Ctrl-C) or SIGTERM.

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
  --env-file PATH            also write the environment to this file once listening
  --auth METHOD              credentials the environment uses: signed (default), oauth2, token
  --quiet                    no line per request on standard error
  --help                     this text
  --version                  the version
)";

struct Settings {
  kiv::emulator::Options options;
  AuthMethod method = AuthMethod::kSigned;
  std::string env_file;
  bool quiet = false;
  std::chrono::seconds clock_offset{0};
};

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

std::string EnvironmentText(const kiv::emulator::Emulator& emulator, AuthMethod method) {
  std::string text = "# kiv-emulator: API on " + emulator.base_url() + ", proxy on " +
                     emulator.proxy_url() + "\n# In another shell:\n";
  for (const auto& [name, value] : emulator.Environment(method)) {
    text += "export " + name + "=" + ShellQuote(value) + "\n";
  }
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

kiv::Error WriteEnvFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, so that a reader never sees half of it.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return kiv::Error::New("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return kiv::Error::New("cannot write " + path);
  }
  return {};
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

  // Every thread inherits this mask, so the signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (settings.clock_offset.count() != 0) {
    settings.options.provider.clock = [offset = settings.clock_offset] {
      return std::chrono::system_clock::now() + offset;
    };
  }
  settings.options.keep_journal = false;
  static std::mutex log_mu;
  if (!settings.quiet) {
    // One line per exchange, without headers or bodies: they carry credentials.
    settings.options.observer = [](const kiv::emulator::Exchange& x) {
      const std::string line = "kiv-emulator: " + x.request.method + " " +
                               kiv::Quote(x.request.Header("Host") + x.request.target) + " " +
                               std::to_string(x.status) + " " + x.query_id + "\n";
      std::lock_guard lock(log_mu);
      std::fputs(line.c_str(), stderr);
    };
  }

  kiv::Result<std::unique_ptr<kiv::emulator::Emulator>> emulator =
      kiv::emulator::Emulator::Start(std::move(settings.options));
  if (!emulator) {
    std::fprintf(stderr, "kiv-emulator: %s\n", emulator.error().message().c_str());
    return 1;
  }
  const std::string env = EnvironmentText(**emulator, settings.method);
  if (!settings.env_file.empty()) {
    if (kiv::Error e = WriteEnvFile(settings.env_file, env)) {
      std::fprintf(stderr, "kiv-emulator: %s\n", e.message().c_str());
      return 1;
    }
  }
  std::fputs(env.c_str(), stdout);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  (*emulator)->Stop();
  if (!settings.env_file.empty()) std::remove(settings.env_file.c_str());
  if (!settings.quiet) std::fprintf(stderr, "kiv-emulator: stopped (%s)\n", strsignal(received));
  return 0;
}
