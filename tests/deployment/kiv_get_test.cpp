// SPDX-License-Identifier: Apache-2.0
// The listing command: its output lines for each kind of answer, and the built program run as a
// user would run it against the provider's emulator.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "case_name.hpp"
#include "emulator.hpp"
#include "kiv/base/ascii.hpp"
#include "listing.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "tls_server.hpp"

namespace {

using kiv::emulator::Emulator;
using kiv::testing::PrintTo;
using kiv::testing::ReceivedRequest;
using kiv::testing::Reply;
using kiv::testing::ServerExchange;
using kiv::testing::TlsServer;

// What `list` writes.
std::string Capture(const std::function<void(const kiv::listing::Writer&)>& list) {
  std::string text;
  list([&](std::string_view chunk) {
    text += chunk;
    return 0;
  });
  return text;
}

struct ListingCase {
  const char* name;
  int status;
  std::string body;
  std::string output;
};

class ListingTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingTest, PrintsLines) {
  const ListingCase& c = GetParam();
  TlsServer server([&](const ReceivedRequest&, ServerExchange& x) {
    Reply reply = Reply::Json(c.body, c.status);
    x.Send(reply);
  });
  auto client = kiv::NewClient(server.url() + "/1.0", "", "", "consumer");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(Capture([&](const auto& write) { kiv::listing::ListServers(**client, write); }),
            c.output);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/1.0/vps/");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingTest,
    ::testing::Values(
        ListingCase{.name = "two names",
                    .status = 200,
                    .body = R"(["alpha","beta"])",
                    .output = "#1 : alpha\n#2 : beta\n"},
        ListingCase{.name = "empty array", .status = 200, .body = "[]", .output = ""},
        ListingCase{.name = "null", .status = 200, .body = "null", .output = ""},
        ListingCase{.name = "empty body", .status = 200, .body = "", .output = ""},
        ListingCase{.name = "trailing text",
                    .status = 200,
                    .body = R"(["a"] and more)",
                    .output = "#1 : a\n"},
        ListingCase{.name = "names as received",
                    .status = 200,
                    .body = R"(["say \"hi\"","two\nlines"])",
                    .output = "#1 : say \"hi\"\n#2 : two\nlines\n"},
        ListingCase{.name = "name longer than a write",
                    .status = 200,
                    .body = "[\"a\",\"" + std::string(200000, 'x') + "\",\"b\"]",
                    .output = "#1 : a\n#2 : " + std::string(200000, 'x') + "\n#3 : b\n"},
        ListingCase{.name = "non-text element",
                    .status = 200,
                    .body = R"(["a",2])",
                    .output = "Error: \"json: type must be string, but is number\"\n"},
        ListingCase{.name = "object",
                    .status = 200,
                    .body = R"({"a":"b"})",
                    .output = "Error: \"json: type must be array, but is object\"\n"},
        ListingCase{
            .name = "api error",
            .status = 403,
            .body = R"({"message":"This call has not been granted"})",
            .output = "Error: \"DOVudidi API error (status code 403): \\\"This call has not been "
                      "granted\\\"\"\n"}),
    kiv::testing::ByCaseName());

TEST(ListingTest, CreationFailureIsOneErrorLine) {
  EXPECT_EQ(Capture([](const auto& write) { kiv::listing::Run("kiv-eu/", write); }),
            "Error: \"endpoint name cannot have a tailing slash\"\n");
}

// An output whose writes fail with `error` from the `fail_from`-th on (0: never). It keeps what
// the writes before the failure carried, and notes a write that does not end a line.
class FailingOutput {
 public:
  FailingOutput(int fail_from, int error) : fail_from_(fail_from), error_(error) {}
  kiv::listing::Writer writer() {
    return [this](std::string_view data) {
      if (data.empty() || data.back() != '\n') split_a_line_ = true;
      if (++writes_ >= fail_from_ && fail_from_ > 0) return error_;
      text_ += data;
      return 0;
    };
  }
  int writes() const { return writes_; }
  bool split_a_line() const { return split_a_line_; }
  const std::string& text() const { return text_; }

 private:
  int fail_from_;
  int error_;
  int writes_ = 0;
  bool split_a_line_ = false;
  std::string text_;
};

std::vector<std::string> ServerNames(int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back("vps-" + std::to_string(i));
  return names;
}

std::string ListingOf(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += "#" + std::to_string(i + 1) + " : " + names[i] + "\n";
  }
  return text;
}

std::string JsonArrayOf(const std::vector<std::string>& names) {
  std::string body = "[";
  for (const auto& name : names) body += (body.size() > 1 ? ",\"" : "\"") + name + "\"";
  return body + "]";
}

struct WriteFailureCase {
  const char* name;
  int status;
  std::string body;
  int fail_from;
  int error;
  int writes;           // writes tried, the failed one included; 0: more than one
  std::string listing;  // what every write would have carried together
};

class ListingWriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(ListingWriteFailureTest, ReportsTheFirstFailureAndWritesNoFurther) {
  const WriteFailureCase& c = GetParam();
  TlsServer server(
      [&](const ReceivedRequest&, ServerExchange& x) { x.Send(Reply::Json(c.body, c.status)); });
  auto client = kiv::NewClient(server.url() + "/1.0", "", "", "consumer");
  ASSERT_TRUE(client.ok());
  FailingOutput out(c.fail_from, c.error);
  EXPECT_EQ(kiv::listing::ListServers(**client, out.writer()), c.fail_from > 0 ? c.error : 0);
  if (c.writes > 0) {
    EXPECT_EQ(out.writes(), c.writes);
  } else {
    EXPECT_GT(out.writes(), 1);
  }
  EXPECT_FALSE(out.split_a_line());
  // What the writes before the failure carried: whole lines from the start, and nothing after.
  EXPECT_TRUE(c.listing.starts_with(out.text())) << out.text();
  if (c.fail_from == 0) {
    EXPECT_EQ(out.text(), c.listing);
  } else if (c.fail_from == 1) {
    EXPECT_EQ(out.text(), "");
  } else {
    EXPECT_NE(out.text(), "");
  }
}

const auto kManyNames = ServerNames(20000);  // several writes' worth of lines

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingWriteFailureTest,
    ::testing::Values(WriteFailureCase{.name = "all written",
                                       .status = 200,
                                       .body = R"(["a","b","c"])",
                                       .fail_from = 0,
                                       .error = 0,
                                       .writes = 1,
                                       .listing = "#1 : a\n#2 : b\n#3 : c\n"},
                      WriteFailureCase{.name = "many lines all written",
                                       .status = 200,
                                       .body = JsonArrayOf(kManyNames),
                                       .fail_from = 0,
                                       .error = 0,
                                       .writes = 0,
                                       .listing = ListingOf(kManyNames)},
                      WriteFailureCase{
                          .name = "name longer than a write",
                          .status = 200,
                          .body = "[\"a\",\"" + std::string(200000, 'x') + "\",\"b\"]",
                          .fail_from = 0,
                          .error = 0,
                          .writes = 0,
                          .listing = "#1 : a\n#2 : " + std::string(200000, 'x') + "\n#3 : b\n"},
                      WriteFailureCase{.name = "first write",
                                       .status = 200,
                                       .body = R"(["a","b","c"])",
                                       .fail_from = 1,
                                       .error = ENOSPC,
                                       .writes = 1,
                                       .listing = "#1 : a\n#2 : b\n#3 : c\n"},
                      WriteFailureCase{.name = "second write",
                                       .status = 200,
                                       .body = JsonArrayOf(kManyNames),
                                       .fail_from = 2,
                                       .error = EIO,
                                       .writes = 2,
                                       .listing = ListingOf(kManyNames)},
                      WriteFailureCase{.name = "error line",
                                       .status = 403,
                                       .body = R"({"message":"no"})",
                                       .fail_from = 1,
                                       .error = EPIPE,
                                       .writes = 1,
                                       .listing = ""}),
    kiv::testing::ByCaseName());

// What a write to the descriptor meets: a pipe that takes a little at a time, and refusals.
TEST(WriteAllTest, DeliversEverythingThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = ListingOf(ServerNames(100000));  // far more than a pipe holds
  std::string received;
  std::thread reader([&] {
    char buffer[1000];  // small reads, so that the writer meets a full pipe often
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    close(fds[0]);
  });
  EXPECT_EQ(kiv::listing::WriteAll(fds[1], text), 0);
  close(fds[1]);
  reader.join();
  EXPECT_EQ(received, text);
}

TEST(WriteAllTest, ReturnsTheErrorOfTheFailedWrite) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(kiv::listing::WriteAll(full, "#1 : a\n"), ENOSPC);
  close(full);
  const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(kiv::listing::WriteAll(read_only, "#1 : a\n"), EBADF);
  close(read_only);
  EXPECT_EQ(kiv::listing::WriteAll(read_only, ""), 0);  // nothing to write, nothing tried
}

class KivGetProgramTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Environment() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home_.path().string()},
            {"SSL_CERT_FILE", kiv::testing::TestPKI::Get().ca_file}};
  }
  // The environment that leads the program to `emulator`, as its own output tells a shell.
  std::map<std::string, std::string> Environment(const Emulator& emulator) const {
    auto env = Environment();
    env["HTTPS_PROXY"] = emulator.proxy_url();
    env["SSL_CERT_FILE"] = emulator.ca_file();
    return env;
  }
  kiv::testing::TempDir home_;
  kiv::testing::TempDir work_;
};

// The provider as the program meets it: the emulator with known credentials and two servers.
std::unique_ptr<Emulator> StartProvider(
    std::function<void(kiv::emulator::Options&)> adjust = nullptr) {
  kiv::emulator::Options options;
  options.provider.credentials = {.application_key = "app-key",
                                  .application_secret = "app-secret",
                                  .consumer_key = "consumer-key",
                                  .client_id = "my-id",
                                  .client_secret = "my-secret",
                                  .access_token = "fixed-token"};
  options.provider.servers = {"vps-alpha", "vps-beta"};
  if (adjust) adjust(options);
  auto emulator = Emulator::Start(std::move(options));
  if (!emulator) ADD_FAILURE() << emulator.error().message();
  return emulator ? std::move(*emulator) : nullptr;
}

TEST_F(KivGetProgramTest, WithoutCredentialsPrintsTheMissingAuthenticationLine) {
  auto provider = StartProvider();
  ASSERT_NE(provider, nullptr);
  const auto result =
      kiv::testing::RunProcess(KIV_GET_PATH, Environment(*provider), work_.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Error: \"missing authentication information, you need to provide one of the "
            "following: application_key/application_secret, client_id/client_secret, or "
            "access_token\"\n");
  EXPECT_TRUE(provider->tunnels().empty());  // no request was sent
  EXPECT_TRUE(provider->exchanges().empty());
}

struct MethodCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> credentials;  // configuration keys
  bool from_environment;
};

class KivGetMethodTest : public KivGetProgramTest,
                         public ::testing::WithParamInterface<MethodCase> {};

TEST_P(KivGetMethodTest, ListsTheServers) {
  const MethodCase& c = GetParam();
  auto provider = StartProvider();
  ASSERT_NE(provider, nullptr);
  auto env = Environment(*provider);
  std::string file = "[kiv-eu]\n";
  for (const auto& [key, value] : c.credentials) {
    if (c.from_environment) {
      const std::string name = "KIV_" + kiv::ToUpperASCII(key);
      env[name] = value;
    } else {
      file += key + " = " + value + "\n";
    }
  }
  if (!c.from_environment) work_.Write("kiv.conf", file);

  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "#1 : vps-alpha\n#2 : vps-beta\n");

  const auto listings = provider->exchanges("/1.0/vps/");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].status, 200);
  EXPECT_EQ(listings[0].request.Header("Host"), "eu.api.kivcloud.com");
  EXPECT_EQ(listings[0].request.Header("User-Agent"), kiv::kUserAgentProduct);
  const std::string method = c.credentials.front().first;
  if (method == "application_key") {
    EXPECT_EQ(provider->exchanges("/1.0/auth/time").size(), 1u);
    EXPECT_EQ(provider->tls_connections(), 1);  // time request and listing share it
    EXPECT_EQ(provider->tunnels(), std::vector<std::string>{"eu.api.kivcloud.com:443"});
  } else if (method == "client_id") {
    const auto tokens = provider->exchanges("/auth/oauth2/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].request.Header("Host"), "www.kivcloud.com");
    EXPECT_EQ(tokens[0].request.body, "grant_type=client_credentials&scope=all");
    ASSERT_EQ(provider->IssuedTokens().size(), 1u);
    EXPECT_EQ(listings[0].request.Header("Authorization"), "Bearer " + provider->IssuedTokens()[0]);
    EXPECT_THAT(provider->tunnels(),
                ::testing::UnorderedElementsAre("www.kivcloud.com:443", "eu.api.kivcloud.com:443"));
  } else {
    EXPECT_EQ(listings[0].request.Header("Authorization"), "Bearer fixed-token");
  }
}

const std::vector<std::pair<std::string, std::string>> kSigned = {
    {"application_key", "app-key"},
    {"application_secret", "app-secret"},
    {"consumer_key", "consumer-key"}};
const std::vector<std::pair<std::string, std::string>> kOAuth = {{"client_id", "my-id"},
                                                                 {"client_secret", "my-secret"}};
const std::vector<std::pair<std::string, std::string>> kToken = {{"access_token", "fixed-token"}};

INSTANTIATE_TEST_SUITE_P(
    Methods, KivGetMethodTest,
    ::testing::Values(
        MethodCase{
            .name = "signed_from_environment", .credentials = kSigned, .from_environment = true},
        MethodCase{
            .name = "signed_from_local_file", .credentials = kSigned, .from_environment = false},
        MethodCase{
            .name = "oauth2_from_environment", .credentials = kOAuth, .from_environment = true},
        MethodCase{
            .name = "oauth2_from_local_file", .credentials = kOAuth, .from_environment = false},
        MethodCase{
            .name = "token_from_environment", .credentials = kToken, .from_environment = true},
        MethodCase{
            .name = "token_from_local_file", .credentials = kToken, .from_environment = false}),
    kiv::testing::ByCaseName());

TEST_F(KivGetProgramTest, MalformedLocalFileIsOneErrorLine) {
  work_.Write("kiv.conf", "[kiv-eu]\nstray line\n");
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, Environment(), work_.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Error: \"cannot load configuration: key-value delimiter not found: stray line\\n\"\n");
}

// Memory exhaustion while loading is a load error too: one error line, no abort. The program
// runs with an address space that it needs without the file, and that the file's 2 million
// sections do not fit in.
TEST_F(KivGetProgramTest, ALoadWithoutMemoryIsOneErrorLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve far more address space than the bound";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "sanitizers reserve far more address space than the bound";
#endif
#endif
  std::string content;
  for (std::size_t n = 0; content.size() < (std::size_t{16} << 20) - 16; ++n) {
    content += "[" + std::to_string(n) + "]\n";
  }
  work_.Write("kiv.conf", content);
  const kiv::testing::ExecVectors vectors(KIV_GET_PATH, {}, Environment());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const rlimit bound{rlim_t{100} << 20, rlim_t{100} << 20};
    if (::chdir(work_.path().c_str()) != 0 || ::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(126);
    kiv::testing::ResetSignalsForExec();
    ::execve(vectors.argv()[0], vectors.argv(), vectors.envp());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    printed.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(printed, "Error: \"cannot load configuration: out of memory\"\n");
}

TEST_F(KivGetProgramTest, RejectedCredentialsShowTheApiError) {
  auto provider = StartProvider();
  ASSERT_NE(provider, nullptr);
  auto env = Environment(*provider);
  env["KIV_ACCESS_TOKEN"] = "wrong";
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  const auto listings = provider->exchanges("/1.0/vps/");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].status, 401);
  EXPECT_EQ(result.out,
            "Error: \"DOVudidi API error (status code 401): Client::Unauthorized: \\\"Invalid "
            "credentials\\\" (X-KIV-Query-Id: " +
                listings[0].query_id + ")\"\n");
}

// What the program's signatures and timestamps must survive: a server clock far from the local
// one, and a tight window.
struct ClockCase {
  const char* name;
  std::chrono::seconds server_ahead;
};

class KivGetClockTest : public KivGetProgramTest,
                        public ::testing::WithParamInterface<ClockCase> {};

TEST_P(KivGetClockTest, SignsOnTheServerClock) {
  auto provider = StartProvider([](kiv::emulator::Options& o) {
    o.provider.timestamp_window = std::chrono::seconds(2);
    o.provider.clock = [ahead = GetParam().server_ahead] {
      return std::chrono::system_clock::now() + ahead;
    };
  });
  ASSERT_NE(provider, nullptr);
  auto env = Environment(*provider);
  for (const auto& [key, value] : kSigned) {
    const std::string name = "KIV_" + kiv::ToUpperASCII(key);
    env[name] = value;
  }
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_EQ(result.out, "#1 : vps-alpha\n#2 : vps-beta\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(provider->exchanges("/1.0/auth/time").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, KivGetClockTest,
                         ::testing::Values(ClockCase{.name = "server_on_time",
                                                     .server_ahead = std::chrono::seconds(0)},
                                           ClockCase{.name = "server_an_hour_ahead",
                                                     .server_ahead = std::chrono::hours(1)},
                                           ClockCase{.name = "server_a_day_behind",
                                                     .server_ahead = -std::chrono::hours(24)}),
                         kiv::testing::ByCaseName());

TEST_F(KivGetProgramTest, TokenEndpointRefusingBasicCostsOneMoreTokenRequest) {
  auto provider = StartProvider([](kiv::emulator::Options& o) {
    o.provider.client_auth = kiv::emulator::ClientAuth::kFormOnly;
    o.provider.credentials.client_id = "my id";  // a space travels as "+" either way
  });
  ASSERT_NE(provider, nullptr);
  auto env = Environment(*provider);
  env["KIV_CLIENT_ID"] = "my id";
  env["KIV_CLIENT_SECRET"] = "my-secret";
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, env, work_.path().string());
  EXPECT_EQ(result.out, "#1 : vps-alpha\n#2 : vps-beta\n");
  const auto tokens = provider->exchanges("/auth/oauth2/token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].status, 401);
  EXPECT_EQ(tokens[0].request.Header("Authorization"), "Basic bXkraWQ6bXktc2VjcmV0");
  EXPECT_EQ(tokens[1].status, 200);
  EXPECT_EQ(tokens[1].request.HeaderCount("Authorization"), 0);
  EXPECT_EQ(tokens[1].request.body,
            "client_id=my+id&client_secret=my-secret&grant_type=client_credentials&scope=all");
}

// Where the program's standard descriptors lead nowhere, or to a reader that left: what the
// caller sees and what the provider saw.
enum class Account { kNone, kSigned, kWrongToken };

class KivGetOutputTest : public KivGetProgramTest {
 protected:
  std::map<std::string, std::string> EnvironmentFor(const Emulator& emulator,
                                                    Account account) const {
    auto env = Environment(emulator);
    if (account == Account::kSigned) {
      env["KIV_APPLICATION_KEY"] = "app-key";
      env["KIV_APPLICATION_SECRET"] = "app-secret";
      env["KIV_CONSUMER_KEY"] = "consumer-key";
    } else if (account == Account::kWrongToken) {
      env["KIV_ACCESS_TOKEN"] = "wrong";
    }
    return env;
  }
};

struct BrokenPipeCase {
  const char* name;
  Account account;
  int servers;
  kiv::testing::ProcessOptions options;
};

class KivGetBrokenPipeTest : public KivGetOutputTest,
                             public ::testing::WithParamInterface<BrokenPipeCase> {};

// The reader has what it wanted; that is no crash and no failure.
TEST_P(KivGetBrokenPipeTest, EndsWithStatusZero) {
  const BrokenPipeCase& c = GetParam();
  const auto names = ServerNames(c.servers);
  auto provider = StartProvider([&](kiv::emulator::Options& o) { o.provider.servers = names; });
  ASSERT_NE(provider, nullptr);
  const auto result = kiv::testing::RunProcess(KIV_GET_PATH, EnvironmentFor(*provider, c.account),
                                               work_.path().string(), c.options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(ListingOf(names).starts_with(result.out)) << result.out;
  if (c.account != Account::kNone) {
    EXPECT_EQ(provider->exchanges("/1.0/vps/").size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, KivGetBrokenPipeTest,
    ::testing::Values(
        BrokenPipeCase{.name = "no reader",
                       .account = Account::kSigned,
                       .servers = 2,
                       .options = {.out = kiv::testing::Sink::kNoReader}},
        BrokenPipeCase{.name = "no reader for the error line",
                       .account = Account::kNone,
                       .servers = 0,
                       .options = {.out = kiv::testing::Sink::kNoReader}},
        // Far more than a pipe holds, so that writes still come after the reader has left.
        BrokenPipeCase{.name = "reader leaves after the first line",
                       .account = Account::kSigned,
                       .servers = 20000,
                       .options = {.out_limit = 11}}),
    kiv::testing::ByCaseName());

struct UnwritableCase {
  const char* name;
  Account account;
  int servers;
  int exit_code;
  std::string err;
};

class KivGetUnwritableOutputTest : public KivGetOutputTest,
                                   public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(KivGetUnwritableOutputTest, FailsOnlyWhenALineIsLost) {
  const UnwritableCase& c = GetParam();
  auto provider = StartProvider(
      [&](kiv::emulator::Options& o) { o.provider.servers = ServerNames(c.servers); });
  ASSERT_NE(provider, nullptr);
  const auto result =
      kiv::testing::RunProcess(KIV_GET_PATH, EnvironmentFor(*provider, c.account),
                               work_.path().string(), {.out = kiv::testing::Sink::kDevFull});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_EQ(result.err, c.err);
}

const std::string kNoSpace = "kiv.get: cannot write the listing: No space left on device\n";

INSTANTIATE_TEST_SUITE_P(Outcomes, KivGetUnwritableOutputTest,
                         ::testing::Values(UnwritableCase{.name = "listing",
                                                          .account = Account::kSigned,
                                                          .servers = 2,
                                                          .exit_code = 1,
                                                          .err = kNoSpace},
                                           UnwritableCase{.name = "longer than a buffer",
                                                          .account = Account::kSigned,
                                                          .servers = 3000,
                                                          .exit_code = 1,
                                                          .err = kNoSpace},
                                           UnwritableCase{.name = "api error line",
                                                          .account = Account::kWrongToken,
                                                          .servers = 2,
                                                          .exit_code = 1,
                                                          .err = kNoSpace},
                                           UnwritableCase{.name = "configuration error line",
                                                          .account = Account::kNone,
                                                          .servers = 2,
                                                          .exit_code = 1,
                                                          .err = kNoSpace},
                                           UnwritableCase{.name = "nothing to write",
                                                          .account = Account::kSigned,
                                                          .servers = 0,
                                                          .exit_code = 0,
                                                          .err = ""}),
                         kiv::testing::ByCaseName());

struct ClosedCase {
  const char* name;
  bool in, out, err;  // which standard descriptors are closed
};

class KivGetClosedDescriptorsTest : public KivGetOutputTest,
                                    public ::testing::WithParamInterface<ClosedCase> {};

// Every regular file below `folder`, with its content.
std::map<std::string, std::string> FilesIn(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    files[entry.path().lexically_relative(folder).string()] = kiv::testing::ReadFile(entry.path());
  }
  return files;
}

// Nothing that the program opens (configuration files, sockets, libcurl's own descriptors) may
// take the number of a closed standard descriptor and receive the listing or a message.
TEST_P(KivGetClosedDescriptorsTest, NothingTakesTheirPlace) {
  const ClosedCase& c = GetParam();
  auto provider = StartProvider();
  ASSERT_NE(provider, nullptr);
  // The configuration file is opened while the numbers are free.
  work_.Write("kiv.conf",
              "[kiv-eu]\napplication_key = app-key\napplication_secret = app-secret\n"
              "consumer_key = consumer-key\n");
  const auto work_before = FilesIn(work_.path());

  using kiv::testing::Sink;
  const auto result =
      kiv::testing::RunProcess(KIV_GET_PATH, Environment(*provider), work_.path().string(),
                               {.stdin_closed = c.in,
                                .out = c.out ? Sink::kClosed : Sink::kCapture,
                                .err = c.err ? Sink::kClosed : Sink::kCapture});

  // A listing that cannot be delivered is a failure, not a success with nothing on the way.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, c.out ? 1 : 0);
  if (!c.out) {
    EXPECT_EQ(result.out, "#1 : vps-alpha\n#2 : vps-beta\n");
  }
  if (!c.err) {
    EXPECT_EQ(result.err, c.out ? "kiv.get: cannot write the listing: Bad file descriptor\n" : "");
  }

  // The provider saw the two requests of a listing, on one tunnel, and nothing else.
  EXPECT_EQ(provider->tunnels(), std::vector<std::string>{"eu.api.kivcloud.com:443"});
  EXPECT_EQ(provider->tls_connections(), 1);
  const auto exchanges = provider->exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  const char* targets[] = {"/1.0/auth/time", "/1.0/vps/"};
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const auto& request = exchanges[i].request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, targets[i]);
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(exchanges[i].status, 200);
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find("vps-"), std::string::npos) << name << ": " << value;
    }
  }
  EXPECT_EQ(FilesIn(work_.path()), work_before);
}

INSTANTIATE_TEST_SUITE_P(
    Closed, KivGetClosedDescriptorsTest,
    ::testing::Values(ClosedCase{.name = "stdin", .in = true, .out = false, .err = false},
                      ClosedCase{.name = "stdout", .in = false, .out = true, .err = false},
                      ClosedCase{.name = "stderr", .in = false, .out = false, .err = true},
                      ClosedCase{
                          .name = "stdout and stderr", .in = false, .out = true, .err = true},
                      ClosedCase{.name = "all three", .in = true, .out = true, .err = true}),
    kiv::testing::ByCaseName());

}  // namespace
