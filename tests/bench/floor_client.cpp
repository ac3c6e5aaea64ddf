// SPDX-License-Identifier: Apache-2.0
// The floor for whole-process measurements: the work of a signed listing and nothing else. One
// connection to the proxy from HTTPS_PROXY, CONNECT, one TLS handshake verified against
// SSL_CERT_FILE and/or SSL_CERT_DIR (else OpenSSL's default folder), GET /1.0/auth/time, then
// the signed GET /1.0/vps/ on the same connection, the array of names decoded in place and
// printed as "#N : name" lines through one buffer. Answers must carry Content-Length and no
// Content-Encoding. Any failure: one line on standard error and status 1.
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Runs one fixed exchange straight through from main, with Fail ending the process at the first
// problem. One Stream carries the bytes: main sends CONNECT in plain text, does the handshake,
// then switches the Stream to TLS before the first API request. One buffer lives as long as the
// connection and keeps what was read past a response head, which the body reader takes before it
// reads more. The time answer gives the clock offset that the listing's signature needs, so it is
// requested first. PrintNames then decodes the listing inside its own body and prints from there.
constexpr std::string_view kHost = "eu.api.kivcloud.com";
constexpr std::string_view kBase = "https://eu.api.kivcloud.com/1.0";
constexpr std::string_view kUserAgent = "kiv-cpp/0.1.0";
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = std::size_t{1} << 30;

// Does not return, so callers go on without an error path. Whatever OpenSSL has queued is printed
// after the message, and _exit skips destructors and exit handlers.
[[noreturn]] void Fail(const char* what, const char* detail = nullptr) {
  std::fprintf(stderr, "floor_client: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  ERR_print_errors_fp(stderr);
  _exit(1);
}

// An unset variable and an empty one give the same result, so callers test only for empty.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The connection's byte stream: plain to the proxy, then TLS through the tunnel.
class Stream {
 public:
  // The descriptor is borrowed, as is the SSL object given to StartTls: neither is released here,
  // and both must outlive the last Read or Write.
  explicit Stream(int fd) : fd_(fd) {}
  void StartTls(SSL* ssl) { ssl_ = ssl; }

  void Write(std::string_view data) {
    while (!data.empty()) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
      // connection closed by the peer into an error return, where SIGPIPE would end the process
      // without a message.
      const long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                          : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) Fail("write failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads at most `size` bytes into `data`: how many, 0 at the end of the stream.
  std::size_t Read(char* data, std::size_t size) {
    // SSL_read takes an int, so larger requests are cut to 1 GiB; callers loop until they have
    // what they need.
    const long n =
        ssl_ ? SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)))
             : recv(fd_, data, size, 0);
    // A failed read gives 0 as well, so callers see it as the end of the stream and fail with
    // their own message.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Appends what arrives next to `buffer`; false at the end of the stream.
  bool ReadSome(std::string& buffer) {
    char chunk[16 * 1024];
    const std::size_t n = Read(chunk, sizeof chunk);
    buffer.append(chunk, n);
    return n > 0;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// A response head's status and the two headers this client acts on.
struct Head {
  // has_length tells a missing Content-Length from a length of 0, which is a valid empty body.
  int status = 0;
  std::size_t length = 0;
  bool has_length = false;
  bool encoded = false;
};

bool IsHeader(std::string_view line, std::string_view name, std::string_view& value) {
  // The name must be followed directly by the colon, so a longer header that starts with the same
  // letters does not match. This check also keeps the loop below within the line.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Setting bit 0x20 folds the case of letters: 'C' (0x43) and 'c' (0x63) both become 0x63. The
    // hyphen (0x2D) has that bit already.
    if ((line[i] | 0x20) != (name[i] | 0x20)) return false;
  }
  value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return true;
}

// Reads a response head from `stream` into `buffer`; what follows it stays there.
Head ReadHead(Stream& stream, std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by at most one chunk of 16 KiB.
    if (buffer.size() > kMaxHead) Fail("response head too long");
    if (!stream.ReadSome(buffer)) Fail("connection closed before a response");
  }
  // The view keeps the line end of the last header but not the empty line, so each search for a
  // line end below finds one.
  const std::string_view text(buffer.data(), end + 2);
  Head head;
  // Twelve characters are the shortest useful status line, "HTTP/1.1 200", whose status begins at
  // offset 9; atoi stops at the first character that is no digit.
  if (text.size() < 12 || text.substr(0, 5) != "HTTP/") Fail("no HTTP response");
  head.status = std::atoi(text.data() + 9);
  std::size_t at = text.find("\r\n") + 2;
  while (at < text.size()) {
    const std::size_t eol = text.find("\r\n", at);
    const std::string_view line = text.substr(at, eol - at);
    std::string_view value;
    if (IsHeader(line, "Content-Length", value)) {
      head.has_length = true;
      for (char c : value) {
        // The limit is tested before each digit is added, so the value stays below about ten times
        // kMaxBody and cannot wrap in 64 bits. ReadResponse refuses what still ends above the
        // limit.
        if (c < '0' || c > '9' || head.length > kMaxBody) Fail("bad Content-Length");
        head.length = head.length * 10 + static_cast<std::size_t>(c - '0');
      }
    } else if (IsHeader(line, "Content-Encoding", value) ||
               IsHeader(line, "Transfer-Encoding", value)) {
      // A chunked or compressed body sets this flag, and ReadResponse then refuses the answer, as
      // it can only take plain bytes counted by Content-Length.
      head.encoded = !value.empty() && value != "identity";
    }
    at = eol + 2;
  }
  // Drops the head and its empty line. The read that completed the head may have brought the start
  // of the body too.
  buffer.erase(0, end + 4);
  return head;
}

// Reads one response with its whole body; the body is sized once from Content-Length.
std::string ReadResponse(Stream& stream, std::string& buffer, int& status) {
  const Head head = ReadHead(stream, buffer);
  if (!head.has_length || head.encoded || head.length > kMaxBody) {
    Fail("answer without a plain Content-Length body");
  }
  status = head.status;
  std::string body(head.length, '\0');
  // Body bytes that came with the head are taken first, and the rest is read straight into its
  // final place without passing through the buffer. Reading stops exactly at the body's end, so
  // the next response starts clean on the same connection.
  std::size_t have = std::min(buffer.size(), head.length);
  buffer.copy(body.data(), have);
  buffer.erase(0, have);
  while (have < head.length) {
    const std::size_t n = stream.Read(body.data() + have, head.length - have);
    if (n == 0) Fail("body cut short");
    have += n;
  }
  return body;
}

// The path follows "/1.0" and so must start with a slash. Each line of extra_headers must bring
// its own line end, since the text is inserted as it is.
std::string Request(std::string_view path, std::string_view extra_headers) {
  std::string r = "GET /1.0";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += kHost;
  r += "\r\nAccept: application/json\r\nX-Kiv-Application: ";
  r += Env("KIV_APPLICATION_KEY");
  r += "\r\n";
  r += extra_headers;
  r += "User-Agent: ";
  r += kUserAgent;
  r += "\r\n\r\n";
  return r;
}

// Gives 40 lower-case digits for the 20 bytes of the digest, high half of each byte first.
std::string Sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    Fail("SHA-1 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Strict UTF-8 of one sequence at `p` (below `end`): its length, or 0 when it is invalid.
std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  std::size_t n;
  unsigned min;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, and those above 0xF4 only
  // code points beyond 0x10FFFF, so both are refused here with the stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  // Keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. For E2 82 AC that is 2,
  // then 0x82, then 0x20AC.
  unsigned cp = c & (0x3F >> (n - 1));
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0 but needs at least 0x800 in three
  // bytes, and surrogates, which have no UTF-8 form.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Returns the position after the 1 to 4 bytes written. The caller provides the room and passes
// neither a lone surrogate nor a value above 0x10FFFF.
char* PutUtf8(char* out, unsigned cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Reads exactly four digits without a bounds check, so the caller must make sure that they are
// there.
bool Hex4(const char* p, unsigned& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// Writes whole lines through one buffer; a name longer than the buffer goes out on its own.
class Output {
 public:
  void Line(std::size_t position, std::string_view name) {
    // The 32 spare bytes cover what surrounds the name: "#", at most 20 digits, " : " and the line
    // end, 25 bytes in all.
    if (used_ + name.size() + 32 > sizeof buffer_) Flush();
    // Digits come out lowest first and are therefore written from the end of the array backwards;
    // the do loop gives "0" for zero.
    char digits[24];
    char* d = digits + sizeof digits;
    do {
      *--d = static_cast<char>('0' + position % 10);
      position /= 10;
    } while (position != 0);
    Put("#");
    Put({d, static_cast<std::size_t>(digits + sizeof digits - d)});
    Put(" : ");
    // The number is flushed first so that it precedes the name, which goes out directly; the line
    // end then starts the emptied buffer.
    if (name.size() + 32 > sizeof buffer_) {
      Flush();
      Send(name);
    } else {
      Put(name);
    }
    Put("\n");
  }
  void Flush() {
    Send({buffer_, used_});
    used_ = 0;
  }

 private:
  // Does not check for room: Line has made sure of it before each call.
  void Put(std::string_view text) {
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  static void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = write(1, data.data(), data.size());
      // An interrupted write has sent nothing and is repeated; a partial one continues after the
      // bytes that went out.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("cannot write the listing", std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  char buffer_[64 * 1024];
  std::size_t used_ = 0;
};

// The bytes that stand for themselves in a JSON text: printable ASCII but the quote and the
// backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes from 0x80 stay false so that they go through the UTF-8 check, and controls below 0x20 so
  // that they are refused.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Decodes the first JSON value of `body`, an array of texts (or null), and prints the texts in
// order once the whole array has decoded. Each text is unescaped in place, followed by a 0 byte:
// a decoded text is never longer than its encoding, and its quotes leave room for that byte.
// A text holding \u0000 is refused, which no measured answer has.
void PrintNames(std::string& body) {
  char* p = body.data();
  char* const end = p + body.size();
  auto skip_space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  skip_space();
  if (p == end) return;
  // An empty body or null prints nothing and is no failure.
  if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) return;
  if (*p++ != '[') Fail("answer is not an array");
  char* const first = p;
  // out never overtakes p. In ["a","b"] the first text lands on its opening quote, its 0 byte on
  // the old 'a', and the second text follows at once, while p is already further on.
  char* out = p;
  std::size_t count = 0;
  skip_space();
  // The empty array is handled here because the loop below requires an element; that also makes it
  // refuse a comma before the closing bracket.
  if (p < end && *p == ']') return;
  for (;;) {
    skip_space();
    if (p == end || *p++ != '"') Fail("array element is not a text");
    for (;;) {
      char* run = p;
      while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
      // Source and target may overlap once out trails p by less than the run's length, which
      // memcpy does not allow.
      std::memmove(out, run, static_cast<std::size_t>(p - run));
      out += p - run;
      if (p == end) Fail("unterminated text");
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        break;
      }
      if (c < 0x20) Fail("control character in text");
      if (c >= 0x80) {
        const std::size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(p),
                                         reinterpret_cast<const unsigned char*>(end));
        if (n == 0) Fail("invalid UTF-8");
        std::memmove(out, p, n);
        out += n;
        p += n;
        continue;
      }
      // Only a backslash can get here: plain bytes, the quote, controls and bytes from 0x80 are
      // dealt with above.
      if (end - p < 2) Fail("unterminated escape");
      const char e = p[1];
      p += 2;
      switch (e) {
        case '"':
          *out++ = '"';
          break;
        case '\\':
          *out++ = '\\';
          break;
        case '/':
          *out++ = '/';
          break;
        case 'b':
          *out++ = '\b';
          break;
        case 'f':
          *out++ = '\f';
          break;
        case 'n':
          *out++ = '\n';
          break;
        case 'r':
          *out++ = '\r';
          break;
        case 't':
          *out++ = '\t';
          break;
        case 'u': {
          unsigned cp;
          if (end - p < 4 || !Hex4(p, cp)) Fail("bad \\u escape");
          p += 4;
          // A high surrogate must be followed at once by an escaped low one. The pair D83D DE00
          // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, so twelve characters shrink to four
          // bytes.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, low) || low < 0xDC00 ||
                low > 0xDFFF) {
              Fail("unpaired surrogate");
            }
            p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            Fail("unpaired surrogate");
          } else if (cp == 0) {
            // The printing loop finds each text's end by its 0 byte, so one inside a text would
            // split it and shift all later names.
            Fail("NUL in a text");
          }
          out = PutUtf8(out, cp);
          break;
        }
        default:
          Fail("bad escape");
      }
    }
    *out++ = '\0';
    ++count;
    skip_space();
    if (p == end) Fail("unterminated array");
    if (*p == ',') {
      ++p;
      continue;
    }
    // Whatever follows the closing bracket is not looked at.
    if (*p == ']') break;
    Fail("bad array");
  }
  // Printing starts only now, so an error late in the array leaves no partial listing. The texts
  // lie end to end from first, each found by stepping over the 0 byte of the one before.
  Output output;
  const char* name = first;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::size_t length = std::strlen(name);
    output.Line(i, {name, length});
    name += length + 1;
  }
  output.Flush();
}

}  // namespace

int main() {
  std::string proxy = Env("HTTPS_PROXY");
  if (proxy.starts_with("http://")) proxy.erase(0, 7);
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  // The last colon separates the port: after the scheme and final slashes are gone, "proxy:3128"
  // gives "proxy" and "3128".
  const std::size_t colon = proxy.rfind(':');
  if (proxy.empty() || colon == std::string::npos) Fail("HTTPS_PROXY must be http://HOST:PORT");
  const std::string proxy_host = proxy.substr(0, colon), proxy_port = proxy.substr(colon + 1);
  const std::string secret = Env("KIV_APPLICATION_SECRET"), consumer = Env("KIV_CONSUMER_KEY");
  if (Env("KIV_APPLICATION_KEY").empty()) Fail("KIV_APPLICATION_KEY is not set");

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int e = getaddrinfo(proxy_host.c_str(), proxy_port.c_str(), &hints, &found)) {
    Fail("cannot resolve the proxy", gai_strerror(e));
  }
  int fd = -1;
  // Tries the resolved addresses in order until one connects; a failed socket is closed and fd
  // reset to -1, which keeps the loop going.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) Fail("cannot connect to the proxy", std::strerror(errno));

  Stream stream(fd);
  std::string buffer;
  std::string connect = "CONNECT ";
  connect += kHost;
  connect += ":443 HTTP/1.1\r\nHost: ";
  connect += kHost;
  connect += ":443\r\n\r\n";
  stream.Write(connect);
  const Head tunnel = ReadHead(stream, buffer);
  if (tunnel.status != 200) Fail("the proxy refused the tunnel");
  // OpenSSL reads from the descriptor itself, so bytes already taken into this buffer would be
  // missing from the handshake.
  if (!buffer.empty()) Fail("the proxy sent bytes before the handshake");

  // OpenSSL's configuration file is loaded, as by every program that initialises libssl.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) Fail("SSL_CTX_new failed");
  // Raises the level to 2 but leaves a stricter one from OpenSSL's configuration in place.
  if (SSL_CTX_get_security_level(ctx) < 2) SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::string ca_file = Env("SSL_CERT_FILE");
  std::string ca_dir = Env("SSL_CERT_DIR");
  // The default folder is used only when neither variable is set, so a given file or folder
  // replaces it.
  if (ca_file.empty() && ca_dir.empty()) ca_dir = X509_get_default_cert_dir();
  if (SSL_CTX_load_verify_locations(ctx, ca_file.empty() ? nullptr : ca_file.c_str(),
                                    ca_dir.empty() ? nullptr : ca_dir.c_str()) != 1) {
    Fail("cannot load the trusted certificates");
  }
  SSL* ssl = SSL_new(ctx);
  const std::string host(kHost);
  // SSL_VERIFY_PEER alone accepts a trusted chain for another host; SSL_set1_host ties the
  // certificate to this name. The server name extension only tells the server which certificate to
  // present. Both must be set before SSL_connect.
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 ||
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    Fail("cannot set up TLS");
  }
  if (SSL_connect(ssl) != 1) Fail("TLS handshake failed");
  if (SSL_get_verify_result(ssl) != X509_V_OK) Fail("certificate not verified");
  // From here on Write and Read go through TLS; the CONNECT exchange had to stay plain.
  stream.StartTls(ssl);

  int status = 0;
  stream.Write(Request("/auth/time", {}));
  const std::string time_body = ReadResponse(stream, buffer, status);
  if (status < 200 || status > 299) Fail("time request failed");
  char* parsed_end = nullptr;
  errno = 0;
  const long long server_seconds = std::strtoll(time_body.c_str(), &parsed_end, 10);
  if (errno != 0 || parsed_end == time_body.c_str()) Fail("time answer is not an integer");
  // Local time minus server time: a local clock 5 seconds ahead gives about 5'000'000'000.
  // Subtracting it below turns local time into the server's.
  const std::int64_t delta = NowNanos() - server_seconds * 1'000'000'000;

  const std::int64_t now = NowNanos() - delta;
  // Rounds down for negative times too, where plain division rounds towards zero: -1 ns gives
  // second -1, not 0.
  const std::int64_t timestamp = now >= 0 ? now / 1'000'000'000 : (now + 1) / 1'000'000'000 - 1;
  const std::string ts = std::to_string(timestamp);
  std::string input = secret + "+" + consumer + "+GET+";
  input += kBase;
  // The body's field is empty for a GET, hence the two plus signs in a row. The timestamp signed
  // here must be the very text sent in X-Kiv-Timestamp.
  input += "/vps/++" + ts;
  const std::string headers = "X-Kiv-Timestamp: " + ts + "\r\nX-Kiv-Consumer: " + consumer +
                              "\r\nX-Kiv-Signature: $1$" + Sha1Hex(input) + "\r\n";
  stream.Write(Request("/vps/", headers));
  std::string body = ReadResponse(stream, buffer, status);
  if (status < 200 || status > 299) Fail("listing request failed");
  PrintNames(body);
  // Ends without freeing the TLS objects or closing the connection. Nothing printed is lost, since
  // Output writes directly to the descriptor and PrintNames has flushed it.
  _exit(0);
}
