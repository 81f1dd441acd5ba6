// One WebSocket attempt of a hub link: connect (directly or through the proxy's
// tunnel, TLS for wss://), then pair or serve.
#include <cstdio>
#include <deque>
#include <functional>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/async/channel.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "tavik/daemon/machine_info.h"
#include "tavik/daemon/ws_frame.h"
#include "tavik/link/connect.h"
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

// The layer under the link's WebSocket: every write handed to it, Beast's own
// (replies, pings, pongs, the close) and the event frames the writer encodes
// itself, joins one queue in the order it was handed in, and what gathered
// while a socket write was out goes in the next one. Beast's writes complete
// once their bytes are written, so its flow control stays as it was; a
// cancelled write cancels the socket's operations, which ends the attempt.
// Not thread-safe: used on the socket's strand.
template <class Next>
class Gathered {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Gathered(Args&&... args) : next_(std::forward<Args>(args)...), q_(std::make_shared<Queue>()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer piece(*it);
            q_->pending.append(static_cast<const char*>(piece.data()), piece.size());
            n += piece.size();
          }
          q_->queued += n;
          wait(std::move(handler), n);
        },
        token, b);
  }

  // The buffer the next write takes; append whole frames only.
  std::string& pending() { return q_->pending; }
  // Counts what was appended to `pending()` since the last call.
  void appended(std::size_t n) { q_->queued += n; }
  std::size_t pending_size() const { return q_->pending.size(); }

  // Completes once everything queued so far is written.
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { wait(std::move(handler), 0); }, token);
  }

 private:
  struct Waiter {
    std::uint64_t end;  // written once this many bytes are out
    std::size_t bytes;
    std::function<void(boost::system::error_code, std::size_t)> done;
  };
  struct Queue {
    std::string pending, inflight;
    std::uint64_t queued = 0, written = 0;
    bool writing = false;
    boost::system::error_code failed;
    std::deque<Waiter> waiters;
  };

  template <class Handler>
  void wait(Handler handler, std::size_t bytes) {
    auto ex = asio::get_associated_executor(handler, get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) {
        boost::system::error_code ec;
        beast::get_lowest_layer(next_).socket().cancel(ec);
      });
    }
    q_->waiters.push_back(Waiter{q_->queued, bytes, [h, ex, slot](boost::system::error_code ec, std::size_t n) mutable {
                                   if (slot.is_connected()) slot.clear();
                                   asio::post(ex, [h, ec, n] { (*h)(ec, n); });
                                 }});
    if (q_->failed) {
      settle(*q_);
      return;
    }
    if (q_->waiters.back().end <= q_->written) {
      settle(*q_);
      return;
    }
    kick();
  }

  // Completes the waiters whose bytes are out, or all of them after a failure.
  static void settle(Queue& q) {
    while (!q.waiters.empty() && (q.failed || q.waiters.front().end <= q.written)) {
      Waiter w = std::move(q.waiters.front());
      q.waiters.pop_front();
      w.done(q.failed, q.failed ? 0 : w.bytes);
    }
  }

  void kick() {
    Queue& q = *q_;
    if (q.writing || q.failed || q.pending.empty()) return;
    q.writing = true;
    q.inflight.clear();
    q.inflight.swap(q.pending);
    asio::async_write(next_, asio::buffer(q.inflight),
                      [this, keep = q_](boost::system::error_code ec, std::size_t n) {
                        keep->writing = false;
                        keep->written += n;
                        if (ec) keep->failed = ec;
                        // A large write's room is not kept for the small ones after it.
                        if (keep->inflight.capacity() > kKeepBytes) std::string().swap(keep->inflight);
                        settle(*keep);
                        if (!keep->failed) kick();
                      });
  }

  static constexpr std::size_t kKeepBytes = 256u << 10;
  Next next_;
  std::shared_ptr<Queue> q_;
};

template <class Next>
void teardown(beast::role_type role, Gathered<Next>& s, boost::system::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Gathered<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// Masking keys for the frames the link encodes itself, drawn from the
// system's random source a block at a time.
class MaskKeys {
 public:
  const std::uint8_t* next() {
    if (pos_ + 4 > block_.size()) {
      block_ = base::crypto::random_bytes(4096);
      pos_ = 0;
    }
    const auto* k = reinterpret_cast<const std::uint8_t*>(block_.data() + pos_);
    pos_ += 4;
    return k;
  }

 private:
  std::string block_;
  std::size_t pos_ = 0;
};

// Encoded events past this size go out before more are encoded.
constexpr std::size_t kFlushBytes = 256u << 10;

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
  auto permit = co_await take_request_slot(*slots);
  const std::string id = req.id;
  std::string text = (co_await serve_request(d, std::move(origin), std::move(req.id), std::move(req.method),
                                             std::move(req.params)))
                         .to_json();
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
            // The request starts first: a quick reply leaves before this reader's
            // next read looks for more (and finds nothing, most often).
            co_await asio::post(strand, asio::use_awaitable);
          }
        }
      }
      buf.consume(buf.size());
    }
  }

  awaitable<base::Error> writer() {
    std::vector<std::shared_ptr<const daemon::FeedItem>> items;
    MaskKeys masks;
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
      // The batch is encoded here and goes out in as few socket writes as it
      // fills: the hub reads many frames per read, and no frame waits for the
      // write of the one before.
      if (!ws.is_open()) co_return base::make_error("hub closed the connection");
      auto& out = ws.next_layer();
      bool any = false;
      for (const auto& item : items) {
        if (!ctx.daemon->manager->resolve_for(item->session_id, origin)) continue;
        any = true;
        std::size_t before = out.pending_size();
        daemon::ws::append_masked_frame(out.pending(), daemon::ws::Opcode::text, item->frame, masks.next());
        out.appended(out.pending_size() - before);
        if (out.pending_size() >= kFlushBytes) {
          auto r = co_await out.async_flush(use_tuple);
          if (std::get<0>(r)) co_return base::Error(std::get<0>(r).message());
        }
      }
      if (!any) continue;
      auto r = co_await out.async_flush(use_tuple);
      if (std::get<0>(r)) co_return base::Error(std::get<0>(r).message());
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
  // A large reply is masked and written in pieces of this size.
  ws.write_buffer_bytes(64u << 10);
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

awaitable<Attempt> attempt(AttemptContext ctx) {
  auto d = ctx.daemon;
  auto base_url = ws_url(ctx.link.url, "/ws/machine");
  if (!base_url) co_return LinkError(std::move(base_url).error());
  auto cfg = d->cfg();
  std::string url = fmt::format("{}?{}={}&machine_id={}", *base_url, ctx.kind, urlencode(ctx.value),
                                urlencode(cfg->machine_id));
  auto deadline = d->clock->now() + kConnectLimit;
  auto t = link::target(url);
  if (!t) co_return LinkError(std::move(t).error().context("connect"));
  auto via = link::proxy_for(*t);
  auto sock = co_await base::async::with_timeout(*d->clock, kConnectLimit, link::open_socket(*t, via));
  if (!sock) co_return LinkError(base::make_error("connect timed out"));
  if (!*sock) co_return LinkError(std::move(*sock).error().context("connect"));
  std::string host_header = link::authority(*t);
  std::string target = request_target(url);
  if (!t->tls) {
    websocket::stream<Gathered<beast::tcp_stream>> ws(beast::tcp_stream(std::move(**sock)));
    co_return co_await handshake_and_run(ctx, ws, host_header, target, deadline);
  }
  ssl::context tls = link::client_tls();
  websocket::stream<Gathered<beast::ssl_stream<beast::tcp_stream>>> ws(beast::tcp_stream(std::move(**sock)), tls);
  auto& stream = ws.next_layer().next_layer();
  if (auto named = link::expect_host(stream, t->host); !named)
    co_return LinkError(std::move(named).error().context("connect"));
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
  co_return co_await base::async::run_on(strand, attempt(std::move(ctx)));
}

}  // namespace tavik::link
