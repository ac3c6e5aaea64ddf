// SPDX-License-Identifier: Apache-2.0
// The emulator's sockets: both loopback listeners on one acceptor, and a thread per connection
// that serves a CONNECT tunnel (to the emulator itself, or relayed to another host) or a direct
// TLS connection with keep-alive.
#include "emulator.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "decoding.hpp"
#include "kiv/base/ascii.hpp"
#include "net/acceptor.hpp"
#include "net/socket.hpp"
#include "net/stream.hpp"
#include "net/tunnel.hpp"
#include "new_file.hpp"
#include "tls_identity.hpp"

namespace kiv::emulator {
namespace {

// Bound of one blocking socket operation (the TLS handshake, a write).
constexpr std::chrono::seconds kSocketTimeout{30};
// Bound of connecting to the host of a relayed tunnel, for each of its addresses.
constexpr std::chrono::seconds kRelayConnectTimeout{10};

// Returns `length` letters and digits, or an empty string when OpenSSL has no random bytes; Start
// takes the empty string as failure.
std::string RandomText(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
    return {};
  }
  // 62 is the alphabet without its terminating null. The cast keeps bytes of 128 and more from
  // becoming negative indexes.
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % 62];
  return bytes;
}

// "host:port" with a port from 1 to 65535; IPv6 hosts in brackets.
bool IsAuthority(std::string_view authority) {
  // The last colon splits off the port, so "[::1]:443" gives "[::1]" and "443".
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so "443x" is caught by `end` and an
  // overflowing number by `ec`.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return false;
  }
  if (host.starts_with('[')) return host.ends_with(']') && host.size() > 2;
  // An IPv6 host without brackets, as in "::1:443", is refused here.
  return host.find(':') == std::string_view::npos;
}

// The host and port of an authority that IsAuthority accepts, IPv6 brackets removed.
std::pair<std::string, std::uint16_t> SplitAuthority(std::string_view authority) {
  const std::size_t colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  std::from_chars(authority.data() + colon + 1, authority.data() + authority.size(), port);
  return {std::string(host), static_cast<std::uint16_t>(port)};
}

// The PEM certificates of the bundle at `path`, at most 16 MiB of them; the empty text when
// there is no such file (a system without a bundle trusts the authority alone).
Result<std::string> ReadCertificates(const std::string& path) {
  constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string text;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxBytes) {
      return Error::New("the certificates of " + path + " exceed " + std::to_string(kMaxBytes) +
                        " bytes");
    }
  }
  if (in.bad()) return Error::New("cannot read the certificates of " + path);
  return text;
}

}  // namespace

struct Emulator::Impl {
  explicit Impl(Emulator* owner)
      : owner(owner),
        acceptor({.max_connections = owner->options_.max_connections,
                  .socket_timeout = kSocketTimeout,
                  .idle_timeout = owner->options_.idle_timeout,
                  .request_timeout = owner->options_.request_timeout}) {}

  Emulator* owner;
  TlsIdentity identity;
  net::Acceptor acceptor;
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> query_seq{0};
  std::atomic<int> connection_seq{0};

  mutable std::mutex mu;  // guards what follows
  std::vector<Exchange> journal;
  std::vector<std::string> tunnels;

  void ServeProxy(const net::Connection& c) {
    net::Stream stream(c.fd, acceptor);
    std::string head;
    // A refusal is no service to protect: anyone may draw one without the credentials.
    auto refuse = [&](int status, HeaderList headers) {
      acceptor.Closing(c.fd);
      Response response;
      response.status = status;
      response.close = true;
      response.headers = std::move(headers);
      stream.Write(SerializeResponse(response));
    };
    switch (net::ReadHead(stream, kMaxHeadBytes, head)) {
      case net::HeadRead::kComplete:
        break;
      case net::HeadRead::kTooLarge:
        refuse(431, {});
        return;
      case net::HeadRead::kEnded:
        return;
    }
    Result<Request> request = ParseRequestHead(head);
    if (!request) {
      const MessageFault* fault = request.error().As<MessageFault>();
      refuse(fault ? fault->status : 400, {});
      return;
    }
    if (request->method != "CONNECT") {
      refuse(405, {{"Allow", "CONNECT"}});
      return;
    }
    if (!IsAuthority(request->target)) {
      refuse(400, {});
      return;
    }
    if (!ProxyAuthorized(*request)) {
      refuse(407, {{"Proxy-Authenticate", "Basic realm=\"kiv-emulator\""}});
      return;
    }
    if (owner->options_.keep_journal) {
      std::lock_guard lock(mu);
      tunnels.push_back(request->target);
    }
    if (!IsProviderHost(request->target)) {
      RelayTunnel(stream, request->target);
      return;
    }
    stream.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    ServeTls(stream, request->target);
  }

  // Whether a CONNECT carries the proxy's credentials as HTTP Basic, once.
  bool ProxyAuthorized(const Request& request) const {
    if (request.HeaderCount("Proxy-Authorization") != 1) return false;
    const std::string value = request.Header("Proxy-Authorization");
    const std::size_t space = value.find(' ');
    if (space == std::string::npos || !kiv::EqualFoldASCII(value.substr(0, space), "Basic")) {
      return false;
    }
    Result<std::string> decoded = Base64Decode(value.substr(space + 1));
    const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) return false;
    // Both compared, so that the time taken tells nothing about which one was wrong.
    const bool user_ok = SameSecret(decoded->substr(0, colon), owner->options_.proxy_user);
    const bool password_ok = SameSecret(decoded->substr(colon + 1), owner->options_.proxy_password);
    return user_ok && password_ok;
  }

  // A tunnel to another host: the bytes go there and back as they are, until either side ends
  // or both stay silent for the idle time.
  void RelayTunnel(net::Stream& stream, const std::string& authority) {
    acceptor.RequestArrived(stream.fd());
    const auto [host, port] = SplitAuthority(authority);
    Result<net::UniqueFd> far =
        net::ConnectHost(host, port, kRelayConnectTimeout, acceptor.stop_fd());
    if (!far) {
      Response response;
      response.status = 502;
      response.close = true;
      stream.Write(SerializeResponse(response));
      return;
    }
    // The acceptor's stop reaches only its own sockets: a write to a host that reads nothing
    // must give up by itself.
    const timeval bound{static_cast<time_t>(kSocketTimeout.count()), 0};
    setsockopt(far->get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (!stream.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    net::Stream other(far->get(), acceptor);
    net::Relay(stream, other, acceptor);
  }

  std::string NextQueryId() { return "kiv-emulator-" + std::to_string(++query_seq); }

  // The observer runs without mu held, so it may call exchanges(), and it may run on several
  // connection threads at once. It comes before the move, which empties the exchange.
  void Record(Exchange exchange) {
    if (owner->options_.observer) owner->options_.observer(exchange);
    if (!owner->options_.keep_journal) return;
    std::lock_guard lock(mu);
    journal.push_back(std::move(exchange));
  }

  void ServeTls(net::Stream& stream, const std::string& authority) {
    owner->tls_connections_.fetch_add(1);
    const int connection = ++connection_seq;
    // A client that refused the certificate, or no TLS.
    if (!stream.AcceptTls(identity.server.get())) return;
    std::string buffer;
    for (bool first = true;; first = false) {
      // The first request runs since the connection was accepted; a later one from its first
      // byte, which may have come behind the last one.
      if (!first) acceptor.AwaitingRequest(stream.fd(), buffer.size());
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) break;
        if (!stream.ReadSome(buffer)) return;
      }
      Exchange exchange;
      exchange.connection = connection;
      exchange.authority = authority;
      exchange.query_id = NextQueryId();
      Response response;
      Result<Request> request =
          head_end == std::string::npos
              ? Result<Request>(Error::WithPayload("request head too large", MessageFault{431}))
              : ParseRequestHead(std::string_view(buffer).substr(0, head_end));
      Result<std::size_t> length = request ? BodyLength(*request) : request.error();
      if (!length) {
        const MessageFault* fault = length.error().As<MessageFault>();
        acceptor.Closing(stream.fd());
        response = ApiErrorResponse(fault ? fault->status : 400, kBadRequest,
                                    length.error().message(), exchange.query_id);
        response.close = true;
        if (request) exchange.request = std::move(*request);
      } else {
        buffer.erase(0, head_end + 4);
        if (*length > buffer.size() &&
            kiv::EqualFoldASCII(request->Header("Expect"), "100-continue")) {
          stream.Write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        while (buffer.size() < *length) {
          if (!stream.ReadSome(buffer)) return;
        }
        acceptor.RequestArrived(stream.fd());
        request->body = buffer.substr(0, *length);
        buffer.erase(0, *length);
        response = owner->provider_.Handle(*request, exchange.query_id);
        response.close = response.close || request->WantsClose();
        exchange.request = std::move(*request);
      }
      if (response.stall) {
        // An answer that never comes needs no slot: without this, a few requests that anyone
        // may send directly would hold every one until the idle time.
        acceptor.Closing(stream.fd());
        exchange.status = 0;
        Record(std::move(exchange));
        stream.WaitReadable();
        return;
      }
      exchange.status = response.status;
      // Recorded before the answer leaves, so that a client that has its answer finds it there.
      Record(std::move(exchange));
      if (!stream.Write(SerializeResponse(response)) || response.close) break;
    }
    stream.ShutdownTls();
  }
};

// Members are initialised in the order the class declares them: options_ first, as provider_ and
// Impl both read it.
Emulator::Emulator(Options options)
    : options_(std::move(options)), provider_(options_.provider), impl_(new Impl(this)) {}

Result<std::unique_ptr<Emulator>> Emulator::Start(Options options) {
  Credentials& c = options.provider.credentials;
  if (options.proxy_user.empty()) options.proxy_user = "kiv";
  for (auto [field, length] : {std::pair{&options.proxy_password, 32},
                               {&c.application_key, 16},
                               {&c.application_secret, 32},
                               {&c.consumer_key, 32},
                               {&c.client_id, 20},
                               {&c.client_secret, 32},
                               {&c.access_token, 32}}) {
    if (field->empty()) *field = RandomText(static_cast<std::size_t>(length));
    if (field->empty()) return Error::New("no random bytes for the credentials");
  }
  std::vector<std::string> names = ApiHosts();
  names.insert(names.end(), TokenHosts().begin(), TokenHosts().end());
  Result<TlsIdentity> identity = MakeTlsIdentity(names);
  if (!identity) return identity.error();

  std::unique_ptr<Emulator> emulator(new Emulator(std::move(options)));
  Impl& impl = *emulator->impl_;
  impl.identity = std::move(*identity);

  emulator->ca_file_ = emulator->options_.ca_file;
  if (emulator->ca_file_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-emulator.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return net::SystemError("cannot make a temporary folder");
    emulator->temp_dir_ = dir;
    emulator->ca_file_ = dir + "/ca.crt";
  }
  Result<FileId> ca = CreateNewFile(emulator->ca_file_, impl.identity.ca_pem, 0644);
  if (!ca) {
    if (!emulator->temp_dir_.empty()) rmdir(emulator->temp_dir_.c_str());
    emulator->ca_file_.clear();
    return ca.error();
  }
  emulator->ca_file_id_ = *ca;
  if (!emulator->options_.trusted_before.empty()) {
    Result<std::string> system = ReadCertificates(emulator->options_.trusted_before);
    if (!system) return system.error();
    emulator->trust_file_ = emulator->temp_dir_.empty() ? emulator->ca_file_ + ".trust.pem"
                                                        : emulator->temp_dir_ + "/trust.pem";
    if (!system->empty() && !system->ends_with('\n')) *system += '\n';
    Result<FileId> trust =
        CreateNewFile(emulator->trust_file_, *system + impl.identity.ca_pem, 0644);
    if (!trust) {
      emulator->trust_file_.clear();
      return trust.error();
    }
    emulator->trust_file_id_ = *trust;
  }

  Result<std::uint16_t> tls =
      impl.acceptor.Listen(emulator->options_.tls_port, [&impl](const net::Connection& c) {
        net::Stream stream(c.fd, impl.acceptor);
        impl.ServeTls(stream, "");
      });
  if (!tls) return tls.error();
  emulator->tls_port_ = *tls;
  Result<std::uint16_t> proxy = impl.acceptor.Listen(
      emulator->options_.proxy_port, [&impl](const net::Connection& c) { impl.ServeProxy(c); });
  if (!proxy) return proxy.error();
  emulator->proxy_port_ = *proxy;
  if (Error e = impl.acceptor.Start()) return e;
  return emulator;
}

Emulator::~Emulator() {
  Stop();
}

void Emulator::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->acceptor.Stop();
  if (!ca_file_.empty()) RemoveIfSame(ca_file_, ca_file_id_);
  if (!trust_file_.empty()) RemoveIfSame(trust_file_, trust_file_id_);
  if (!temp_dir_.empty()) rmdir(temp_dir_.c_str());
}

std::string Emulator::proxy_url() const {
  return "http://" + options_.proxy_user + ":" + options_.proxy_password +
         "@127.0.0.1:" + std::to_string(proxy_port_);
}

std::string Emulator::proxy_address() const {
  return "http://127.0.0.1:" + std::to_string(proxy_port_);
}

std::string Emulator::base_url() const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + "/1.0";
}

std::vector<std::pair<std::string, std::string>> Emulator::Environment(AuthMethod method) const {
  const Credentials& c = credentials();
  std::vector<std::pair<std::string, std::string>> env = {
      {"HTTPS_PROXY", proxy_url()},
      {"https_proxy", proxy_url()},
      {"NO_PROXY", ""},
      {"no_proxy", ""},
      {"SSL_CERT_FILE", trust_file_.empty() ? ca_file_ : trust_file_},
  };
  switch (method) {
    case AuthMethod::kSigned:
      env.insert(env.end(), {{"KIV_APPLICATION_KEY", c.application_key},
                             {"KIV_APPLICATION_SECRET", c.application_secret},
                             {"KIV_CONSUMER_KEY", c.consumer_key}});
      break;
    case AuthMethod::kOAuth2:
      env.insert(env.end(),
                 {{"KIV_CLIENT_ID", c.client_id}, {"KIV_CLIENT_SECRET", c.client_secret}});
      break;
    case AuthMethod::kAccessToken:
      env.emplace_back("KIV_ACCESS_TOKEN", c.access_token);
      break;
  }
  return env;
}

std::vector<Exchange> Emulator::exchanges() const {
  // The copy is made under the lock, so the caller's list is unaffected by later exchanges.
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

std::vector<Exchange> Emulator::exchanges(std::string_view target) const {
  std::vector<Exchange> matching;
  std::lock_guard lock(impl_->mu);
  for (const Exchange& e : impl_->journal) {
    // The whole target is compared, query string included: "/a?b=1" is not found by "/a".
    if (e.request.target == target) matching.push_back(e);
  }
  return matching;
}

std::vector<std::string> Emulator::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

}  // namespace kiv::emulator
