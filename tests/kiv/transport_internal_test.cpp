// SPDX-License-Identifier: Apache-2.0
// The transport's own decisions, case by case: which hosts are this machine, what an origin is,
// what a redacted URL keeps, how proxies from the environment are read, what a request head may
// hold, and that a libcurl option which does not apply is an error.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corpus.hpp"
#include "fuzz_redact_check.hpp"
#include "fuzz_routing_check.hpp"
#include "kiv/internal/transport/curl_options.hpp"
#include "kiv/internal/transport/origin.hpp"
#include "kiv/internal/transport/redact.hpp"
#include "kiv/internal/transport/request_head.hpp"
#include "kiv/internal/transport/transport_settings.hpp"

namespace {

using kiv::internal::Origin;
using kiv::internal::OriginOf;

TEST(LoopbackHostTest, DecidedByAddressNotByName) {
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.0.0.2", "127.255.255.254", "[::1]", "::1",
        "[0:0:0:0:0:0:0:1]", "0000:0000:0000:0000:0000:0000:0000:0001", "[::ffff:127.0.0.1]",
        "::ffff:7f00:1"}) {
    EXPECT_TRUE(kiv::internal::IsLoopbackHost(host)) << host;
  }
  for (const char* host :
       {"127.attacker.example", "127.0.0.1.example", "localhost.example", "127.1", "0177.0.0.1",
        "128.0.0.1", "126.255.255.255", "0.0.0.0", "::", "::2", "[::", "[]", "", "::ffff:128.0.0.1",
        "127.0.0.1 ", "[127.0.0.1]", "::1%lo"}) {
    EXPECT_FALSE(kiv::internal::IsLoopbackHost(host)) << host;
  }
}

TEST(OriginTest, SchemeHostAndEffectivePort) {
  EXPECT_EQ(OriginOf("https://Example.com/x"), (Origin{"https", "example.com", "443"}));
  EXPECT_EQ(OriginOf("HTTPS://example.com:443/y"), OriginOf("https://example.com/x"));
  EXPECT_EQ(OriginOf("http://example.com/"), (Origin{"http", "example.com", "80"}));
  EXPECT_NE(OriginOf("https://example.com:8443/"), OriginOf("https://example.com/"));
  EXPECT_NE(OriginOf("http://example.com:443/"), OriginOf("https://example.com/"));
  EXPECT_EQ(OriginOf("https://u:p@[::1]:1/")->host, "[::1]");
  EXPECT_FALSE(OriginOf("not a url"));
  EXPECT_FALSE(OriginOf("/relative"));
}

TEST(RedactTest, UrlsKeepSchemeHostPortAndPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h:1/x", "https://h:1/x"},
      {"https://u@h/x", "https://h/x"},
      {"https://:p@h/x", "https://h/x"},
      {"https://a@b@h/", "https://h/"},
      {"https://u:p%40q@h/", "https://h/"},
      {"HTTP://U:P@H", "HTTP://H"},
      {"u:p@h:3128", "h:3128"},
      {"https:/u:p@h/", "https:/h/"},
      {"https:///u:p@h/", "https:///h/"},
      {" https://u:p@h/", " https://h/"},
      {"https://h/x@y", "https://h/x@y"},
      {"https://h/x?u=a@b", "https://h/x?u=a@b"},
      {"https://h#frag@x", "https://h#frag@x"},
      {"https://127.0.0.1:1/1.0/vps/", "https://127.0.0.1:1/1.0/vps/"},
      // Passwords holding an unencoded "/", "?" or "#": no parser takes these URLs, and the
      // authority runs to the "@" before the host.
      {"https://u:pa/ss@h/1.0", "https://h/1.0"},
      {"https://u:pa?ss@h:8443/1.0", "https://h:8443/1.0"},
      {"https://u:pa#ss@h/1.0", "https://h/1.0"},
      // "u:" is a host with an empty port, as parsers read it, and "/ss@h/" its path.
      {"https://u:/ss@h/", "https://u:/ss@h/"},
      // Such a password may hold an "@" too: everything up to the last one goes.
      {"https://u:p/x@y@[::1]:1/a@b", "https://b"},
      // Or "]", white space or "://".
      {"https://bob:Se]cr/et@host/1.0", "https://host/1.0"},
      {"https://bob:Se cr/et@host/1.0", "https://host/1.0"},
      {"https://bob:Se://cret@host/1.0", "https://host/1.0"},
      {"u:Se://cret@h:3128", "h:3128"},
      {"https://h:abc/x", "https://h:abc/x"},
      {"", ""},
  };
  for (const auto& [url, redacted] : cases) {
    EXPECT_EQ(kiv::internal::RedactUrl(url), redacted) << url;
  }
}

TEST(RedactTest, TextsLoseTheCredentialsOfEveryUrl) {
  EXPECT_EQ(kiv::internal::RedactUrlsIn("Unsupported proxy syntax in 'http://u:p@h:1': bad"),
            "Unsupported proxy syntax in 'http://h:1': bad");
  EXPECT_EQ(kiv::internal::RedactUrlsIn("a https://u:p@h b \"http://x:y@z\""),
            "a https://h b \"http://z\"");
  EXPECT_EQ(kiv::internal::RedactUrlsIn("bad 'https://u:p/w#x@h/1.0' here, user@example.com"),
            "bad 'https://h/1.0' here, user@example.com");
  EXPECT_EQ(kiv::internal::RedactUrlsIn("no URL: mail user@example.com"),
            "no URL: mail user@example.com");
  EXPECT_EQ(kiv::internal::RedactUrlsIn("http://h/ and user@example.com"),
            "http://h/ and user@example.com");
  // A password with white space or a quote runs past the end a URL would have in a text.
  EXPECT_EQ(kiv::internal::RedactUrlsIn("see https://bob:Se cr/et@host/1.0 now"),
            "see https://host/1.0 now");
  EXPECT_EQ(kiv::internal::RedactUrlsIn("'https://a@b.example:Se'cret@host/1.0'"),
            "'https://host/1.0'");
}

// A server sets the texts that are redacted (a Location header near 64 KiB, a reason phrase), so
// the parser may read each byte only a bounded number of times however the text repeats "@" and
// "://"; and what is cut there still keeps no password byte.
TEST(RedactTest, WorkStaysLinearInHostileTexts) {
  const std::pair<const char*, std::string> pieces[] = {
      {"URL after URL", "a://u:p@"}, {"schemes only", "://"},
      {"passwords", "u:p@ "},        {"mixed", "@:/"},
      {"quoted", "'x://u:p@h' "},
  };
  for (const auto& [name, piece] : pieces) {
    for (const std::string& head : {std::string("https://h/"), std::string("see ")}) {
      std::size_t per_byte[2] = {};
      for (const std::size_t size : {std::size_t{16} << 10, std::size_t{64} << 10}) {
        std::string text = head;
        while (text.size() < size) text += piece;
        for (const auto redact : {kiv::internal::RedactUrl, kiv::internal::RedactUrlsIn}) {
          const std::size_t before = kiv::internal::RedactParsedBytesForTesting();
          const std::string shown = redact(text);
          const std::size_t parsed = kiv::internal::RedactParsedBytesForTesting() - before;
          EXPECT_LE(parsed, 8 * text.size()) << name << " " << head << " " << text.size();
          per_byte[size == (std::size_t{64} << 10)] = parsed / text.size();
          // Without a "scheme://" a free text holds no URL, and keeps its words.
          if (redact == kiv::internal::RedactUrl || text.find("://") != std::string::npos) {
            EXPECT_EQ(shown.find("u:p"), std::string::npos) << name << " " << head;
          }
          EXPECT_EQ(redact(shown), shown) << name << " " << head;
        }
      }
      EXPECT_LE(per_byte[1], per_byte[0] + 1) << name << " " << head;
    }
  }
  // Just below the limit, each URL's long rest is read again for each: still a fixed number of
  // times for each byte.
  for (const std::size_t size : {std::size_t{16} << 10, std::size_t{64} << 10}) {
    std::string text;
    for (int i = 0; i < 8; ++i) text += "a://u:p@";
    text += std::string(size, 'y');
    const std::size_t before = kiv::internal::RedactParsedBytesForTesting();
    EXPECT_EQ(kiv::internal::RedactUrl(text).find('@'), std::string::npos) << size;
    EXPECT_LE(kiv::internal::RedactParsedBytesForTesting() - before, 80 * text.size());
  }
  // Past the limit the host of a URL that parses stays; the rest goes up to the last "@".
  std::string many = "https://u:Secret@host.example/x";
  for (int i = 0; i < 20; ++i) many += "/a://v:Other@b";
  EXPECT_EQ(kiv::internal::RedactUrl(many), "https://host.example/b");
  EXPECT_EQ(kiv::internal::RedactUrlsIn("see " + many + " now"), "see https://b now");
}

TEST(RedactTest, KeptFuzzInputsHoldTheProperties) {
  const auto inputs = kiv::testing::CorpusInputs("tests/fuzz/corpus/fuzz_redact");
  for (const auto& [path, text] : inputs) EXPECT_EQ(kiv::fuzz::CheckRedaction(text), "") << path;
  EXPECT_GE(inputs.size(), 10u);
}

TEST(RoutingTest, KeptFuzzInputsHoldTheProperties) {
  const std::pair<const char*, std::string (*)(std::string_view)> targets[] = {
      {"fuzz_url_shortcut", kiv::fuzz::CheckUrlShortcut},
      {"fuzz_no_proxy", kiv::fuzz::CheckNoProxy},
  };
  for (const auto& [name, check] : targets) {
    const auto inputs = kiv::testing::CorpusInputs(std::string("tests/fuzz/corpus/") + name);
    for (const auto& [path, text] : inputs) EXPECT_EQ(check(text), "") << path;
    EXPECT_GE(inputs.size(), 10u) << name;
  }
}

// libcurl reads one to three slashes after the scheme as the start of the authority, so the text
// up to the first of them decides no host.
TEST(RoutingTest, ReusableAuthorityHoldsTheWholeHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h:8443/x", "https://h:8443"},
      {"HTTPS://H?q", "HTTPS://H"},
      {"https:///h:8443/x", ""},
      {"https:////h/x", ""},
      {"https://u@h/x", ""},
  };
  for (const auto& [url, authority] : cases) {
    EXPECT_EQ(kiv::internal::ParsedAuthority(url), authority) << url;
  }
}

TEST(ProxySettingTest, CredentialsAreTakenOutOfTheUrl) {
  const auto with = kiv::internal::ParseProxy("HTTPS_PROXY", "http://u%40x:p%3A@proxy:3128");
  EXPECT_TRUE(with.valid);
  EXPECT_EQ(with.url, "http://proxy:3128/");
  EXPECT_EQ(with.user, "u@x");
  EXPECT_EQ(with.password, "p:");

  const auto bare = kiv::internal::ParseProxy("https_proxy", "u:p@proxy:3128");
  EXPECT_EQ(bare.url, "http://proxy:3128/");
  EXPECT_EQ(bare.user, "u");

  const auto plain = kiv::internal::ParseProxy("HTTPS_PROXY", "https://proxy:8443");
  EXPECT_EQ(plain.url, "https://proxy:8443");  // handed on as given
  EXPECT_FALSE(plain.has_credentials());

  const auto broken = kiv::internal::ParseProxy("HTTPS_PROXY", "http://u:p@[::1");
  EXPECT_FALSE(broken.valid);
  EXPECT_EQ(broken.url, "");
  EXPECT_EQ(broken.password, "");

  EXPECT_TRUE(kiv::internal::ParseProxy("HTTPS_PROXY", "").url.empty());
}

TEST(ProxySettingTest, RequestUrlsAreSplitOnlyWhenTheyHoldCredentials) {
  const auto split = kiv::internal::SplitUserInfo("https://u:p@h/1.0/a/../b?x=1");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->url, "https://h/1.0/a/../b?x=1");
  EXPECT_EQ(split->user, "u");
  EXPECT_EQ(split->password, "p");
  EXPECT_EQ(kiv::internal::SplitUserInfo("https://H/1.0/a/../b")->url, "https://H/1.0/a/../b");
  EXPECT_FALSE(kiv::internal::SplitUserInfo("https://[::1"));
}

TEST(RequestHeadCheckTest, BoundCountsMethodUrlAndEveryHeaderLine) {
  kiv::HttpRequest request;
  request.method = "GET";
  request.url = "https://h/";  // "GET https://h/ HTTP/1.1\r\n" and the final "\r\n": 26 bytes
  request.headers.Set("X", std::string(kiv::kMaxRequestHeadBytes - 26 - 5, 'v'));  // "X: v\r\n"
  EXPECT_TRUE(kiv::internal::CheckRequestHead(request).ok());
  request.headers.Set("X", std::string(kiv::kMaxRequestHeadBytes - 26 - 4, 'v'));
  EXPECT_EQ(kiv::internal::CheckRequestHead(request).message(),
            "request line and headers larger than 65536 bytes");
}

TEST(RequestHeadCheckTest, OnlyCrLfAndNulBreakAValue) {
  kiv::HttpRequest request;
  request.method = "GET";
  request.url = "https://h/";
  request.headers.Set("X-Ok", "tab\there, obs-text \xe9, DEL \x7f, \x01");
  EXPECT_TRUE(kiv::internal::CheckRequestHead(request).ok());
  for (const std::string& bad :
       {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    request.headers.Set("X-Bad", bad);
    EXPECT_FALSE(kiv::internal::CheckRequestHead(request).ok());
  }
}

// A kept header list serves a request only when it holds exactly the lines that the request's
// own list would: any header changed, added, dropped, renamed or reordered builds a new one.
TEST(HeaderListTest, KeptListServesOnlyTheSameHeaders) {
  auto request = [](std::vector<std::pair<std::string, std::string>> headers) {
    kiv::HttpRequest r;
    r.method = "GET";
    r.url = "https://h/";
    for (const auto& [name, value] : headers) r.headers.Add(name, value);
    return r;
  };
  const kiv::HttpRequest base = request({{"Accept", "application/json"}, {"X-A", "ab"}});
  const kiv::Result<kiv::internal::SlistPtr> list = kiv::internal::HeaderList(base);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(kiv::internal::HeaderListMatches(list->get(), base));
  struct Case {
    const char* what;
    kiv::HttpRequest other;
  };
  const Case differ[] = {
      {"a value changed", request({{"Accept", "application/json"}, {"X-A", "ac"}})},
      {"a value cut short", request({{"Accept", "application/json"}, {"X-A", "a"}})},
      {"a value grown", request({{"Accept", "application/json"}, {"X-A", "abc"}})},
      {"a value emptied", request({{"Accept", "application/json"}, {"X-A", ""}})},
      {"a name's case", request({{"Accept", "application/json"}, {"x-a", "ab"}})},
      {"a header added", request({{"Accept", "application/json"}, {"X-A", "ab"}, {"X-B", "1"}})},
      {"a header dropped", request({{"Accept", "application/json"}})},
      {"the blank for Accept instead", request({{"X-A", "ab"}})},
      {"the order", request({{"X-A", "ab"}, {"Accept", "application/json"}})},
      {"a Content-Type given",
       request({{"Accept", "application/json"}, {"X-A", "ab"}, {"Content-Type", "text/plain"}})},
      {"none at all", request({})},
  };
  for (const Case& c : differ) {
    EXPECT_FALSE(kiv::internal::HeaderListMatches(list->get(), c.other)) << c.what;
    const kiv::Result<kiv::internal::SlistPtr> own = kiv::internal::HeaderList(c.other);
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(kiv::internal::HeaderListMatches(own->get(), c.other)) << c.what;
  }
  EXPECT_FALSE(kiv::internal::HeaderListMatches(nullptr, base));
  // An empty value is sent as "Name;", and that list serves the same request again.
  const kiv::HttpRequest empty = request({{"X-Empty", ""}});
  const kiv::Result<kiv::internal::SlistPtr> empty_list = kiv::internal::HeaderList(empty);
  ASSERT_TRUE(empty_list.ok());
  EXPECT_STREQ((*empty_list)->data, "X-Empty;");
  EXPECT_TRUE(kiv::internal::HeaderListMatches(empty_list->get(), empty));
}

TEST(EasyOptionsTest, AnOptionThatDoesNotApplyIsAnError) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(easy);
  kiv::internal::EasyOptions options(easy.get());
  options.Set(KIV_CURLOPT(CURLOPT_NOSIGNAL), 1L);
  EXPECT_TRUE(options.error().ok());
  options.Set(KIV_CURLOPT(CURLOPT_PROTOCOLS_STR), "http,gopher-nope")
      .Set(KIV_CURLOPT(CURLOPT_SSLVERSION), 1000L);
  // The first failure is kept: later options are not even tried.
  EXPECT_EQ(options.error().message(), "cannot set CURLOPT_PROTOCOLS_STR: Unsupported protocol");
}

}  // namespace
