// SPDX-License-Identifier: Apache-2.0
// kiv config: where each configuration value comes from (list), and whether the configuration
// reaches the API (check).
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "inifile/load_error.hpp"
#include "interruption.hpp"
#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"
#include "kiv/resolution.hpp"
#include "masking.hpp"

namespace kiv::cli {
namespace {

// After a successful Parse, action is "list" or "check" unless help is set.
struct ConfigOptions {
  std::string action;  // "list" or "check"
  std::optional<std::string> endpoint;
  bool help = false;
};

kiv::Error Parse(std::span<const std::string_view> args, ConfigOptions& o) {
  kiv::Result<ParsedArguments> parsed = ParseArguments(args, kConfigShortOptions, kConfigOptions);
  if (!parsed) return parsed.error();
  for (const ParsedOption& p : parsed->options) {
    if (p.id == 'h') {
      o.help = true;
    } else {
      o.endpoint = p.value;
    }
  }
  for (const std::string& operand : parsed->operands) {
    if (o.action.empty() && (operand == "list" || operand == "check")) {
      o.action = operand;
    } else {
      return kiv::Error::New("unknown action " + kiv::Quote(operand) + ": list or check");
    }
  }
  if (!o.help && o.action.empty()) return kiv::Error::New("an action is needed: list or check");
  return {};
}

// A text as it is when it is plain, else as a quoted literal, so that nothing a file or the
// environment holds reaches the terminal as a control sequence.
std::string Shown(std::string_view text) {
  const std::string quoted = kiv::Quote(text);
  // Two bytes more than the text means that quoting added its marks and escaped nothing. A space
  // or a quote mark still keeps the quoted form, and so does the empty text, which would otherwise
  // be invisible.
  if (!text.empty() && quoted.size() == text.size() + 2 &&
      text.find_first_of(" \"") == std::string_view::npos) {
    return std::string(text);
  }
  return quoted;
}

// `text` filled to `width`; a longer one runs into the next column, one space apart.
std::string Padded(std::string text, std::size_t width) {
  text.append(text.size() < width ? width - text.size() : 1, ' ');
  return text;
}

// A URL, or a name that may be one, as shown: without user name and password.
std::string ShownURL(std::string_view url) {
  return Shown(kiv::RedactURL(url));
}

std::string SourceText(const kiv::ConfigValue& v) {
  switch (v.Source) {
    case kiv::ValueSource::kArgument:
      return "command line (--endpoint)";
    case kiv::ValueSource::kEnvironment:
      return "environment " + v.Variable;
    case kiv::ValueSource::kFile:
      // The section of the credentials is the endpoint name, which may be a URL.
      return "file " + Shown(v.File.empty() ? "(unknown)" : v.File) + " [" + ShownURL(v.Section) +
             "]";
    case kiv::ValueSource::kDefault:
      break;
  }
  return "default";
}

std::string ValueLine(const kiv::ConfigValue& v, bool secret) {
  std::string value;
  if (v.Value.empty()) {
    value = v.Source == kiv::ValueSource::kDefault ? "-" : "\"\"";
  } else {
    value = secret ? Mask(v.Value) : ShownURL(v.Value);
  }
  std::string source = SourceText(v);
  // The endpoint name has a default; a credential has none.
  if (v.Source == kiv::ValueSource::kDefault && secret) source = "not set";
  return "  " + Padded(v.Key, 20) + Padded(value, 24) + source + "\n";
}

// The offending line of an error of the configuration loader, or 0: none, or a failure of the
// file as a whole, whose text names the file.
int LineOf(const kiv::Error& error) {
  const auto* at = error.As<kiv::inifile::LoadError>();
  return at != nullptr ? at->Line : 0;
}

// What is shown of a loader's text for a malformed line: its words without the line.
std::string WithoutLine(std::string_view text) {
  // The texts that quote the line, and what of each is kept.
  static constexpr std::pair<std::string_view, std::string_view> kQuoting[] = {
      {"unclosed section: ", "unclosed section"},
      {"missing closing key quote: ", "missing closing key quote"},
      {"key-value delimiter not found: ", "key-value delimiter not found"},
      {"empty key name: ", "empty key name"},
      {"missing closing key quote from ", "missing closing key quote"},
  };
  for (const auto& [head, kept] : kQuoting) {
    if (text.starts_with(head)) return std::string(kept);
  }
  if (text == "empty section name" || text == "error creating new key: empty key name") {
    return std::string(text);
  }
  // A text of a line not known here may quote it too: only its words before the first ": ".
  return std::string(text.substr(0, text.find(": ")));
}

// The text of `error` as kiv shows it. A loader's text for a malformed line ends with the line
// (for a value whose closing quote never came, its first and last lines), and any of them may
// hold a credential: a secret after its key, a secret wrapped onto a line of its own, a line
// whose key was left out, the lines of a quoted value. Its bytes are left out, as the file and
// line that kiv names before the text lead to it; a masking keyed to the credentials' names
// would miss all but the first. Every other text is shown whole.
std::string ShownError(const kiv::Error& error) {
  if (LineOf(error) <= 0) return error.message();
  // The loader's own error is the innermost that carries the file and line; what wraps it only
  // puts words in front ("cannot load configuration: ").
  kiv::Error loader = error;
  while (loader.Unwrap().As<kiv::inifile::LoadError>() != nullptr) loader = loader.Unwrap();
  const std::string& text = error.message();
  std::string_view own = loader.message();
  std::string_view context;
  if (text.ends_with(own)) {
    context = std::string_view(text).substr(0, text.size() - own.size());
  } else {
    own = text;
  }
  return std::string(context) + WithoutLine(own);
}

std::string FileLine(const kiv::ConfigFile& f) {
  std::string state;
  if (f.Expanded.empty()) {
    state = "not read: " + OneLine(f.Problem.message());
  } else if (f.Read) {
    state = "read";
  } else if (!f.Problem.ok()) {
    state = "not read: ";
    if (const int line = LineOf(f.Problem); line > 0)
      state += "line " + std::to_string(line) + ": ";
    state += OneLine(ShownError(f.Problem));
  } else if (f.Exists) {
    state = "exists, not read (an earlier file failed)";
  } else {
    state = "does not exist";
  }
  std::string line = "  " + Padded(Shown(f.Path), 16);
  if (!f.Expanded.empty() && f.Expanded != f.Path) line += Shown(f.Expanded) + ": ";
  return line + state + "\n";
}

// Where "~" came from, for the first "~/" path: the user database comes before HOME, so a HOME
// set to elsewhere does not move ~/.kiv.conf.
std::string HomeLine(const std::vector<kiv::ConfigFile>& files) {
  for (const kiv::ConfigFile& f : files) {
    if (f.Home == kiv::HomeSource::kNone || f.Expanded.size() < f.Path.size() - 1) continue;
    const std::string home = f.Expanded.substr(0, f.Expanded.size() - (f.Path.size() - 1));
    return "  ~ is " + Shown(home) +
           (f.Home == kiv::HomeSource::kUserDatabase
                ? ", from the user database (HOME is not looked at)\n"
                : ", from HOME (the user database has no entry for this user)\n");
  }
  return "";
}

// "application_key/application_secret (signed)".
std::string MethodText(kiv::AuthMethod method) {
  const kiv::AuthMethodInfo& about = kiv::DescribeAuthMethod(method);
  return std::string(about.Label) + " (" + std::string(about.Summary) + ")";
}

bool Given(const kiv::Configuration& c, std::string_view key) {
  const kiv::ConfigValue* v = c.Find(key);
  return v != nullptr && !v->Value.empty();
}

// `texts` as a list is written, `last` before the last one: "a, b and c", "a; b; or c".
std::string Listed(const std::vector<std::string>& texts, std::string_view separator,
                   std::string_view last) {
  std::string text;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += i + 1 == texts.size() ? last : separator;
    text += texts[i];
  }
  return text;
}

// Where the credentials of each method may be put, for the credentials of `c`'s endpoint: each
// method's variables, then the keys of the files.
std::string WhereCredentialsGo(const kiv::Configuration& c) {
  std::vector<std::string> methods;
  for (const kiv::AuthMethodInfo& method : kiv::AuthMethods()) {
    std::vector<std::string> variables;
    for (std::string_view key : method.Keys) {
      const kiv::ConfigValue* v = c.Find(key);
      variables.push_back(v != nullptr ? v->Variable : std::string(key));
    }
    methods.push_back(Listed(variables, ", ", " and "));
  }
  const std::span<const std::string_view> first = kiv::AuthMethods().front().Keys;
  return "give one method's variables (" + Listed(methods, "; ", "; or ") +
         "), or the same keys in lower case (" + std::string(first.front()) +
         " = ...) in the section [" + ShownURL(c.Endpoint.Value) +
         "] of /etc/kiv.conf, ~/.kiv.conf or ./kiv.conf";
}

std::string EndpointNames() {
  std::vector<std::string> names;
  for (const auto& [name, url] : kiv::Endpoints) names.push_back(name);
  const auto example = kiv::Endpoints.find("kiv-eu");
  return "the endpoint names are " + Listed(names, ", ", " and ") +
         "; a base URL (a text holding \"/\"" +
         (example != kiv::Endpoints.end() ? ", such as " + example->second : "") + ") serves too";
}

// One line of help for the error of `c` where it has an evident fix, else "". The checks follow
// the order in which resolution reports its faults, so that the help is about the error shown.
std::string ConfigurationHelp(const kiv::Configuration& c) {
  if (!c.Err || c.Err.As<kiv::inifile::LoadError>() != nullptr) return "";
  // A name given on the command line that ends with "/" is refused before anything is looked up.
  if (c.Endpoint.Source == kiv::ValueSource::kArgument && c.Endpoint.Value.ends_with('/')) {
    return "";
  }
  bool any = false;
  for (const kiv::ConfigValue& v : c.Credentials) any = any || !v.Value.empty();
  if (!any) return WhereCredentialsGo(c);
  // Two methods, or half of a pair, come before the endpoint.
  if (c.Authentication == kiv::AuthMethod::kNone) return "";
  const kiv::AuthMethodInfo& method = kiv::DescribeAuthMethod(c.Authentication);
  if (method.Paired && Given(c, method.Keys[0]) != Given(c, method.Keys[1])) return "";
  const std::string& name = c.Endpoint.Value;
  if (name.find('/') == std::string::npos && !kiv::Endpoints.contains(name)) {
    return EndpointNames();
  }
  return "";
}

// Where each credential that was given came from, for credentials that were refused.
std::string CredentialSources(const kiv::Configuration& c) {
  std::string text;
  for (const kiv::ConfigValue& v : c.Credentials) {
    if (v.Value.empty()) continue;
    text += text.empty() ? "the credentials came from: " : "; ";
    text += v.Key + ": " + SourceText(v);
  }
  return text;
}

// Writes "kiv: " and `help` on standard error, when there is any.
void WriteHelp(const std::string& help) {
  if (help.empty()) return;
  const std::string line = "kiv: " + help + "\n";
  std::fputs(line.c_str(), stderr);
}

// FailConfiguration for the configuration `c` that was resolved for the error.
int FailResolution(const kiv::Error& error, const kiv::Configuration& c) {
  std::string line = "kiv: ";
  if (const int number = LineOf(error); number > 0) {
    line += Shown(error.As<kiv::inifile::LoadError>()->Path) + ":" + std::to_string(number) + ": ";
  }
  line += OneLine(ShownError(error)) + "\n";
  std::fputs(line.c_str(), stderr);
  WriteHelp(ConfigurationHelp(c));
  return kConfigError;
}

// The values in the order of the methods they belong to; every credential is masked.
std::string ListText(const kiv::Configuration& c) {
  std::string text = "  " + Padded("KEY", 20) + Padded("VALUE", 24) + "SOURCE\n";
  text += ValueLine(c.Endpoint, false);
  for (const kiv::AuthMethodInfo& method : kiv::AuthMethods()) {
    for (std::string_view key : method.Keys) {
      if (const kiv::ConfigValue* v = c.Find(key)) text += ValueLine(*v, true);
    }
  }
  text += "\nconfiguration files, in the order they are read:\n";
  for (const kiv::ConfigFile& f : c.Files) text += FileLine(f);
  text += HomeLine(c.Files);
  text += "\n";
  if (!c.BaseURL.empty()) text += "base URL        " + ShownURL(c.BaseURL) + "\n";
  if (!c.TokenURL.empty()) text += "token URL       " + Shown(c.TokenURL) + "\n";
  if (c.Authentication != kiv::AuthMethod::kNone) {
    text += "authentication  " + MethodText(c.Authentication) + "\n";
  }
  if (c.Err) {
    text += "error           " + OneLine(ShownError(c.Err)) + "\n";
    if (const std::string help = ConfigurationHelp(c); !help.empty()) {
      text += "help            " + help + "\n";
    }
  } else {
    text += "result          a client can be made\n";
  }
  return text;
}

int List(const ConfigOptions& o) {
  const kiv::Configuration c = kiv::ResolveConfiguration(o.endpoint.value_or(""));
  // The listing goes out before the error decides the status, because a broken configuration is
  // when it is needed most.
  if (!WriteOut(ListText(c))) return kTransportError;
  return c.Err ? kConfigError : kSuccess;
}

// The call that proves the credentials: the API documents it, and every account may make it.
constexpr const char* kCheckPath = "/vps/";

// "0.250 s ahead of" / "1.500 s behind": the local clock against the server's.
std::string OffsetText(std::chrono::nanoseconds offset) {
  const std::int64_t ns = offset.count();
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // after it, in unsigned arithmetic. For -1500000000 this gives 1500000000, shown as "1.500 s
  // behind". Parts of a millisecond are cut off, not rounded.
  const std::uint64_t magnitude =
      ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  char text[64];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64 " s %s", magnitude / 1000000000,
                (magnitude % 1000000000) / 1000000, ns < 0 ? "behind" : "ahead of");
  return text;
}

// Whether `error` of an exchange came from the connection rather than from an answer.
bool ConnectionFailed(const kiv::Error& error) {
  return error.Is(kiv::ErrConnect()) || error.Is(kiv::ErrNoResponse()) ||
         error.Is(kiv::ErrTimeout());
}

int Check(const ConfigOptions& o) {
  const kiv::Configuration c = kiv::ResolveConfiguration(o.endpoint.value_or(""));
  if (c.Err) return FailResolution(c.Err, c);
  kiv::Result<std::unique_ptr<kiv::Client>> client =
      kiv::NewEndpointClient(o.endpoint.value_or(""));
  if (!client) return FailResolution(client.error(), c);
  std::string text = "endpoint        " + ShownURL(c.Endpoint.Value);
  if (c.Endpoint.Value != c.BaseURL) text += " (" + ShownURL(c.BaseURL) + ")";
  text += "\nauthentication  " + MethodText(c.Authentication) + "\n";
  if (!WriteOut(text)) return kTransportError;

  // Each step's line is written once it has succeeded; the first failure ends the check.
  kiv::Error error;
  bool refused = false;  // the token endpoint or the API refused the credentials
  bool interrupted = false;
  bool written = true;
  {
    Interruption interruption;
    switch (c.Authentication) {
      case kiv::AuthMethod::kApplicationKey: {
        kiv::Result<std::chrono::nanoseconds> offset = (*client)->TimeDelta();
        if (offset) {
          written = WriteOut("time request    ok: the local clock is " + OffsetText(*offset) +
                             " the API server's\n");
        } else {
          error = offset.error();
        }
        break;
      }
      case kiv::AuthMethod::kOAuth2: {
        // Building an authenticated request obtains the token, and sends nothing else.
        kiv::Result<kiv::HttpRequest> request =
            (*client)->NewRequest("GET", kCheckPath, nullptr, true);
        if (request) {
          written = WriteOut("OAuth 2.0 token ok: obtained from " + Shown(c.TokenURL) + "\n");
        } else {
          error = request.error();
          refused = !ConnectionFailed(error);
        }
        break;
      }
      default:
        break;  // a fixed token: nothing to prove before the call
    }
    // Only the API can tell whether it accepts the credentials: one call that any valid ones may
    // make. Its answer is not decoded.
    if (!error && written && !interruption.interrupted()) {
      error = (*client)->CallAPIWithContext(interruption.context(), "GET", kCheckPath, nullptr,
                                            nullptr, true);
      if (!error) {
        written = WriteOut(std::string("credentials     ok: the API accepts them (GET ") +
                           kCheckPath + ")\n");
      } else if (const kiv::APIError* api = error.As<kiv::APIError>()) {
        refused = api->Code == 400 || api->Code == 401 || api->Code == 403;
      }
    }
    interrupted = interruption.interrupted();
  }
  if (interrupted) return Fail(kInterrupted, "interrupted");
  if (error) {
    const int status = Fail(StatusOf(error, false), error.message());
    if (refused) WriteHelp(CredentialSources(c));
    return status;
  }
  return written ? kSuccess : kTransportError;
}

}  // namespace

int FailConfiguration(const kiv::Error& error, std::string_view endpoint) {
  return FailResolution(error, kiv::ResolveConfiguration(endpoint));
}

int RunConfig(std::span<const std::string_view> args) {
  ConfigOptions o;
  if (kiv::Error e = Parse(args, o)) return UsageError("config", e.message());
  if (o.help) return WriteOut(kConfigUsage) ? kSuccess : kTransportError;
  return o.action == "list" ? List(o) : Check(o);
}

}  // namespace kiv::cli
