// SPDX-License-Identifier: Apache-2.0
// The tests' HTTP/2 server: libnghttp2's server side over the loopback plumbing's TLS, so that a
// test can refuse streams and send GOAWAY where it likes.
#include "h2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/acceptor.hpp"
#include "net/stream.hpp"

namespace kiv::testing {
namespace {

// One stream: the request as it arrives, then the answer's body as nghttp2 takes it.
struct StreamState {
  ReceivedRequest request;
  int number = 0;  // 1 for the connection's first stream
  std::string body;
  // Bytes of body already handed to nghttp2, so that a later read goes on where the last one
  // stopped.
  std::size_t sent = 0;
};

}  // namespace

// Shared by the connections being served and the test that asks for results: mu guards the two
// vectors, and the counts are atomic. The constructor fills options and ctx before serving starts,
// and serving only reads the options.
struct H2Server::Impl {
  H2Options options;
  net::SslCtxPtr ctx;
  mutable std::mutex mu;
  // Every request that arrived complete, including those then refused or left unanswered;
  // carried_out holds only the ones that got an answer.
  std::vector<ReceivedRequest> requests;
  std::vector<ReceivedRequest> carried_out;
  std::atomic<int> connections{0};
  std::atomic<int> h2_connections{0};
  std::atomic<int> goaways{0};
  std::uint16_t port = 0;
  net::Acceptor acceptor;

  void Serve(const net::Connection& c);
};

namespace {

// One connection's session and what it has decided.
struct Session {
  H2Server::Impl* server = nullptr;
  int connection = 0;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<StreamState>> streams;
  int streams_begun = 0;
  int answers = 0;
  // A stream id, not a count. It stays 0 until something is answered, and a GOAWAY naming 0 says
  // that no stream was processed.
  std::int32_t last_answered = 0;
  bool goaway_due = false;                // after what is queued now has been sent
  int goaways_queued = 0;                 // submitted, not yet counted as sent
  bool end = false;                       // the connection ends once what is queued has been sent
  Hangup end_how = Hangup::kCloseNotify;  // how it ends then

  // This body runs before the members are destroyed, so the StreamState objects that queued
  // answers point to outlive the nghttp2 session.
  ~Session() {
    if (session) nghttp2_session_del(session);
  }

  // Only queues the frame; the next Flush writes it. Streams with an id above last_stream count as
  // not processed, so a client may repeat them elsewhere.
  void Goaway(std::int32_t last_stream) {
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, last_stream, NGHTTP2_NO_ERROR, nullptr, 0);
    ++goaways_queued;
  }

  // Decides the fate of a request once it is complete. The checks run in order: refuse the stream,
  // GOAWAY before it, end the connection, and otherwise answer. Stream numbers start at 1, so a
  // setting of 0 matches no stream.
  void OnRequest(StreamState& stream, std::int32_t id) {
    const H2Options& options = server->options;
    stream.request.connection = connection;
    {
      std::lock_guard lock(server->mu);
      server->requests.push_back(stream.request);
    }
    const bool marked = connection == options.on_connection;
    if (marked && stream.number == options.refuse_stream) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, options.reset_code);
      return;
    }
    if (marked && stream.number == options.goaway_before_stream) {
      // For example, with streams 1 and 3 answered and goaway_before_stream at 3, the request on
      // stream 5 leads to a GOAWAY naming 3. A goaway_last_stream of 0 or more replaces that id.
      Goaway(options.goaway_last_stream >= 0 ? options.goaway_last_stream : last_answered);
      end = true;
      return;
    }
    const int end_on =
        options.end_on_connection > 0 ? options.end_on_connection : options.on_connection;
    if (connection == end_on && stream.number == options.end_at_stream) {
      // Nothing is queued for this stream, so the client sees the connection end with its request
      // unanswered.
      end = true;
      end_how = options.end_how;
      return;
    }
    {
      std::lock_guard lock(server->mu);
      // Recorded before the answer is queued, so a test that has received the answer finds its
      // request here.
      server->carried_out.push_back(stream.request);
    }
    stream.body = stream.request.method == "HEAD" ? "" : "[]";
    const std::string length = "2";  // of "[]", for HEAD too
    auto header = [](const char* name, const std::string& value) {
      // Without the no-copy flags nghttp2 copies name and value while submitting, so these local
      // strings need not outlive the call. The casts are there because nghttp2_nv holds non-const
      // pointers.
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.c_str())),
                        std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string status = "200";
    const std::string type = "application/json";
    const nghttp2_nv headers[] = {header(":status", status), header("content-type", type),
                                  header("content-length", length)};
    nghttp2_data_provider body{};
    // nghttp2 keeps this pointer until the body is sent. The map owns each StreamState through a
    // unique_ptr, so its address holds until the stream closes.
    body.source.ptr = &stream;
    body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t size,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* out = static_cast<StreamState*>(source->ptr);
      // For "[]" with room for more, n is 2, sent becomes 2 and the EOF flag ends the stream in
      // the same call. A smaller buffer only means further calls.
      const std::size_t n = std::min(size, out->body.size() - out->sent);
      std::memcpy(buffer, out->body.data() + out->sent, n);
      out->sent += n;
      if (out->sent == out->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // A null provider, used for HEAD, makes the response headers themselves end the stream.
    nghttp2_submit_response(session, id, headers, std::size(headers),
                            stream.request.method == "HEAD" ? nullptr : &body);
    ++answers;
    last_answered = id;
    // Only noted here, as Serve must first flush the answer just queued. The equality lets this
    // happen once per connection.
    if (options.goaway_after > 0 && answers == options.goaway_after) goaway_due = true;
  }
};

Session& Of(void* user) {
  return *static_cast<Session*>(user);
}

// Null for a stream that was never begun or has closed; the callbacks then ignore what arrives for
// it.
StreamState* StreamOf(Session& s, std::int32_t id) {
  auto found = s.streams.find(id);
  return found == s.streams.end() ? nullptr : found->second.get();
}

// A request passes through these callbacks in turn: begin-headers creates its state, header and
// data callbacks fill it, the frame that ends the stream triggers OnRequest, and stream-close
// frees it. The caller must delete the returned object.
nghttp2_session_callbacks* NewCallbacks() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Trailers also arrive as HEADERS frames but in another category; without this check they
        // would replace the request's state.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          Session& s = Of(user);
          auto stream = std::make_unique<StreamState>();
          // Counts streams in order of arrival, unlike ids: a client using ids 1, 3 and 5 has its
          // third stream numbered 3.
          stream->number = ++s.streams_begun;
          s.streams[frame->hd.stream_id] = std::move(stream);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                    std::uint8_t, void* user) {
        StreamState* stream = StreamOf(Of(user), frame->hd.stream_id);
        if (!stream) return 0;
        const std::string key(reinterpret_cast<const char*>(name), name_size);
        std::string text(reinterpret_cast<const char*>(value), value_size);
        if (key == ":method") {
          stream->request.method = std::move(text);
        } else if (key == ":path") {
          // Other pseudo-headers, such as :authority and :scheme, are dropped.
          stream->request.target = std::move(text);
        } else if (!key.starts_with(":")) {
          stream->request.headers.emplace_back(key, std::move(text));
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t size, void* user) {
        if (StreamState* stream = StreamOf(Of(user), id)) {
          stream->request.body.append(reinterpret_cast<const char*>(data), size);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        const bool request_part =
            frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        // The end flag sits on HEADERS for a request without a body and usually on the last DATA
        // frame otherwise. Data chunks are delivered before this callback, so the body is
        // complete.
        if (request_part && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          Session& s = Of(user);
          if (StreamState* stream = StreamOf(s, frame->hd.stream_id)) {
            s.OnRequest(*stream, frame->hd.stream_id);
          }
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        Of(user).streams.erase(id);
        return 0;
      });
  return callbacks;
}

// Writes what the session has queued; false when the connection failed.
bool Flush(Session& s, net::Stream& stream) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The returned bytes stay valid only until the next call, so they are written at once. Zero
    // means that nothing more can be sent now.
    const ssize_t n = nghttp2_session_mem_send(s.session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!stream.Write(
            std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
      return false;
    }
  }
}

int SelectH2(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
             unsigned int in_size, void* arg) {
  // ALPN form: a length byte, then the name. It is static because the chosen pointer refers into
  // it after the return.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, kH2, sizeof kH2, in, in_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  static_cast<H2Server::Impl*>(arg)->h2_connections.fetch_add(1);
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Runs one connection from handshake to close. Each turn flushes what is queued, then reads and
// feeds nghttp2, whose callbacks queue the answers for the next turn.
void H2Server::Impl::Serve(const net::Connection& c) {
  connections.fetch_add(1);
  // Dropped before the TLS handshake but already counted in connections. With a setting of 2,
  // index 2 and above are dropped.
  if (options.drop_from_connection > 0 && c.index >= options.drop_from_connection) return;
  net::Stream stream(c.fd, acceptor);
  if (!stream.AcceptTls(ctx.get())) return;
  Session s;
  s.server = this;
  s.connection = c.index;
  nghttp2_session_callbacks* callbacks = NewCallbacks();
  nghttp2_session_server_new(&s.session, callbacks, &s);
  // The session has its own copy of the callbacks by now.
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  bool linger = false;  // a GOAWAY went and the connection is left to the client
  std::string in;
  while (!s.end && !linger && Flush(s, stream)) {
    if (s.goaway_due) {
      s.goaway_due = false;
      // The loop's condition has just flushed the answer, so the GOAWAY follows it. Requests from
      // the same read are answered too, so the id named may lie beyond the answer that made it
      // due.
      s.Goaway(s.last_answered);
      if (!Flush(s, stream)) break;
      if (options.close_after_goaway) {
        s.end = true;
      } else {
        linger = true;
      }
    }
    // Counted only after a successful Flush, so a test waiting on the count does not see a GOAWAY
    // that is merely queued.
    goaways.fetch_add(s.goaways_queued);
    s.goaways_queued = 0;
    if (s.end || linger) break;
    in.clear();
    if (!stream.ReadSome(in)) break;
    // OnRequest runs inside this call and may set end; the loop then stops and the flush below
    // sends what is left.
    if (nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(in.data()),
                                 in.size()) < 0) {
      break;
    }
  }
  if (s.end && Flush(s, stream)) {
    goaways.fetch_add(s.goaways_queued);
    EndConnection(stream, s.end_how);
    return;
  }
  // Whatever the client still sends is not read as HTTP/2 any more.
  while (linger && stream.ReadSome(in)) in.clear();
  stream.ShutdownTls();
}

H2Server::H2Server(H2Options options) : impl_(new Impl) {
  impl_->options = std::move(options);
  impl_->ctx = NewServerContext(TlsOptions{.certificate = impl_->options.certificate});
  SSL_CTX_set_alpn_select_cb(impl_->ctx.get(), &SelectH2, impl_.get());
  // Started last, since a connection may be served at once and needs the options and the context.
  impl_->port = StartServing(
      impl_->acceptor, [impl = impl_.get()](const net::Connection& c) { impl->Serve(c); },
      "HTTP/2 test server");
}

H2Server::~H2Server() {
  // The serving and ALPN callbacks hold raw pointers to the Impl, so accepting must stop while it
  // still exists.
  impl_->acceptor.Stop();
}

std::string H2Server::url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<ReceivedRequest> H2Server::requests() const {
  // Returns a copy made under the lock, so the caller can go through it while connections add
  // more.
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<ReceivedRequest> H2Server::carried_out() const {
  std::lock_guard lock(impl_->mu);
  return impl_->carried_out;
}

int H2Server::connections() const {
  return impl_->connections.load();
}

int H2Server::h2_connections() const {
  return impl_->h2_connections.load();
}

int H2Server::goaways() const {
  return impl_->goaways.load();
}

bool H2Server::AwaitGoaways(int count) const {
  return AwaitCount(impl_->goaways, count);
}

}  // namespace kiv::testing
