// SPDX-License-Identifier: Apache-2.0
// kiv api: one call of the API through the library, its answer written as JSON.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "heads.hpp"
#include "interruption.hpp"
#include "kiv/base/ascii.hpp"
#include "kiv/json.hpp"
#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"
#include "output.hpp"
#include "terminal_text.hpp"

namespace kiv::cli {
namespace {

// The largest request body kiv reads and sends.
constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
// RunApi adds one for the first attempt, so --retry 10 means at most 11 attempts.
constexpr int kMaxRetries = 10;

struct ApiOptions {
  std::optional<std::string> method;
  std::string path;
  std::optional<std::string> data;  // as given: JSON, @FILE or @-
  std::string data_option;          // the option that gave it, for messages: --data or --input
  // -f and -F: key, value, and whether the value is typed (-F).
  struct Field {
    std::string key;
    std::string value;
    bool typed = false;
  };
  std::vector<Field> fields;
  kiv::Headers headers;
  std::optional<std::string> endpoint;
  bool no_auth = false;
  bool include = false;
  bool silent = false;
  bool verbose = false;
  int retries = 0;
  bool help = false;
};

// Whether -H may not give `name`: the headers that carry credentials or the signature, which the
// library refuses itself, and those that kiv leaves to the library and the transport.
bool IsReservedHeader(std::string_view name) {
  if (kiv::IsClientOwnHeader(name)) return true;
  for (std::string_view reserved : {"Proxy-Authorization", "Cookie", "User-Agent", "Host",
                                    "Content-Length", "Transfer-Encoding"}) {
    if (kiv::EqualFoldASCII(name, reserved)) return true;
  }
  return false;
}

// An HTTP token (RFC 9110): the bytes a header name may hold.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

kiv::Error AddHeader(std::string_view arg, kiv::Headers& headers) {
  const std::size_t colon = arg.find(':');
  if (colon == std::string_view::npos) {
    return kiv::Error::New("-H takes \"Name: value\": " + kiv::Quote(arg));
  }
  const std::string_view name = arg.substr(0, colon);
  std::string_view value = arg.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!IsToken(name)) return kiv::Error::New("-H: not a header name: " + kiv::Quote(name));
  if (IsReservedHeader(name)) {
    return kiv::Error::New("-H cannot set " + std::string(name) +
                           ", which kiv sets from the configuration");
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return kiv::Error::New("-H: the value of " + std::string(name) + " holds CR, LF or NUL");
  }
  headers.Add(name, value);
  return {};
}

kiv::Error AddField(std::string_view arg, bool typed, std::vector<ApiOptions::Field>& fields) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return kiv::Error::New(std::string(typed ? "-F" : "-f") +
                           " takes key=value: " + kiv::Quote(arg));
  }
  fields.push_back({std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)), typed});
  return {};
}

// Parses the arguments; an error is a usage error.
kiv::Error Parse(std::span<const std::string_view> args, ApiOptions& o) {
  kiv::Result<ParsedArguments> parsed = ParseArguments(args, kApiShortOptions, kApiOptions);
  if (!parsed) return parsed.error();
  for (const ParsedOption& p : parsed->options) {
    switch (p.id) {
      case 'X':
        if (p.value.empty()) return kiv::Error::New(p.spelled + " needs a method");
        o.method = kiv::ToUpperASCII(p.value);
        break;
      case kDataOption:
      case kInputOption:
        if (o.data) return kiv::Error::New("--data and --input may be given once, and not both");
        o.data = p.id == kInputOption ? "@" + p.value : p.value;
        o.data_option = p.spelled;
        break;
      case 'f':
      case 'F':
        if (kiv::Error e = AddField(p.value, p.id == 'F', o.fields)) return e;
        break;
      case 'H':
        if (kiv::Error e = AddHeader(p.value, o.headers)) return e;
        break;
      case kEndpointOption:
        o.endpoint = p.value;
        break;
      case kNoAuthOption:
        o.no_auth = true;
        break;
      case 'i':
        o.include = true;
        break;
      case kSilentOption:
        o.silent = true;
        break;
      case 'v':
        o.verbose = true;
        break;
      case 'h':
        o.help = true;
        break;
      case kPaginateOption:
        return kiv::Error::New(
            "--paginate: the Kiv API has no convention of pages (no link to a next one) that kiv "
            "could follow");
      case kRetryOption: {
        int n = -1;
        const std::string& v = p.value;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0 ||
            n > kMaxRetries) {
          return kiv::Error::New("--retry takes a number from 0 to " + std::to_string(kMaxRetries) +
                                 ": " + kiv::Quote(v));
        }
        o.retries = n;
        break;
      }
      default:
        return kiv::Error::New("unknown option " + kiv::Quote(p.spelled));
    }
  }
  if (o.help) return {};
  if (o.data && !o.fields.empty()) {
    return kiv::Error::New("-f and -F build the body: not with --data or --input");
  }
  if (parsed->operands.size() > 1) {
    return kiv::Error::New("one PATH only: " + kiv::Quote(parsed->operands[1]));
  }
  if (parsed->operands.empty()) return kiv::Error::New("a PATH is needed, such as /vps/");
  o.path = parsed->operands[0];
  if (!o.path.starts_with('/')) {
    return kiv::Error::New("the PATH begins with \"/\": " + kiv::Quote(o.path));
  }
  return {};
}

// Reads at most kMaxBodyBytes from `fd`.
kiv::Result<std::string> ReadBounded(int fd, std::string_view name) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return kiv::Error::New("cannot read " + std::string(name) + ": " +
                             programs::ErrorText(errno));
    if (n == 0) return data;
    // Tested before the append, so data never grows beyond the limit. A body of exactly 4194304
    // bytes passes; one more byte fails.
    if (data.size() + static_cast<std::size_t>(n) > kMaxBodyBytes) {
      return kiv::Error::New(std::string(name) + " holds more than " +
                             std::to_string(kMaxBodyBytes) + " bytes");
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// The body that --data gives: the text itself, a file's content (@FILE) or standard input (@-).
kiv::Result<std::string> ReadBody(const std::string& data) {
  if (!data.starts_with('@')) {
    if (data.size() > kMaxBodyBytes) {
      return kiv::Error::New("the body holds more than " + std::to_string(kMaxBodyBytes) +
                             " bytes");
    }
    return data;
  }
  const std::string path = data.substr(1);
  // Only the exact text "@-" means standard input; a file named "-" can be given as "@./-".
  if (path == "-") return ReadBounded(STDIN_FILENO, "standard input");
  // A pipe (--data @<(command)) is welcome; whatever it is, only so much is read from it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return kiv::Error::New("cannot open " + kiv::Quote(path) + ": " + programs::ErrorText(errno));
  // The result is held until the descriptor is closed, so success and failure both release it.
  kiv::Result<std::string> body = ReadBounded(fd, kiv::Quote(path));
  close(fd);
  return body;
}

// A JSON number exactly as the grammar has it, with nothing around it.
bool IsJSONNumber(std::string_view text) {
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return false;
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  return kiv::CheckJSONText(text).ok();
}

std::string JSONString(std::string_view text) {
  // Bytes that are no UTF-8 become U+FFFD, as the library writes texts.
  return kiv::JSON(std::string(text)).dump(-1, ' ', false, kiv::JSON::error_handler_t::replace);
}

// A field's value: a literal of JSON (-F true, false, null, a number) or a text, with -F @FILE
// read.
struct FieldValue {
  std::string text;
  bool literal = false;
};

kiv::Result<FieldValue> ValueOf(const ApiOptions::Field& f) {
  if (!f.typed) return FieldValue{f.value};
  if (f.value == "true" || f.value == "false" || f.value == "null" || IsJSONNumber(f.value)) {
    return FieldValue{f.value, true};
  }
  if (f.value.starts_with('@')) {
    kiv::Result<std::string> content = ReadBody(f.value);
    if (!content) return kiv::Error::New("-F " + f.key + ": " + content.error().message());
    return FieldValue{std::move(*content)};
  }
  return FieldValue{f.value};
}

// The JSON object that -f and -F build, members in the order given. -F types true, false, null
// and numbers, and reads @FILE (@- standard input) as a text; -f takes every value as a text.
kiv::Result<std::string> FieldsBody(const std::vector<ApiOptions::Field>& fields) {
  std::string body = "{";
  for (const ApiOptions::Field& f : fields) {
    kiv::Result<FieldValue> value = ValueOf(f);
    if (!value) return value.error();
    if (body.size() > 1) body += ',';
    body += JSONString(f.key);
    body += ':';
    body += value->literal ? value->text : JSONString(value->text);
    if (body.size() > kMaxBodyBytes) {
      return kiv::Error::New("the body holds more than " + std::to_string(kMaxBodyBytes) +
                             " bytes");
    }
  }
  return body + "}";
}

// `text` as application/x-www-form-urlencoded writes a name or a value: a space as "+", every
// byte but ASCII letters, digits and "*-._" as %XX.
std::string FormEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("*-._").find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// The query that -f and -F make of a GET, as gh api makes it: the fields in the order given,
// -F null as the empty value and every other literal as it is written.
kiv::Result<std::string> FieldsQuery(const std::vector<ApiOptions::Field>& fields) {
  std::string query;
  for (const ApiOptions::Field& f : fields) {
    kiv::Result<FieldValue> value = ValueOf(f);
    if (!value) return value.error();
    if (!query.empty()) query += '&';
    query += FormEncoded(f.key);
    query += '=';
    if (!(value->literal && value->text == "null")) query += FormEncoded(value->text);
    if (query.size() > kMaxBodyBytes) {
      return kiv::Error::New("the query holds more than " + std::to_string(kMaxBodyBytes) +
                             " bytes");
    }
  }
  return query;
}

// An error answer's body on standard output, as gh api writes it, so that a script reads its
// class from the JSON: exactly as received in a pipe; on a terminal as an answer is written there,
// or with its controls escaped when it is no JSON. Either way it ends with a line break, as an
// answer does, so that the error's line on standard error starts a line of its own.
bool WriteErrorBody(std::string_view body) {
  if (body.empty()) return true;
  if (isatty(STDOUT_FILENO) != 1) return WriteOut(body) && (body.ends_with('\n') || WriteOut("\n"));
  if (kiv::Result<std::string_view> value = kiv::FirstJSONValue(body)) {
    return WriteAnswer(*value, true);
  }
  std::string text = Harmless(body);
  if (!text.ends_with('\n')) text += '\n';
  return WriteOut(text);
}

// A response body that keeps a copy of the bytes read from it.
class KeptBody final : public kiv::ResponseBody {
 public:
  KeptBody(std::unique_ptr<kiv::ResponseBody> inner, std::string& kept)
      : inner_(std::move(inner)), kept_(kept) {}

  kiv::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    kiv::Result<std::size_t> n = inner_->Read(buffer, size);
    if (n) kept_.append(buffer, *n);
    return n;
  }
  kiv::Result<std::string> ReadAll() override {
    kiv::Result<std::string> rest = inner_->ReadAll();
    if (rest) kept_ += *rest;
    return rest;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<kiv::ResponseBody> inner_;
  std::string& kept_;
};

// What one call left: the head of its answer (none when no answer came), the answer, the body of
// an error answer as far as it was read, and the call's error.
struct Outcome {
  std::optional<ResponseHead> head;
  kiv::RawJSON answer;
  std::string error_body;
  kiv::Error error;
};

// The call on the library's road: Exchange with the headers of -H, which go on this call alone
// (not on the time request that signing may make first), then the library's decoding, which
// turns an error answer into an APIError while its body is kept for standard output.
Outcome Call(kiv::Client& client, const kiv::Context& ctx, const ApiOptions& o,
             const std::string& method, std::optional<std::string> body) {
  Outcome out;
  kiv::Result<kiv::CallResponse> call =
      client.Exchange(ctx, method, o.path, std::move(body), !o.no_auth, {.headers = o.headers});
  if (!call) {
    out.error = call.error();
    return out;
  }
  kiv::HttpResponse& response = call->response;
  out.head = ResponseHead{
      .version = response.version, .status = response.status, .headers = response.headers};
  if ((response.status_code < 200 || response.status_code > 299) && response.body) {
    response.body = std::make_unique<KeptBody>(std::move(response.body), out.error_body);
  }
  out.error = client.UnmarshalResponse(*call, &out.answer);
  return out;
}

}  // namespace

int RunApi(std::span<const std::string_view> args) {
  ApiOptions o;
  if (kiv::Error e = Parse(args, o)) return UsageError("api", e.message());
  if (o.help) return WriteOut(kApiUsage) ? kSuccess : kTransportError;

  // The body is read and checked before anything else happens, so that a wrong one sends nothing.
  std::optional<std::string> body;
  if (o.data) {
    kiv::Result<std::string> text = ReadBody(*o.data);
    if (!text) return UsageError("api", o.data_option + ": " + text.error().message());
    if (kiv::Error e = kiv::CheckJSONText(*text)) {
      return UsageError("api", o.data_option + " is not JSON: " + e.message());
    }
    body = std::move(*text);
  } else if (!o.fields.empty() && o.method == "GET") {
    // Part of the path, so that a signature covers it.
    kiv::Result<std::string> query = FieldsQuery(o.fields);
    if (!query) return UsageError("api", query.error().message());
    o.path += o.path.find('?') == std::string::npos ? '?' : '&';
    o.path += *query;
  } else if (!o.fields.empty()) {
    kiv::Result<std::string> text = FieldsBody(o.fields);
    if (!text) return UsageError("api", text.error().message());
    body = std::move(*text);
  }
  const std::string method = o.method.value_or(body ? "POST" : "GET");

  kiv::Result<std::unique_ptr<kiv::Client>> client =
      kiv::NewEndpointClient(o.endpoint.value_or(""));
  if (!client) return FailConfiguration(client.error(), o.endpoint.value_or(""));
  if (o.verbose) (*client)->Logger = std::make_shared<VerboseLogger>(stderr);
  // The client's policy, so that the time request of signed credentials is retried too.
  if (o.retries > 0) (*client)->Retry = kiv::RetryPolicy{.MaxAttempts = o.retries + 1};

  Outcome outcome;
  bool interrupted = false;
  {
    Interruption interruption;
    outcome = Call(**client, interruption.context(), o, method, std::move(body));
    interrupted = interruption.interrupted();
  }
  if (interrupted) return Fail(kInterrupted, "interrupted");

  if (o.include && outcome.head && !WriteOut(IncludedHeadText(*outcome.head))) {
    return kTransportError;
  }
  if (const kiv::Error& error = outcome.error) {
    if (error.As<kiv::APIError>() != nullptr && !o.silent && !WriteErrorBody(outcome.error_body)) {
      return kTransportError;
    }
    return Fail(StatusOf(error, false), error.message());
  }
  const std::string& answer = outcome.answer.text;
  if (!answer.empty() && !o.silent && !WriteAnswer(answer, isatty(STDOUT_FILENO) == 1)) {
    return kTransportError;
  }
  return kSuccess;
}

}  // namespace kiv::cli
