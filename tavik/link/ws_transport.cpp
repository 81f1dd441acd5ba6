// One WebSocket attempt of a hub link: connect (directly or through a CONNECT
// tunnel, TLS for wss://), then pair or serve.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/async/channel.h"
#include "base/async/timeout.h"
#include "tavik/daemon/machine_info.h"
#include "tavik/link/link.h"
#include "tavik/link/proxy.h"
#include "tavik/link/urls.h"
#include "tavik/protocol/split.h"
#include "tavik/protocol/wire.h"

namespace tavik::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectLimit = 15s;
constexpr auto kPairWait = 15s;
constexpr auto kPingPeriod = 20s;
constexpr auto kSilence = 60s;
// A hub request (a file write in base64, say) fits; anything larger ends the link.
constexpr std::size_t kMaxFrame = 64u << 20;
// A reply that fits the hub's 64 MiB frame goes whole (hubs of every age read
// it); a larger one goes in parts of at most kPartFrame.
constexpr std::size_t kWholeFrame = 60u << 20;
constexpr std::size_t kPartFrame = 32u << 20;
// What the hub holds of one machine's parts at once, with room beside it.
constexpr std::size_t kMaxReply = 160u << 20;

void err_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The request target after the authority: "/ws/machine?token=...".
std::string request_target(const std::string& url) {
  auto sep = url.find("://");
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  if (slash == std::string::npos) return "/";
  std::string t = rest.substr(slash);
  if (t.front() == '?') t = "/" + t;
  return t;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Holds a socket's partial segments back while it lives (TCP_CORK).
class Cork {
 public:
  Cork(int fd, bool on) : fd_(on ? fd : -1) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int v) {
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }
  int fd_;
};

struct Out {
  enum Kind { kText, kPing, kEvents } kind = kText;
  std::string text;
};

struct FirstFrame {
  boost::system::error_code ec;
  bool text = false;
  std::string data;
};

template <class Ws>
awaitable<FirstFrame> read_first(Ws& ws) {
  beast::flat_buffer buf;
  FirstFrame f;
  auto r = co_await ws.async_read(buf, use_tuple);
  f.ec = std::get<0>(r);
  if (!f.ec) {
    f.text = ws.got_text();
    f.data = beast::buffers_to_string(buf.data());
  }
  co_return f;
}

template <class Ws>
awaitable<Attempt> pair(AttemptContext& ctx, Ws& ws) {
  auto first = co_await base::async::with_timeout(*ctx.daemon->clock, kPairWait, read_first(ws));
  if (!first) co_return LinkError(base::make_error("pairing timed out"));
  if (first->ec || !first->text) co_return LinkError(base::make_error("hub closed the connection during pairing"));
  auto msg = protocol::parse_wire_msg(first->data);
  if (!msg || !msg->template is<protocol::WireMsg::Paired>())
    co_return LinkError(base::make_error("unexpected pairing reply"));
  auto stored = store_token(*ctx.daemon, ctx.link.url, msg->template get<protocol::WireMsg::Paired>()->token,
                            std::nullopt);
  if (!stored) co_return LinkError(std::move(stored).error());
  co_return std::nullopt;
}

// A reply as the frames that carry it: whole when it fits one part's frame,
// else in parts; one that no hub would take whole becomes an error reply to
// its request, and the link stays up.
std::vector<std::string> reply_frames(const std::string& id, std::string text) {
  if (text.size() <= kWholeFrame) return {std::move(text)};
  auto fail = [&](const std::string& why) {
    protocol::WireMsg::Response r;
    r.id = id;
    r.error = why;
    return std::vector<std::string>{protocol::WireMsg(std::move(r)).to_json()};
  };
  if (text.size() > kMaxReply)
    return fail(fmt::format("the reply ({} bytes) is larger than a hub link carries ({} bytes)", text.size(), kMaxReply));
  auto parts = protocol::split_wire_text(text, kPartFrame);
  if (!parts) return fail(fmt::format("the reply could not be sent: {:#}", parts.error()));
  std::vector<std::string> out;
  out.reserve(parts->size());
  for (const auto& p : *parts) out.push_back(protocol::serialize_wire_msg(p));
  return out;
}

// One hub request: waits for a slot among the link's running requests, runs it
// and queues the reply (dropped when the attempt is over).
awaitable<void> request_task(std::shared_ptr<daemon::Daemon> d, std::shared_ptr<base::async::Semaphore> slots,
                             daemon::Origin origin, protocol::WireMsg::Request req, base::async::Sender<Out> tx) {
  auto permit = co_await slots->acquire();
  const std::string id = req.id;
  std::string text = co_await serve_request(d, std::move(origin), std::move(req.id), std::move(req.method),
                                            std::move(req.params));
  for (auto& frame : reply_frames(id, std::move(text))) {
    Out o;
    o.text = std::move(frame);
    (void)tx.send(std::move(o));
  }
}

template <class Ws>
struct Serving {
  AttemptContext& ctx;
  Ws& ws;
  asio::any_io_executor strand;
  daemon::Origin origin;
  base::async::Sender<Out> tx;
  base::async::Receiver<Out> rx;
  std::shared_ptr<daemon::EventFeed::Cursor> cursor;
  base::Clock::TimePoint last_heard;

  void subscribe() {
    auto sender = tx;
    // The writer runs wherever a send finds it parked; a publisher may hold its
    // session's locks, so its news reaches the channel from the socket's strand
    // (deferred: a publisher on one of its threads goes on to it without a wake-up).
    cursor = ctx.daemon->manager->feed()->subscribe([sender, ex = strand] {
      asio::defer(ex, [sender] {
        Out o;
        o.kind = Out::kEvents;
        (void)sender.send(std::move(o));
      });
    });
  }

  awaitable<base::Error> reader() {
    // Requests run on the socket's strand, as a local connection's do: they still
    // interleave at their waits, and a reply reaches the writer without a thread hop.
    auto strand = co_await asio::this_coro::executor;
    beast::flat_buffer buf;
    for (;;) {
      auto r = co_await ws.async_read(buf, use_tuple);
      boost::system::error_code ec = std::get<0>(r);
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream)
        co_return base::make_error("hub closed the connection");
      if (ec) co_return base::Error(ec.message());
      last_heard = ctx.daemon->clock->now();
      if (ws.got_text()) {
        auto msg = protocol::parse_wire_msg(beast::buffers_to_string(buf.data()));
        if (msg) {
          if (auto* req = msg->template get<protocol::WireMsg::Request>()) {
            asio::co_spawn(strand, request_task(ctx.daemon, ctx.requests, origin, std::move(*req), tx),
                           asio::detached);
          }
        }
      }
      buf.consume(buf.size());
    }
  }

  awaitable<base::Error> writer() {
    std::vector<std::shared_ptr<const daemon::FeedItem>> items;
    for (;;) {
      auto next = co_await rx.recv();
      if (!next) co_return base::make_error("link closed");
      if (next->kind == Out::kPing) {
        auto r = co_await ws.async_ping({}, use_tuple);
        if (std::get<0>(r)) co_return base::Error(std::get<0>(r).message());
        continue;
      }
      if (next->kind == Out::kText) {
        ws.text(true);
        auto r = co_await ws.async_write(asio::buffer(next->text), use_tuple);
        if (std::get<0>(r)) co_return base::Error(std::get<0>(r).message());
        continue;
      }
      items.clear();
      if (!cursor->drain(items)) {
        // This link fell behind the broadcast: say so and follow the newer events.
        err_line(fmt::format("hub link {}: dropped events\n", ctx.link.url));
        subscribe();
      }
      // A batch goes out corked: the socket has no Nagle for the sake of replies,
      // and a segment per event would cost the hub a read per event.
      Cork cork(beast::get_lowest_layer(ws).socket().native_handle(), items.size() > 1);
      for (const auto& item : items) {
        if (!ctx.daemon->manager->resolve_for(item->session_id, origin)) continue;
        ws.text(true);
        auto r = co_await ws.async_write(asio::buffer(item->frame), use_tuple);
        if (std::get<0>(r)) co_return base::Error(std::get<0>(r).message());
      }
    }
  }

  awaitable<base::Error> pinger() {
    base::Interval tick(*ctx.daemon->clock, kPingPeriod);
    for (;;) {
      co_await tick.tick();
      if (ctx.daemon->clock->now() - last_heard > kSilence) co_return base::make_error("hub stopped responding");
      Out o;
      o.kind = Out::kPing;
      (void)tx.send(std::move(o));
    }
  }
};

template <class Ws>
awaitable<Attempt> serve(AttemptContext& ctx, Ws& ws) {
  auto cfg = ctx.daemon->cfg();
  daemon::Origin origin = daemon::Origin::hub(ctx.link.url, ctx.link.share_local);
  json info = co_await daemon::machine_info(*cfg, origin, *ctx.daemon->machine);
  std::string hello = "{\"type\":\"hello\",\"machine\":" + info.dump() + "}";
  ws.text(true);
  auto wr = co_await ws.async_write(asio::buffer(hello), use_tuple);
  if (std::get<0>(wr)) co_return LinkError(base::Error(std::get<0>(wr).message()));
  set_status(*ctx.daemon, ctx.link.url, "connected");
  err_line(fmt::format("hub link {}: connected\n", ctx.link.url));

  auto ch = base::async::channel<Out>();
  // Every send comes from a task on the socket's strand holding no lock (the feed's
  // news is brought there first): an idle writer starts its write in the sending
  // task, so a reply leaves from the request task itself, with no hop to the writer.
  ch.second.resume_by(base::detail::Resume::dispatch);
  auto strand = co_await asio::this_coro::executor;
  Serving<Ws> s{ctx,    ws, strand, origin, std::move(ch.first), std::move(ch.second), nullptr,
                ctx.daemon->clock->now()};
  s.ws.control_callback([&s](websocket::frame_type, beast::string_view) { s.last_heard = s.ctx.daemon->clock->now(); });
  s.subscribe();
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (s.reader() || s.writer() || s.pinger());
  s.rx.close();
  s.cursor->close();
  base::Error why = std::visit([](auto& e) { return std::move(e); }, ended);
  co_return LinkError(std::move(why));
}

template <class Ws>
awaitable<Attempt> handshake_and_run(AttemptContext& ctx, Ws& ws, const std::string& host_header,
                                     const std::string& target, base::Clock::TimePoint deadline) {
  ws.read_message_max(kMaxFrame);
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = kConnectLimit;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  websocket::response_type res;
  auto left = deadline - ctx.daemon->clock->now();
  auto hs = co_await base::async::with_timeout(*ctx.daemon->clock, left,
                                               ws.async_handshake(res, host_header, target, use_tuple));
  if (!hs) co_return LinkError(base::make_error("connect timed out"));
  if (auto ec = std::get<0>(*hs)) {
    LinkError e(base::Error(ec.message()).context("connect"));
    if (res.result_int() != 0 && res.result_int() != 101) {
      e.handshake_status = static_cast<int>(res.result_int());
      e.error = base::make_error("hub refused the connection: HTTP {}", res.result_int()).context("connect");
    }
    co_return e;
  }
  if (ctx.kind == "code") co_return co_await pair(ctx, ws);
  co_return co_await serve(ctx, ws);
}

awaitable<base::Result<tcp::socket>> open_direct(const proxy::ProxyTarget& t) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto rr = co_await resolver.async_resolve(t.host, std::to_string(t.port), use_tuple);
  if (std::get<0>(rr)) co_return base::Error(std::get<0>(rr).message());
  tcp::socket sock(ex);
  auto cr = co_await asio::async_connect(sock, std::get<1>(rr), use_tuple);
  if (std::get<0>(cr)) co_return base::Error(std::get<0>(cr).message());
  co_return std::move(sock);
}

awaitable<Attempt> attempt(AttemptContext ctx) {
  auto d = ctx.daemon;
  auto base_url = ws_url(ctx.link.url, "/ws/machine");
  if (!base_url) co_return LinkError(std::move(base_url).error());
  auto cfg = d->cfg();
  std::string url = fmt::format("{}?{}={}&machine_id={}", *base_url, ctx.kind, urlencode(ctx.value),
                                urlencode(cfg->machine_id));
  auto deadline = d->clock->now() + kConnectLimit;
  auto t = proxy::target(url);
  if (!t) co_return LinkError(std::move(t).error().context("connect"));
  auto via = proxy::proxy_for(*t);
  std::optional<base::Result<tcp::socket>> sock;
  if (via)
    sock = co_await base::async::with_timeout(*d->clock, kConnectLimit, proxy::connect_tunnel(*via, *t));
  else
    sock = co_await base::async::with_timeout(*d->clock, kConnectLimit, open_direct(*t));
  if (!sock) co_return LinkError(base::make_error("connect timed out"));
  if (!*sock) co_return LinkError(std::move(*sock).error().context("connect"));
  // Replies are small writes that must not wait behind the previous segment's ACK.
  boost::system::error_code nd;
  (**sock).set_option(tcp::no_delay(true), nd);
  std::string host_header = proxy::authority(*t);
  std::string target = request_target(url);
  if (!t->tls) {
    websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(**sock)));
    co_return co_await handshake_and_run(ctx, ws, host_header, target, deadline);
  }
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  tls.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(**sock)), tls);
  auto& stream = ws.next_layer();
  if (!is_ip_literal(t->host) && !SSL_set_tlsext_host_name(stream.native_handle(), t->host.c_str()))
    co_return LinkError(base::make_error("set TLS server name").context("connect"));
  stream.set_verify_callback(ssl::host_name_verification(t->host));
  auto left = deadline - d->clock->now();
  auto hs = co_await base::async::with_timeout(*d->clock, left,
                                               stream.async_handshake(ssl::stream_base::client, use_tuple));
  if (!hs) co_return LinkError(base::make_error("connect timed out"));
  if (auto hec = std::get<0>(*hs)) co_return LinkError(base::Error(hec.message()).context("TLS").context("connect"));
  co_return co_await handshake_and_run(ctx, ws, host_header, target, deadline);
}

}  // namespace

awaitable<Attempt> ws_transport(AttemptContext ctx) {
  // The socket's operations race one another; they share one strand.
  auto strand = asio::make_strand(ctx.daemon->ex);
  co_return co_await base::async::detail::run_race(strand, attempt(std::move(ctx)));
}

}  // namespace tavik::link
