/*
 * Carries one recording from the stream request to its final text. `run` starts `connect_work`,
 * which asks the web API for an address and opens a WebSocket to it, directly or through a proxy
 * tunnel; then `read_messages` turns server messages into events. Both report through channels
 * that ring one doorbell, so a single loop in `run` takes all decisions, sends the audio and
 * checks the time windows. Expected failures travel as values, either a connect text or a
 * `SpeechFailure`, and `RunGuard` cleans up on every exit.
 */
#include "desktop-core/speech/stream.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/async/doorbell.h"
#include "base/json/depth.h"
#include "base/utf8.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/speech/ws_proxy.h"

namespace desktop_core::speech::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "desktop_core::speech::stream";
constexpr std::string_view kFinishMessage = R"({"type":"finish"})";
// Makes asynchronous operations return their error code as the first tuple element instead of
// throwing it, which is why the callers look at `std::get<0>`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- the address ----

struct Target {
  bool tls = false;
  std::string host;       // for the resolver, the certificate check and the proxy's choice
  std::string host_port;  // the Host header
  std::string port;
  std::string path;       // path and query
};

// The target, or the connect text that says why there is none.
std::variant<Target, std::string> parse_target(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority() || u->host_address().empty()) return std::string("not a URL");
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  Target t;
  if (scheme == "wss") t.tls = true;
  else if (scheme != "ws") return fmt::format("not a WebSocket address ({})", std::string(u->scheme()));
  // `host_address` gives an IPv6 host without its brackets, as the resolver and the certificate
  // check need it, while `encoded_host_and_port` keeps the brackets and an explicit port for the
  // Host header.
  t.host = std::string(u->host_address());
  t.host_port = std::string(u->encoded_host_and_port());
  t.port = u->has_port() ? std::string(u->port()) : std::string(t.tls ? "443" : "80");
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// ---- the connection ----

class Socket {
 public:
  virtual ~Socket() = default;
  virtual asio::awaitable<beast::error_code> write(std::string_view data, bool binary) = 0;
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buf, bool& text) = 0;
  // Drops the TCP connection without a close frame.
  virtual void drop() = 0;
};

// The opening request carries only the upgrade headers.
struct PlainUpgradeRequest {
  void operator()(websocket::request_type& r) const { r.erase(beast::http::field::user_agent); }
};

// Gives the plain and the TLS stream one interface, so that the run need not know which it holds.
// `Next` is the layer under the WebSocket, and the arguments after `keep` go to the constructor of
// `ws`.
template <class Next>
class WsSocket final : public Socket {
 public:
  template <class... A>
  explicit WsSocket(std::shared_ptr<void> keep, A&&... a) : keep_(std::move(keep)), ws(std::forward<A>(a)...) {
    ws.set_option(websocket::stream_base::decorator(PlainUpgradeRequest{}));
    // A longer message makes the read fail, which `read_messages` then reports as a closed
    // connection.
    ws.read_message_max(kMaxServerMessage);
    // Without automatic fragmentation each write leaves as a single frame, so the pieces cut by
    // `run` stay whole on the wire.
    ws.auto_fragment(false);
  }

  asio::awaitable<beast::error_code> write(std::string_view data, bool binary) override {
    ws.binary(binary);
    auto r = co_await ws.async_write(asio::const_buffer(data.data(), data.size()), kTuple);
    co_return std::get<0>(r);
  }
  asio::awaitable<beast::error_code> read(beast::flat_buffer& buf, bool& text) override {
    auto r = co_await ws.async_read(buf, kTuple);
    text = ws.got_text();
    co_return std::get<0>(r);
  }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }

 private:
  std::shared_ptr<void> keep_;  // the TLS context, declared before the stream that uses it

 public:
  websocket::stream<Next> ws;
};

// The result of an opening: either `socket` is set, or `connect_text` holds the reason. `status`
// is filled only when the server answered the upgrade with an HTTP status of its own.
struct Opened {
  std::shared_ptr<Socket> socket;
  std::string connect_text;
  std::optional<uint16_t> status;
};

// Leaves `out` untouched on success, since the caller takes an empty `connect_text` as consent to
// publish the socket. A refusal with 403 gives the text "handshake refused with 403" and the
// status 403, which `connect_failed` later turns into a server failure rather than a network one.
template <class S>
asio::awaitable<void> upgrade(S& s, const Target& t, Opened& out) {
  websocket::response_type res;
  auto r = co_await s.ws.async_handshake(res, t.host_port, t.path, kTuple);
  beast::error_code ec = std::get<0>(r);
  if (!ec) co_return;
  unsigned status = res.result_int();
  if (status != 0 && status != 101) {
    out.connect_text = fmt::format("handshake refused with {}", status);
    out.status = static_cast<uint16_t>(status);
  } else if (ec == websocket::error::bad_sec_accept || ec == websocket::error::no_sec_accept) {
    out.connect_text = "handshake answered without the right Sec-WebSocket-Accept";
  } else {
    out.connect_text = ec.message();
  }
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Opens the CONNECT tunnel to the target on a connected socket; the connect
// text when the proxy refused or answered badly. The proxy's answer head is
// bounded; once it said yes, the next byte belongs to the server.
asio::awaitable<std::string> open_tunnel(tcp::socket& s, const Target& t, const ws_proxy::Route& route) {
  std::string target = ws_proxy::authority(t.host, t.port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (route.authorization) req += "Proxy-Authorization: " + *route.authorization + "\r\n";
  req += "\r\n";
  auto wrote = co_await asio::async_write(s, asio::buffer(req), kTuple);
  if (std::get<0>(wrote)) co_return "cannot reach the proxy: " + std::get<0>(wrote).message();
  // The buffer has the same bound as the header limit, so an oversized head can surface as either
  // of two errors; both are given the same text below.
  beast::flat_buffer buf(kMaxProxyAnswerHead);
  beast::http::response_parser<beast::http::empty_body> answer;
  answer.header_limit(kMaxProxyAnswerHead);
  answer.skip(true);  // a tunnel's answer has no body
  auto read = co_await beast::http::async_read_header(s, buf, answer, kTuple);
  beast::error_code ec = std::get<0>(read);
  if (ec == beast::http::error::header_limit || ec == beast::http::error::buffer_overflow)
    co_return std::string("the proxy's answer is too large");
  if (ec) co_return "the proxy gave no answer: " + ec.message();
  unsigned status = answer.get().result_int();
  if (status < 200 || status > 299) co_return fmt::format("CONNECT tunnel failed, response {}", status);
  // `buf` ends with this function, so bytes read past the head would be lost to the TLS or
  // WebSocket handshake that follows on the socket. Failing here keeps that stream from starting
  // with a gap.
  if (buf.size() != 0) co_return std::string("the proxy sent data before the tunnel opened");
  co_return std::string();
}

// Resolves and connects to the server, or to the proxy and through its tunnel.
asio::awaitable<std::string> dial(tcp::socket& s, const Target& t, const ws_proxy::Choice& via) {
  const auto* route = std::get_if<ws_proxy::Route>(&via);
  const std::string& host = route ? route->host : t.host;
  const std::string& port = route ? route->port : t.port;
  tcp::resolver resolver(s.get_executor());
  auto resolved = co_await resolver.async_resolve(host, port, kTuple);
  if (std::get<0>(resolved)) {
    if (route) co_return "cannot resolve the proxy: " + std::get<0>(resolved).message();
    co_return std::get<0>(resolved).message();
  }
  auto connected = co_await asio::async_connect(s, std::get<1>(resolved), kTuple);
  if (std::get<0>(connected)) {
    if (route) co_return "cannot connect to the proxy: " + std::get<0>(connected).message();
    co_return std::get<0>(connected).message();
  }
  if (!route) co_return std::string();
  std::string refused = co_await open_tunnel(s, t, *route);
  co_return refused;
}

// The layers must come up in this order: TCP or proxy tunnel, then TLS for wss, then the WebSocket
// upgrade. `socket` is set only after the last step, so a caller never gets a half-open
// connection.
asio::awaitable<Opened> open_socket(asio::any_io_executor ex, Target t, std::optional<std::filesystem::path> ca,
                                    net::http::ProxySettings proxy) {
  Opened out;
  ws_proxy::Choice via = ws_proxy::choose(proxy, t.tls, t.host, t.port);
  // A text in place of a choice means that no connection can be tried; it becomes the connect text
  // before anything is dialled.
  if (auto* text = std::get_if<std::string>(&via)) {
    out.connect_text = *text;
    co_return out;
  }
  if (!t.tls) {
    auto s = std::make_shared<WsSocket<tcp::socket>>(nullptr, ex);
    out.connect_text = co_await dial(beast::get_lowest_layer(s->ws), t, via);
    if (!out.connect_text.empty()) co_return out;
    co_await upgrade(*s, t, out);
    if (out.connect_text.empty()) out.socket = s;
    co_return out;
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ca) ctx->load_verify_file(ca->string(), ec);
  // Set before the stream is built, because an OpenSSL connection takes its verify mode from the
  // context at creation.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto s = std::make_shared<WsSocket<asio::ssl::stream<tcp::socket>>>(ctx, ex, *ctx);
  // Server name indication carries DNS names only, so an IP literal is left out. The certificate
  // is still checked against the host in both cases, and it is the target's host even when a proxy
  // carries the bytes.
  if (!is_ip_literal(t.host)) SSL_set_tlsext_host_name(s->ws.next_layer().native_handle(), t.host.c_str());
  s->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
  out.connect_text = co_await dial(beast::get_lowest_layer(s->ws), t, via);
  if (!out.connect_text.empty()) co_return out;
  auto shaken = co_await s->ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (std::get<0>(shaken)) {
    out.connect_text = std::get<0>(shaken).message();
    co_return out;
  }
  co_await upgrade(*s, t, out);
  if (out.connect_text.empty()) out.socket = s;
  co_return out;
}

// ---- server messages ----

enum class EventKind { kReady, kFinal, kError, kClosed, kInvalid, kIgnored };
struct ServerEvent {
  EventKind kind = EventKind::kIgnored;
  std::optional<std::string> text;  // "final": its text when it is a string
  std::string code;                 // "error": its code when it is a string
};

// Reduces a text message to what the run acts on. Broken JSON or too deep nesting gives
// `kInvalid`, which ends the run, while an object with an unknown `type` stays `kIgnored` and is
// skipped by the reader, so new server message types do no harm.
ServerEvent classify(const std::string& body) {
  ServerEvent ev;
  // The depth is checked on the raw text first, so that the parser is not given a document nested
  // beyond the limit.
  if (!base::json::nesting_within(body, base::json::max_nesting)) {
    ev.kind = EventKind::kInvalid;
    return ev;
  }
  // The last argument turns parse exceptions off; a failure comes back as a discarded value
  // instead.
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) {
    ev.kind = EventKind::kInvalid;
    return ev;
  }
  if (!v.is_object()) return ev;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string()) return ev;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "ready") {
    ev.kind = EventKind::kReady;
  } else if (t == "final") {
    ev.kind = EventKind::kFinal;
    auto text = v.find("text");
    if (text != v.end() && text->is_string()) ev.text = text->get<std::string>();
  } else if (t == "error") {
    ev.kind = EventKind::kError;
    auto code = v.find("code");
    if (code != v.end() && code->is_string()) ev.code = code->get<std::string>();
  }
  return ev;
}

// Runs as a task of its own and shares ownership of the socket, so the stream outlives a pending
// read even after the run has ended. It stops at the first read error, after one `kClosed` event,
// or when an event can no longer be delivered.
asio::awaitable<void> read_messages(std::shared_ptr<Socket> s, base::async::Sender<ServerEvent> tx) {
  beast::flat_buffer buf;
  for (;;) {
    bool text = false;
    beast::error_code ec = co_await s->read(buf, text);
    if (ec) {
      ServerEvent closed;
      closed.kind = EventKind::kClosed;
      tx.send(std::move(closed));
      co_return;
    }
    if (!text) {  // binary, ping and pong frames carry nothing for us
      buf.consume(buf.size());
      continue;
    }
    std::string body = beast::buffers_to_string(buf.data());
    // Beast appends to the buffer, so the message must be consumed here or the next one would be
    // glued to its end.
    buf.consume(buf.size());
    ServerEvent ev = classify(body);
    if (ev.kind == EventKind::kIgnored) continue;
    if (!tx.send(std::move(ev))) co_return;
  }
}

// ---- failures ----

SpeechFailure connection_closed() {
  return SpeechFailure::network("speech_connection_closed", "the connection to the speech server failed", "network");
}

// The detailed text goes to the log only; the failure itself carries a general message. A status
// means the server did answer, hence the kind "server" instead of "network".
SpeechFailure connect_failed(const std::string& text, std::optional<uint16_t> status) {
  warn(kLogTarget, "speech gateway: {}", text);
  if (status)
    return SpeechFailure::network("speech_connect_failed", "the speech server gave an unexpected answer", "server",
                                  status);
  return SpeechFailure::network("speech_connect_failed", "the connection to the speech server failed", "network");
}

// ---- the connect work: stream request and WebSocket opening ----

using Connected = std::variant<std::shared_ptr<Socket>, SpeechFailure>;

// Overwrites method, path, query and body of `call` and leaves its other fields as the caller set
// them. Each failure is returned as a value, and the socket is handed over only after a complete
// upgrade.
asio::awaitable<Connected> connect_work(StreamEnv env, net::gateway::GatewayCall call,
                                        std::optional<std::string> language, std::shared_ptr<AudioFeed> feed,
                                        std::shared_ptr<StreamFacts> facts) {
  call.method = "POST";
  call.path = "/api/app/speech/streams";
  call.query.reset();
  nlohmann::json body = nlohmann::json::object();
  if (language) body["language"] = *language;
  call.body = std::move(body);
  Instant sent_at = env.clock->now();
  Result<nlohmann::json> answer = co_await net::gateway::request_json(env.requests, std::move(call));
  if (!answer) co_return SpeechFailure::from_request_error(std::move(answer).error());
  const nlohmann::json& a = *answer;
  {
    // The lock covers just this block and is released before the next suspension. The request time
    // is recorded even when the answer turns out to be unusable, but not when the request itself
    // failed.
    std::lock_guard lk(facts->m);
    facts->ticket_ms = whole_ms(env.clock->now() - sent_at);
    if (a.is_object()) {
      auto rid = a.find("request_id");
      if (rid != a.end() && rid->is_string() && !rid->get_ref<const std::string&>().empty())
        facts->request_id = rid->get<std::string>();
    }
  }
  if (a.is_object()) {
    auto max = a.find("max_duration_ms");
    if (max != a.end() && max->is_number_unsigned()) {
      uint64_t ms = max->get<uint64_t>();
      // The product is capped at the largest value, because a wrapped multiplication would turn a
      // huge duration into a tiny audio limit. A negative, fractional or missing duration leaves
      // the limit as it is.
      feed->lower_limit(ms > UINT64_MAX / kBytesPerMs ? UINT64_MAX : ms * kBytesPerMs);
    }
  }
  auto url = a.is_object() ? a.find("url") : a.end();
  if (!a.is_object() || url == a.end() || !url->is_string())
    co_return SpeechFailure::network("speech_invalid_stream", "the speech server gave an unexpected answer", "server");
  auto target = parse_target(url->get_ref<const std::string&>());
  if (auto* text = std::get_if<std::string>(&target)) co_return connect_failed(*text, std::nullopt);
  auto ex = co_await asio::this_coro::executor;
  net::http::ProxySettings proxy = env.proxy_settings ? env.proxy_settings() : net::http::proxy_from_environment();
  Opened opened = co_await open_socket(ex, std::get<Target>(std::move(target)), env.extra_ca_file, std::move(proxy));
  // A run that gave up (its window passed) has no use for this one's failure, nor its warning.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return connection_closed();
  if (!opened.socket) co_return connect_failed(opened.connect_text, opened.status);
  co_return std::move(opened.socket);
}

// Hands the connect work's end to the run; keeps the signal it was bound to alive.
struct ConnectDone {
  base::async::Sender<Connected> tx;
  std::shared_ptr<asio::cancellation_signal> signal;
  void operator()(std::exception_ptr e, Connected c) const {
    // After an exception, such as one raised by cancellation, `c` is only a default value, that is
    // a null socket. It is replaced by a failure so that the run never takes it for a connection.
    if (e) c = connection_closed();
    tx.send(std::move(c));
  }
};

// What the run leaves behind on every way out: the connect work cancelled, the
// connection dropped (which ends the reader), the doorbell's alarm gone.
struct RunGuard {
  std::shared_ptr<base::async::Doorbell> bell;
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<Socket> socket;
  ~RunGuard() {
    signal->emit(asio::cancellation_type::terminal);
    if (socket) socket->drop();
    bell->stop();
  }
};

}  // namespace

// Each pass handles at most one item and then starts over, so the clock and the finish request are
// looked at again between items. It sleeps only when a pass found nothing to do.
asio::awaitable<Outcome> run(StreamEnv env, Instant start, net::gateway::GatewayCall call,
                             std::optional<std::string> language, std::shared_ptr<AudioFeed> feed,
                             base::async::Receiver<std::string> audio, std::shared_ptr<StreamFacts> facts) {
  auto ex = co_await asio::this_coro::executor;
  RunGuard guard{std::make_shared<base::async::Doorbell>(), std::make_shared<asio::cancellation_signal>(), nullptr};
  // All three receivers ring the same bell, so one wait covers audio, the connect result and
  // server events.
  audio.ring_on_send(guard.bell);
  auto connect_ch = base::async::channel<Connected>();
  base::async::Receiver<Connected> connect_rx = std::move(connect_ch.second);
  connect_rx.ring_on_send(guard.bell);
  auto event_ch = base::async::channel<ServerEvent>();
  base::async::Receiver<ServerEvent> events = std::move(event_ch.second);
  events.ring_on_send(guard.bell);

  ConnectDone done{std::move(connect_ch.first), guard.signal};
  asio::co_spawn(ex, connect_work(env, std::move(call), std::move(language), feed, facts),
                 asio::bind_cancellation_slot(guard.signal->slot(), std::move(done)));

  bool ready = false;
  bool finish_sent = false;
  for (;;) {
    Instant now = env.clock->now();
    std::optional<Instant> finish_at = feed->finish_watch.get();
    // The connect window runs until the server's "ready" message, not just until the socket is
    // open, and a time exactly at the limit already counts as late. With a start at 0 s, a "ready"
    // not handled before 6 s fails the run.
    if (!ready && now >= start + kConnectWindow) co_return SpeechFailure::timeout();
    if (finish_at && now >= *finish_at + kFinalWindow) co_return SpeechFailure::timeout();

    if (!guard.socket) {
      if (std::optional<Connected> c = connect_rx.try_recv()) {
        if (auto* f = std::get_if<SpeechFailure>(&*c)) co_return std::move(*f);
        guard.socket = std::get<std::shared_ptr<Socket>>(std::move(*c));
        // The reader shares the run's executor. As that is a strand, its reads and the writes
        // below never touch the stream at the same moment.
        asio::co_spawn(ex, read_messages(guard.socket, event_ch.first), asio::detached);
        event_ch.first.reset();  // the reader's end alone: its end is the channel's
        continue;
      }
    } else if (std::optional<ServerEvent> ev = events.try_recv()) {
      if (ev->kind == EventKind::kReady) {
        if (!ready) {
          ready = true;
          std::lock_guard lk(facts->m);
          facts->ready_ms = whole_ms(now - start);
        }
        continue;
      }
      if (ev->kind == EventKind::kFinal) {
        std::string_view text = ev->text ? base::utf8::trim(*ev->text) : std::string_view();
        // A final text counts only after "ready" and after the finish message went out, and it
        // must hold more than whitespace. `text` is a view into the event, hence the copy on
        // return.
        if (!ready || !finish_sent || !ev->text || text.empty())
          co_return SpeechFailure::unexpected_answer("speech_invalid_final");
        co_return std::string(text);
      }
      if (ev->kind == EventKind::kError) co_return SpeechFailure::server_failure(ev->code);
      if (ev->kind == EventKind::kInvalid) co_return SpeechFailure::unexpected_answer("speech_invalid_message");
      co_return connection_closed();
    } else if (ready && !finish_sent) {
      if (std::optional<std::string> chunk = audio.try_recv()) {
        // An empty chunk marks the end of the recording, so it is answered with the finish message
        // and not forwarded as audio.
        if (chunk->empty()) {
          beast::error_code ec = co_await guard.socket->write(kFinishMessage, false);
          if (ec) co_return connection_closed();
          finish_sent = true;
          continue;
        }
        // A chunk of 70,000 bytes leaves as messages of 32,000, 32,000 and 6,000 bytes.
        // `sent_bytes` grows only after the last piece, so a chunk that breaks off midway is not
        // counted.
        for (size_t off = 0; off < chunk->size(); off += kPieceBytes) {
          std::string_view piece = std::string_view(*chunk).substr(off, kPieceBytes);
          beast::error_code ec = co_await guard.socket->write(piece, true);
          if (ec) co_return connection_closed();
        }
        feed->sent_bytes.fetch_add(chunk->size());
        continue;
      }
    }

    // Between "ready" and the finish request no window applies, and the hour merely keeps the
    // deadline finite; waking then just starts another pass. Otherwise the nearest window wins:
    // with a start at 0 s, no "ready" yet and a finish request at 0.5 s, the wait ends at 5.5 s,
    // not at 6 s.
    Instant deadline = now + 1h;
    if (!ready) deadline = std::min(deadline, start + kConnectWindow);
    if (finish_at) deadline = std::min(deadline, *finish_at + kFinalWindow);
    co_await guard.bell->wait_until(*env.clock, deadline);
  }
}

}  // namespace desktop_core::speech::stream
