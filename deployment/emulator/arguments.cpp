// SPDX-License-Identifier: Apache-2.0
#include "arguments.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <vector>

#include "kiv/base/quote.hpp"

namespace kiv::emulator {
namespace {

Error ReadServers(const std::string& path, std::vector<std::string>& servers) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot read the servers file " + path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) servers.push_back(line);
  }
  if (in.bad()) return Error::New("cannot read the servers file " + path);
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

// The setting that an option of a text value sets as it is, if `name` is one.
std::string* TextSetting(std::string_view name, Settings& s) {
  Credentials& c = s.options.provider.credentials;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"--application-key", &c.application_key},
      {"--application-secret", &c.application_secret},
      {"--consumer-key", &c.consumer_key},
      {"--client-id", &c.client_id},
      {"--client-secret", &c.client_secret},
      {"--access-token", &c.access_token},
      {"--ca-file", &s.options.ca_file},
      {"--env-file", &s.env_file},
      {"--log-file", &s.log_file},
  };
  for (const auto& [option, setting] : texts) {
    if (option == name) return setting;
  }
  return nullptr;
}

// What the word `value` stands for among `choices`, if it is one of them.
template <class T>
std::optional<T> Choice(std::string_view value,
                        std::initializer_list<std::pair<std::string_view, T>> choices) {
  for (const auto& [word, meaning] : choices) {
    if (word == value) return meaning;
  }
  return std::nullopt;
}

// Applies an option that takes `value`; an error is a usage error.
Error Apply(std::string_view name, const std::string& value, Settings& s) {
  auto& p = s.options.provider;
  auto number = [&](std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    const auto n = ParseInteger(value);
    if (!n || *n < low || *n > high) return std::nullopt;
    return n;
  };
  const Error bad_value = Error::New("invalid value for " + std::string(name) + ": " + value);
  if (std::string* text = TextSetting(name, s)) {
    *text = value;
  } else if (name == "--server") {
    p.servers.push_back(value);
  } else if (name == "--servers-file") {
    return ReadServers(value, p.servers);
  } else if (name == "--client-auth") {
    const auto way = Choice<ClientAuth>(value, {{"any", ClientAuth::kAny},
                                                {"basic", ClientAuth::kBasicOnly},
                                                {"form", ClientAuth::kFormOnly}});
    if (!way) return bad_value;
    p.client_auth = *way;
  } else if (name == "--token-lifetime" || name == "--timestamp-window") {
    const auto n = number(0, 2147483647);
    if (!n) return bad_value;
    (name == "--token-lifetime" ? p.token_lifetime : p.timestamp_window) = std::chrono::seconds(*n);
  } else if (name == "--clock-offset") {
    // About a hundred years either way keeps the clock within its range.
    const auto n = number(-3'000'000'000, 3'000'000'000);
    if (!n) return bad_value;
    s.clock_offset = std::chrono::seconds(*n);
  } else if (name == "--tls-port" || name == "--proxy-port") {
    const auto n = number(0, 65535);
    if (!n) return bad_value;
    (name == "--tls-port" ? s.options.tls_port : s.options.proxy_port) =
        static_cast<std::uint16_t>(*n);
  } else if (name == "--max-connections") {
    const auto n = number(1, kMaxConnectionsLimit);
    if (!n) return bad_value;
    s.options.max_connections = static_cast<int>(*n);
  } else if (name == "--auth") {
    const auto method = Choice<AuthMethod>(value, {{"signed", AuthMethod::kSigned},
                                                   {"oauth2", AuthMethod::kOAuth2},
                                                   {"token", AuthMethod::kAccessToken}});
    if (!method) return bad_value;
    s.method = *method;
  }
  return {};
}

// getopt_long's ids of the table's options: past every character it returns of its own, and one
// each, so that a prefix of several options is ambiguous to it.
constexpr int kFirstOptionId = 256;

// The table's options as getopt_long takes them, ended by a zero entry.
std::vector<option> LongOptions() {
  std::vector<option> options;
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    // The table's names are literals: what follows "--" is a C string.
    options.push_back({kOptions[i].name.substr(2).data(),
                       kOptions[i].takes_value ? required_argument : no_argument, nullptr,
                       kFirstOptionId + static_cast<int>(i)});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

// The refusal of argv[at], which is no option of the table (unknown, a prefix of several, or
// with a value it does not take) or a word that is none at all.
Error NotAnOption(int argc, char** argv, int at) {
  const std::string arg = argv[at];
  if (at + 1 >= argc) return Error::New("unknown option or missing value: " + arg);
  return Error::New("unknown option: " + arg);
}

// The names of the servers to list: valid UTF-8, and two made up when none is given.
Error CheckServers(std::vector<std::string>& servers) {
  for (const std::string& name : servers) {
    if (!IsUtf8(name)) {
      return Error::New("a server name is not valid UTF-8: " + kiv::Quote(name));
    }
  }
  if (servers.empty()) servers = {"demo-alpha", "demo-beta"};
  return {};
}

}  // namespace

// clang-format off
const char* const kUsage = R"usage(usage: kiv-emulator [OPTION]...
       eval "$(kiv-emulator --background [OPTION]...)"
       eval "$(kiv-emulator --stop)"
A local emulator of the Kiv cloud API on 127.0.0.1, for trying kiv.get, kiv and the kiv
library without an account. Prints the shell environment that reaches it, then serves until it
gets SIGINT (Ctrl-C) or SIGTERM. It answers GET /1.0/auth/time, GET and POST /1.0/vps/ (list,
create), /1.0/echo (the body back), GET /1.0/stall (never answers) and the OAuth 2.0 token
endpoint POST /auth/oauth2/token. Its proxy relays tunnels to every other host, for the
user name and password in the HTTPS_PROXY it prints.

  --background               once listening, print the environment and go on in the
                             background; KIV_EMULATOR_PID names the process
  --stop                     stop the emulator named by KIV_EMULATOR_PID (if it still runs)
                             and print the commands that restore what its environment replaced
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
  --max-connections N        connections served at once, over both listeners, from 1 to
                             10000 (default 256)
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

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Error ParseArguments(int argc, char** argv, Settings& s) {
  const std::vector<option> long_options = LongOptions();
  optind = 0;  // starts glibc's parser afresh
  opterr = 0;
  for (;;) {
    // The argument getopt_long reads next: there are no short options, so it reads one whole.
    const int at = std::max(optind, 1);
    // "--" would end the options; it is no option of ours, like any other word.
    if (at < argc && std::string_view(argv[at]) == "--") return NotAnOption(argc, argv, at);
    // '-': a word that is no option comes back in its place, so that the first wrong one is named.
    const int id = getopt_long(argc, argv, "-", long_options.data(), nullptr);
    if (id == -1) break;
    if (id < kFirstOptionId) return NotAnOption(argc, argv, at);
    const std::string_view name = kOptions[id - kFirstOptionId].name;
    if (name == "--help" || name == "--version") {
      (name == "--help" ? s.help : s.version) = true;
      return {};
    }
    if (name == "--stop") {
      if (argc != 2) return Error::New("--stop takes no other option");
      s.stop = true;
      return {};
    }
    if (name == "--quiet" || name == "--background") {
      (name == "--quiet" ? s.quiet : s.background) = true;
      continue;
    }
    if (Error e = Apply(name, optarg, s)) return e;
  }
  return CheckServers(s.options.provider.servers);
}

}  // namespace kiv::emulator
