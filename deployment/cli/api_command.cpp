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

#include "commands.hpp"
#include "interruption.hpp"
#include "kiv/kiv.hpp"
#include "kiv/quote.hpp"
#include "observer.hpp"
#include "output.hpp"

namespace kiv::cli {
namespace {

// The largest request body kiv reads and sends.
constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
constexpr int kMaxRetries = 10;

struct ApiOptions {
  std::optional<std::string> method;
  std::string path;
  std::optional<std::string> data;  // as given: JSON, @FILE or @-
  std::optional<std::string> endpoint;
  bool no_auth = false;
  bool include = false;
  bool verbose = false;
  int retries = 0;
  bool help = false;
};

// Parses the arguments; an error is a usage error.
kiv::Error Parse(std::span<const std::string_view> args, ApiOptions& o) {
  bool path_seen = false;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_end || !arg.starts_with("--")) {
      if (path_seen) return kiv::Error::New("one PATH only: " + kiv::Quote(arg));
      o.path = arg;
      path_seen = true;
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::optional<std::string_view> inline_value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto flag = [&](bool& field) -> kiv::Error {
      if (inline_value) return kiv::Error::New(std::string(arg) + " takes no value");
      field = true;
      return {};
    };
    auto value = [&]() -> kiv::Result<std::string> {
      if (inline_value) return std::string(*inline_value);
      if (i + 1 >= args.size()) return kiv::Error::New(std::string(arg) + " needs a value");
      return std::string(args[++i]);
    };
    if (arg == "--help") {
      if (kiv::Error e = flag(o.help)) return e;
    } else if (arg == "--no-auth") {
      if (kiv::Error e = flag(o.no_auth)) return e;
    } else if (arg == "--include") {
      if (kiv::Error e = flag(o.include)) return e;
    } else if (arg == "--verbose") {
      if (kiv::Error e = flag(o.verbose)) return e;
    } else if (arg == "--method" || arg == "--data" || arg == "--endpoint" || arg == "--retry") {
      kiv::Result<std::string> v = value();
      if (!v) return v.error();
      if (arg == "--method") {
        if (v->empty()) return kiv::Error::New("--method needs a method");
        o.method = std::move(*v);
      } else if (arg == "--data") {
        if (o.data) return kiv::Error::New("--data may be given once");
        o.data = std::move(*v);
      } else if (arg == "--endpoint") {
        o.endpoint = std::move(*v);
      } else {
        int n = -1;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        if (v->empty() || ec != std::errc() || end != v->data() + v->size() || n < 0 ||
            n > kMaxRetries) {
          return kiv::Error::New("--retry takes a number from 0 to " + std::to_string(kMaxRetries) +
                                 ": " + kiv::Quote(*v));
        }
        o.retries = n;
      }
    } else {
      return kiv::Error::New("unknown option " + kiv::Quote(arg));
    }
  }
  if (o.help) return {};
  if (!path_seen) return kiv::Error::New("a PATH is needed, such as /vps/");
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
  if (path == "-") return ReadBounded(STDIN_FILENO, "standard input");
  // A pipe (--data @<(command)) is welcome; whatever it is, only so much is read from it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return kiv::Error::New("cannot open " + kiv::Quote(path) + ": " + programs::ErrorText(errno));
  kiv::Result<std::string> body = ReadBounded(fd, kiv::Quote(path));
  close(fd);
  return body;
}

}  // namespace

int RunApi(std::span<const std::string_view> args) {
  ApiOptions o;
  if (kiv::Error e = Parse(args, o)) return UsageError("api", e.message());
  if (o.help) return WriteOut(kApiUsage) ? kSuccess : kTransportError;

  // The body is read and checked before anything else happens, so that a wrong one sends nothing.
  std::optional<kiv::RawJSON> body;
  if (o.data) {
    kiv::Result<std::string> text = ReadBody(*o.data);
    if (!text) return UsageError("api", "--data: " + text.error().message());
    if (kiv::Error e = kiv::CheckJSONText(*text)) {
      return UsageError("api", "--data is not JSON: " + e.message());
    }
    body = kiv::RawJSON{std::move(*text)};
  }
  const std::string method = o.method.value_or(body ? "POST" : "GET");

  kiv::Result<std::unique_ptr<kiv::Client>> client =
      kiv::NewEndpointClient(o.endpoint.value_or(""));
  if (!client) return Fail(kConfigError, client.error().message());
  auto observer = std::make_shared<Observer>(o.verbose ? stderr : nullptr);
  (*client)->Logger = observer;
  if (o.retries > 0) (*client)->Retry = kiv::RetryPolicy{.MaxAttempts = o.retries + 1};

  kiv::RawJSON answer;
  kiv::Error error;
  bool interrupted = false;
  {
    Interruption interruption;
    if (body) {
      error = (*client)->CallAPIWithContext(interruption.context(), method, o.path, *body, &answer,
                                            !o.no_auth);
    } else {
      error = (*client)->CallAPIWithContext(interruption.context(), method, o.path, nullptr,
                                            &answer, !o.no_auth);
    }
    interrupted = interruption.interrupted();
  }
  if (interrupted) return Fail(kInterrupted, "interrupted");

  if (o.include) {
    const ResponseHead head = observer->last_response();
    if (!head.status.empty() && !WriteOut(IncludedHeadText(head))) return kTransportError;
  }
  if (error) return Fail(StatusOf(error, false), error.message());
  if (!answer.text.empty() && !WriteAnswer(answer.text, isatty(STDOUT_FILENO) == 1)) {
    return kTransportError;
  }
  return kSuccess;
}

}  // namespace kiv::cli
