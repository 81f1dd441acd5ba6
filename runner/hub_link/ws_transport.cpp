// One WebSocket attempt of a hub link: connect (directly or through the proxy's
// tunnel, TLS for wss://), then pair or serve.
#include <cstdio>
#include <cstring>
#include <utility>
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
#include "base/async/task.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "runner/daemon/machine_info.h"
#include "runner/protocol/ws_frame.h"
#include "runner/hub_link/connect.h"
#include "runner/hub_link/link.h"
#include "runner/hub_link/proxy.h"
#include "runner/hub_link/urls.h"
#include "runner/protocol/split.h"
#include "runner/protocol/wire.h"

namespace runner::hub_link {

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

// The layer under the link's WebSocket. Beast does the upgrade and the
// pairing; a served link then reads and writes its frames here itself, as the
// daemon's local connections do, without Beast's layers on every frame.
//
// Writes: every write handed to it, Beast's own and the frames the link
// encodes itself, joins one queue in the order it was handed in, and what
// gathered while a socket write was out goes in the next one. Beast's writes
// complete once their bytes are written, so its flow control stays as it was;
// a cancelled write cancels the socket's operations, which ends the attempt.
//
// Reads: until the upgrade's answer has ended (its blank line), Beast is given
// no byte past it; what came with it stays here for `take_input`.
// Not thread-safe: used on the socket's strand.
template <class Next>
class Gathered {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Gathered(Args&&... args) : next_(std::forward<Args>(args)...), q_(std::make_shared<Queue>()) {}
  ~Gathered() { q_->alive = false; }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (!in_.empty()) {
            std::size_t n = give(bufs);
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
          } else if (head_) {
            read_head(std::move(handler), bufs);
          } else {
            next_.async_read_some(bufs, std::move(handler));
          }
        },
        token, b);
  }

  // What was read past the upgrade's answer and not yet handed on; taken once.
  std::string take_input() { return std::exchange(in_, std::string()); }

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
  // Bytes written to the socket so far, and handed in to be written.
  std::uint64_t written() const { return q_->written; }
  std::uint64_t queued() const { return q_->queued; }
  // Starts writing what is pending unless a write is out; nobody waits for it.
  // A write that fails stops the socket's reads, so the attempt ends.
  void start() { kick(); }
  // The error of a failed write; none while every write went out.
  const boost::system::error_code& write_error() const { return q_->failed; }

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
    std::size_t sent = 0;  // of `inflight`
    std::uint64_t queued = 0, written = 0;
    bool writing = false;
    bool alive = true;  // the layer still exists
    boost::system::error_code failed;
    // Not empty only while a socket write is out: that write's end settles them.
    std::deque<Waiter> waiters;
  };

  // The queue, held by the socket write that is out. A write destroyed without
  // completing (its context ended under it) settles nobody, and the waits queued
  // behind it hold the coroutines that own this layer: a cycle nothing would end.
  // So they are dropped with the write, as Asio drops its own operations.
  class WriteOut {
   public:
    explicit WriteOut(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
    WriteOut(WriteOut&&) noexcept = default;
    WriteOut& operator=(WriteOut&&) = delete;
    ~WriteOut() {
      if (!q_) return;
      // Destroyed here, while the queue still lives; their frames may end this layer.
      auto abandoned = std::move(q_->waiters);
      q_->waiters.clear();
    }
    // The write completed: the queue is its handler's now.
    std::shared_ptr<Queue> take() { return std::move(q_); }

   private:
    std::shared_ptr<Queue> q_;
  };

  template <class Handler>
  void wait(Handler handler, std::size_t bytes) {
    auto ex = asio::get_associated_executor(handler, get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) {
        boost::system::error_code ec;
        beast::get_lowest_layer(next_).cancel(ec);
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
    if (q.writing || q.failed) return;
    if (q.sent == q.inflight.size()) {
      if (q.pending.empty()) return;
      q.inflight.clear();
      q.sent = 0;
      q.inflight.swap(q.pending);
    }
    q.writing = true;
    // One write of what the socket takes; the rest of the buffer goes in the next.
    next_.async_write_some(asio::buffer(q.inflight.data() + q.sent, q.inflight.size() - q.sent),
                           [this, out = WriteOut(q_)](boost::system::error_code ec, std::size_t n) mutable {
                             auto keep = out.take();
                             keep->writing = false;
                             keep->written += n;
                             keep->sent += n;
                             // A large write's room is not kept for the small ones after it.
                             if (keep->sent == keep->inflight.size() && keep->inflight.capacity() > kKeepBytes) {
                               std::string().swap(keep->inflight);
                               keep->sent = 0;
                             }
                             if (ec) {
                               keep->failed = ec;
                               if (keep->alive) {
                                 boost::system::error_code ignored;
                                 beast::get_lowest_layer(next_).cancel(ignored);
                               }
                             }
                             settle(*keep);
                             if (!keep->failed && keep->alive) kick();
                           });
  }

  // Reads into `in_` for a reader that is given only the upgrade's answer.
  template <class Handler, class Buffers>
  void read_head(Handler handler, const Buffers& bufs) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, get_executor());
    head_buf_.resize(4096);
    next_.async_read_some(
        asio::buffer(head_buf_),
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(ex, [this, h = std::move(handler), bufs](boost::system::error_code ec,
                                                                               std::size_t n) mutable {
              in_.append(head_buf_.data(), n);
              std::size_t given = in_.empty() ? 0 : give(bufs);
              std::move(h)(given ? boost::system::error_code{} : ec, given);
            })));
  }

  // Copies from `in_` what the reader may have now: up to the end of the
  // upgrade's answer while it lasts.
  template <class Buffers>
  std::size_t give(const Buffers& bufs) {
    std::size_t n = std::min(asio::buffer_size(bufs), in_.size());
    if (head_) {
      static constexpr char kEnd[] = "\r\n\r\n";
      std::size_t i = 0;
      while (i < n) {
        char c = in_[i++];
        head_match_ = c == kEnd[head_match_] ? head_match_ + 1 : (c == '\r' ? 1 : 0);
        if (head_match_ == 4) {
          head_ = false;
          break;
        }
      }
      n = i;
    }
    asio::buffer_copy(bufs, asio::buffer(in_.data(), n));
    in_.erase(0, n);
    return n;
  }

  static constexpr std::size_t kKeepBytes = 256u << 10;
  Next next_;
  std::shared_ptr<Queue> q_;
  std::string in_;        // read, not yet handed on
  std::string head_buf_;  // one read of the upgrade's answer
  bool head_ = true;      // the upgrade's answer has not ended yet
  std::size_t head_match_ = 0;  // bytes of its blank line seen so far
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

// What the writer is handed: a reply's frame, a ping, a control frame (`op`,
// with `text` its payload) that came while a frame was half written, news
// of events, or word that a pong waits (its payload is the link's, see
// `Serving::answer_ping`).
struct Out {
  enum Kind { kText, kPing, kControl, kEvents, kPong } kind = kText;
  protocol::ws::Opcode op = protocol::ws::Opcode::text;
  std::string text;
  // A reply's bytes in its link's room, given back once it is written (or dropped).
  std::optional<ReplyRoom::Held> held;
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

// Replies up to this size are framed by the request task itself, straight into
// the socket's queue; larger ones (and parts) go through the writer, which
// waits for each to be written.
constexpr std::size_t kDirectReply = 64u << 10;
// A frame the writer writes is masked into the queue this much at a time (a
// multiple of 4, so the key's phase carries on from piece to piece).
constexpr std::size_t kMaskPiece = 64u << 10;
// Bytes read from the socket at once.
constexpr std::size_t kReadChunk = 64u << 10;

// Where the request tasks of one attempt put their replies. `put` frames a
// reply into the socket's queue and starts its write; it declines (false)
// once the attempt is over, while the writer has a frame half written, or when
// the queue is full, and the reply then goes to `tx`.
// Used on the socket's strand only.
struct Replies {
  std::function<bool(std::string_view)> put;
  base::async::Sender<Out> tx;
  ReplyRoom room;
};

// One hub request: waits for a slot among the link's running requests, runs it
// and queues the reply (dropped when the attempt is over).
awaitable<void> request_task(std::shared_ptr<daemon::Daemon> d, std::shared_ptr<base::async::Semaphore> slots,
                             daemon::Origin origin, protocol::WireMsg::Request req, std::shared_ptr<Replies> out) {
  // A free slot is taken at once, without the machinery of a wait.
  auto permit = slots->try_acquire();
  if (!permit) permit = co_await take_request_slot(*slots);
  const std::string id = req.id;
  std::string text;
  if (permit)
    text = (co_await serve_request(d, std::move(origin), std::move(req.id), std::move(req.method),
                                   std::move(req.params)))
               .to_json();
  else
    text = busy_reply(id).to_json();
  if (text.size() <= kDirectReply && out->put && out->put(text)) co_return;
  auto held = out->room.take(text.size());
  if (!held) {
    protocol::WireMsg::Response r;
    r.id = id;
    r.error = behind_error(text.size(), out->room.held(), out->room.limit());
    text = protocol::WireMsg(std::move(r)).to_json();
    held = out->room.take(text.size());
  }
  auto frames = reply_frames(id, std::move(text));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Out o;
    o.text = std::move(frames[i]);
    // The last part gives the whole reply's room back.
    if (i + 1 == frames.size()) o.held = std::move(held);
    (void)out->tx.send(std::move(o));
  }
}

// A served link: its frames are read and written here (see `Gathered`), one
// reader, one writer for what must wait its turn, and a pinger.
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
  std::shared_ptr<Replies> replies = std::make_shared<Replies>();
  MaskKeys masks;
  // The writer has the header of a frame in the queue and not yet all of its
  // payload: no other frame may go between them.
  bool in_pieces = false;
  // A close frame is queued: nothing may follow it.
  bool closing = false;
  // The reader waits for the hub to read its replies; the writes it takes show it alive.
  bool held_back = false;
  std::uint64_t written_seen = 0;
  // The pong of the latest ping not yet answered, while the one before it is
  // still in the queue or a frame is half written; the writer is told once.
  std::string pong;
  bool pong_waits = false;
  bool pong_told = false;
  std::uint64_t pong_end = 0;  // the queue's count at the end of the last pong appended

  auto& io() { return ws.next_layer(); }

  // Whether a frame may be appended to the queue now.
  bool may_append() { return !in_pieces && !closing && !io().write_error(); }

  void append_frame(protocol::ws::Opcode op, std::string_view payload) {
    std::size_t before = io().pending_size();
    protocol::ws::append_masked_frame(io().pending(), op, payload, masks.next());
    io().appended(io().pending_size() - before);
  }

  // A reply framed and masked into the socket's queue, whose write starts at
  // once; false when it cannot go there now (see `Replies`).
  bool put_reply(std::string_view text) {
    if (!may_append() || io().pending_size() + text.size() > kFlushBytes) return false;
    append_frame(protocol::ws::Opcode::text, text);
    io().start();
    return true;
  }

  // Only the latest ping not yet answered gets its pong (RFC 6455 allows it): a
  // hub that pings and never reads has at most one pong in the queue and one
  // waiting, not one per ping.
  void answer_ping(std::string payload) {
    if (closing || io().write_error()) return;
    if (!in_pieces && !pong_told && io().written() >= pong_end) {
      append_pong(payload);
      return;
    }
    pong.swap(payload);
    pong_waits = true;
    if (!pong_told) {
      pong_told = true;
      Out o;
      o.kind = Out::kPong;
      (void)tx.send(std::move(o));
    }
  }

  void append_pong(std::string_view payload) {
    append_frame(protocol::ws::Opcode::pong, payload);
    pong_end = io().queued();
    io().start();
  }

  // A close (or a pong): written now, or after the frame the writer is writing.
  void put_control(protocol::ws::Opcode op, std::string payload) {
    if (in_pieces) {
      Out o;
      o.kind = Out::kControl;
      o.op = op;
      o.text = std::move(payload);
      (void)tx.send(std::move(o));
    } else if (may_append()) {
      append_frame(op, payload);
      io().start();
    }
    if (op == protocol::ws::Opcode::close) closing = true;
  }

  // One whole frame through the queue, masked a piece at a time; completes once
  // it is written.
  awaitable<boost::system::error_code> write_frame(protocol::ws::Opcode op, std::string_view payload) {
    if (closing) co_return asio::error::make_error_code(asio::error::shut_down);
    const std::uint8_t* key = masks.next();
    std::uint8_t hdr[protocol::ws::kMaxHeader + 4];
    std::size_t hl = protocol::ws::encode_header(hdr, op, payload.size());
    hdr[1] |= 0x80;
    std::memcpy(hdr + hl, key, 4);
    io().pending().append(reinterpret_cast<const char*>(hdr), hl + 4);
    io().appended(hl + 4);
    in_pieces = true;
    for (std::size_t at = 0; at < payload.size(); at += kMaskPiece) {
      std::size_t n = std::min(kMaskPiece, payload.size() - at);
      std::string& q = io().pending();
      std::size_t base = q.size();
      q.append(payload.data() + at, n);
      protocol::ws::apply_mask(q.data() + base, n, key);
      io().appended(n);
      if (io().pending_size() >= kFlushBytes && at + n < payload.size()) {
        auto r = co_await io().async_flush(use_tuple);
        if (std::get<0>(r)) {
          in_pieces = false;
          co_return std::get<0>(r);
        }
      }
    }
    in_pieces = false;
    auto r = co_await io().async_flush(use_tuple);
    co_return std::get<0>(r);
  }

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

  // Ends the reading: a close frame with `payload` (the hub's code back to it, or
  // the fault's) goes out first, then `why`.
  awaitable<base::Error> close_with(std::string payload, base::Error why) {
    put_control(protocol::ws::Opcode::close, std::move(payload));
    if (!in_pieces) (void)co_await io().async_flush(use_tuple);
    co_return why;
  }

  awaitable<base::Error> reader() {
    // Requests run on the socket's strand, as a local connection's do: they still
    // interleave at their waits, and a reply reaches the socket without a thread hop.
    auto strand = co_await asio::this_coro::executor;
    protocol::ws::MessageReader rd({kMaxFrame, kMaxFrame}, protocol::ws::Peer::server);
    std::string first = io().take_input();
    rd.feed(first.data(), first.size());
    std::vector<char> buf(kReadChunk);
    for (;;) {
      while (auto m = rd.next()) {
        last_heard = ctx.daemon->clock->now();
        switch (m->opcode) {
          case protocol::ws::Opcode::text: {
            auto msg = protocol::parse_wire_msg(m->payload);
            // Spawned from the strand it runs on, the request starts at once and runs
            // up to its first wait: a quick reply is on the socket before this reader
            // reads again.
            if (msg)
              if (auto* req = msg->template get<protocol::WireMsg::Request>()) {
                // A hub behind on its replies gets no new request run until it reads them.
                if (replies->room.behind()) {
                  HeldBack counted;
                  held_back = true;
                  co_await replies->room.caught_up();
                  held_back = false;
                  last_heard = ctx.daemon->clock->now();
                }
                asio::co_spawn(strand, request_task(ctx.daemon, ctx.requests, origin, std::move(*req), replies),
                               asio::detached);
              }
            break;
          }
          case protocol::ws::Opcode::ping:
            answer_ping(std::move(m->payload));
            break;
          case protocol::ws::Opcode::close:
            // The hub's code goes back to it, as the close handshake asks.
            if (m->payload.size() > 2) m->payload.resize(2);
            co_return co_await close_with(std::move(m->payload), base::make_error("hub closed the connection"));
          default:
            break;  // binary and pong: nothing to do
        }
      }
      if (rd.failed()) {
        std::uint16_t code = rd.close_code();
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        co_return co_await close_with(std::move(payload), base::make_error("hub sent a bad frame: {}", rd.error()));
      }
      auto [ec, n] = co_await io().next_layer().async_read_some(asio::buffer(buf), use_tuple);
      if (ec == asio::error::eof || ec == beast::http::error::end_of_stream)
        co_return base::make_error("hub closed the connection");
      // A failed write stopped this read: the write's error says why.
      if (ec && io().write_error()) co_return base::Error(io().write_error().message());
      if (ec) co_return base::Error(ec.message());
      rd.feed(buf.data(), n);
    }
  }

  awaitable<base::Error> writer() {
    std::vector<std::shared_ptr<const daemon::FeedItem>> items;
    for (;;) {
      auto next = co_await rx.recv();
      if (!next) co_return base::make_error("link closed");
      if (next->kind == Out::kPing || next->kind == Out::kControl) {
        // A control frame that waited for a whole frame goes now, the close among
        // them; a ping only while the link is not closing.
        if (io().write_error() || (next->kind == Out::kPing && closing)) continue;
        append_frame(next->kind == Out::kPing ? protocol::ws::Opcode::ping : next->op, next->text);
        io().start();
        continue;
      }
      if (next->kind == Out::kPong) {
        // The pong before it goes out first.
        if (io().written() < pong_end) {
          auto r = co_await io().async_flush(use_tuple);
          if (std::get<0>(r)) co_return base::Error(std::get<0>(r).message());
        }
        pong_told = false;
        if (std::exchange(pong_waits, false) && may_append()) append_pong(pong);
        continue;
      }
      if (next->kind == Out::kText) {
        if (auto ec = co_await write_frame(protocol::ws::Opcode::text, next->text)) co_return base::Error(ec.message());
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
      if (closing) co_return base::make_error("hub closed the connection");
      bool any = false;
      for (const auto& item : items) {
        if (!ctx.daemon->manager->resolve_for(std::string(item->session_id()), origin)) continue;
        any = true;
        append_frame(protocol::ws::Opcode::text, item->frame());
        if (io().pending_size() >= kFlushBytes) {
          auto r = co_await io().async_flush(use_tuple);
          if (std::get<0>(r)) co_return base::Error(std::get<0>(r).message());
        }
      }
      if (!any) continue;
      auto r = co_await io().async_flush(use_tuple);
      if (std::get<0>(r)) co_return base::Error(std::get<0>(r).message());
    }
  }

  awaitable<base::Error> pinger() {
    base::Interval tick(*ctx.daemon->clock, kPingPeriod);
    for (;;) {
      co_await tick.tick();
      if (held_back && io().written() != written_seen) last_heard = ctx.daemon->clock->now();
      written_seen = io().written();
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
  // news is brought there first): an idle writer starts its write in the sending task.
  ch.second.resume_by(base::detail::Resume::dispatch);
  auto strand = co_await asio::this_coro::executor;
  Serving<Ws> s{ctx,    ws, strand, origin, std::move(ch.first), std::move(ch.second), nullptr,
                ctx.daemon->clock->now()};
  s.replies->tx = s.tx;
  s.replies->put = [&s](std::string_view text) { return s.put_reply(text); };
  s.subscribe();
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (s.reader() || s.writer() || s.pinger());
  // Requests still running reply into nothing from here on.
  s.replies->put = nullptr;
  s.replies->tx = {};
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

// Closes an attempt's socket as the attempt ends, however it ends. The stream's
// own end does not: a Beast operation whose completion resumed the attempt keeps
// the stream's state (the socket with it) until that completion returns, which,
// with the link's caller on another thread, may be after the link reported it ended.
template <class Ws>
struct ClosedAtEnd {
  Ws& ws;
  ~ClosedAtEnd() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }
};

awaitable<Attempt> attempt(AttemptContext ctx) {
  auto d = ctx.daemon;
  auto base_url = ws_url(ctx.link.url, "/ws/machine");
  if (!base_url) co_return LinkError(std::move(base_url).error());
  auto cfg = d->cfg();
  std::string url = fmt::format("{}?{}={}&machine_id={}", *base_url, ctx.kind, urlencode(ctx.value),
                                urlencode(cfg->machine_id));
  auto deadline = d->clock->now() + kConnectLimit;
  auto t = hub_link::target(url);
  if (!t) co_return LinkError(std::move(t).error().context("connect"));
  auto via = hub_link::proxy_for(*t);
  auto sock = co_await base::async::with_timeout(*d->clock, kConnectLimit, hub_link::open_socket(*t, via));
  if (!sock) co_return LinkError(base::make_error("connect timed out"));
  if (!*sock) co_return LinkError(std::move(*sock).error().context("connect"));
  std::string host_header = hub_link::authority(*t);
  std::string target = request_target(url);
  if (!t->tls) {
    // The socket itself under the queue: the attempt keeps its own time limits,
    // and Beast's timed stream would add a layer to every read and write (and,
    // wrapping each read's buffer, a read that finds nothing after each message).
    websocket::stream<Gathered<tcp::socket>> ws(std::move(**sock));
    ClosedAtEnd<decltype(ws)> closed{ws};
    co_return co_await handshake_and_run(ctx, ws, host_header, target, deadline);
  }
  ssl::context tls = hub_link::client_tls();
  websocket::stream<Gathered<beast::ssl_stream<tcp::socket>>> ws(std::move(**sock), tls);
  ClosedAtEnd<decltype(ws)> closed{ws};
  auto& stream = ws.next_layer().next_layer();
  if (auto named = hub_link::expect_host(stream, t->host); !named)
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
  // The socket's operations race one another; they share one strand, typed on
  // the daemon's io_context so its handlers copy and query it without allocating.
  auto strand = base::async::strand_of(ctx.daemon->ex);
  co_return co_await base::async::run_on(strand, attempt(std::move(ctx)));
}

}  // namespace runner::hub_link
