#include <fmt/format.h>

#include "base/async/accept_loop.h"
#include "base/async/task.h"
#include "base/json/depth.h"
#include "base/resident.h"
#include "runner/daemon/server.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "runner/daemon/auth.h"
#include "runner/daemon/frames.h"
#include "runner/protocol/ws_frame.h"

namespace runner::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = protocol::ws;
using tcp = asio::ip::tcp;
using asio::awaitable;
using json = nlohmann::json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kHttpReadTimeout{30};
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a closing connection waits for the client's close frame.
constexpr std::chrono::seconds kCloseGrace{2};
// Frames smaller than this are copied into the batch buffer; bigger ones are
// sent from their own storage as a separate piece of the gathered write.
constexpr std::size_t kCopyBelow = 16 * 1024;
// Buffers kept from one write to the next up to this size; a burst's bigger
// ones are let go, so an idle connection holds little.
constexpr std::size_t kKeepBuffer = 256 * 1024;
// Events are taken from the feed only while less than this waits to be written:
// a client that does not read leaves the rest in the feed, whose own bound
// tells it that it fell behind, instead of a copy growing here.
constexpr std::size_t kForwardWindow = 4u << 20;
// A connection that had this much waiting (a client that fell behind, whose
// events the feed kept meanwhile) gives the allocator's free memory back to the
// system when it ends.
constexpr std::size_t kTrimAfter = kForwardWindow;

bool header_has_token(std::string_view value, std::string_view token) {
  // A comma-separated list, compared without regard to case.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    start = comma + 1;
  }
  return false;
}

// Asio opens sockets without close-on-exec; agents must not inherit them.
void close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// ---- Listener ---------------------------------------------------------------

struct Listener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

base::Result<Listener> Listener::bind(asio::any_io_executor ex, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) close_on_exec(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::from_errno(ec.value());
  Listener l;
  l.impl_ = std::move(impl);
  return l;
}

std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// ---- WebSocket connection ---------------------------------------------------

class WsConnection;

struct LocalServer::Core {
  asio::any_io_executor ex;
  std::optional<tcp::acceptor> acceptor;
  ServerHooks hooks;
  std::mutex mu;
  // Weak: a connection holds the core, and lives as long as its pending operations.
  // A strong set here would form a cycle that outlives an io_context stopped with
  // connections open (and with them the feed's whole ring).
  std::unordered_map<WsConnection*, std::weak_ptr<WsConnection>> conns;
  // Connections that have not sent a request yet.
  base::async::WaitingRoom waiting;
  bool stopped = false;
  std::atomic<std::size_t> count{0};

  void forget(WsConnection* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    count = conns.size();
  }
};

namespace {

// One frame waiting to be written: a shared event frame or an owned text; or,
// `encoded`, a run of small event frames already framed for the wire.
struct OutFrame {
  std::shared_ptr<const FeedItem> event;
  std::string own;
  ws::Opcode op = ws::Opcode::text;
  bool encoded = false;
  std::string_view bytes() const { return event ? event->frame() : std::string_view(own); }
  // What the frame takes on the wire, at most.
  std::size_t wire_size() const { return bytes().size() + (encoded ? 0 : ws::kMaxHeader); }
};

}  // namespace

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(tcp::socket sock, std::shared_ptr<LocalServer::Core> core, std::string leftover)
      : strand_(base::async::strand_of(core->ex)),
        sock_(strand_, tcp::v4(), sock.release()),
        clock_(core->hooks.clock ? core->hooks.clock : base::Clock::system()),
        core_(std::move(core)),
        leftover_(std::move(leftover)) {
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // The writer's own synchronous write must never block the strand; Asio's
    // asynchronous operations are unaffected by this.
    sock_.non_blocking(true, ec);
  }
  ~WsConnection() {
    core_->forget(this);
    if (most_queued_ < kTrimAfter) return;
    // What it held goes first, then the heap's free pages.
    {
      std::lock_guard lock(mu_);
      std::vector<OutFrame>().swap(pending_);
    }
    std::vector<OutFrame>().swap(batch_);
    std::vector<std::string>().swap(chunks_);
    cursor_.reset();
    base::release_free_memory_soon();
  }

  void start() {
    auto self = shared_from_this();
    std::weak_ptr<WsConnection> weak = self;
    if (core_->hooks.feed) {
      // Dispatched: an event published on a runtime thread while this connection's
      // strand is idle is written from there at once, not after a hop to another
      // thread (the hop was most of a live event's time in the daemon). A busy
      // strand queues it, and the items gather into one write as before.
      cursor_ = core_->hooks.feed->subscribe([weak] {
        if (auto s = weak.lock()) asio::dispatch(s->strand_, [s] { s->forward(); });
      });
    }
    asio::co_spawn(strand_, self->reader(), asio::detached);
  }

  // Queues frames for the writer, taking them out of `frames`. False when the connection is closed, or when this
  // would pass the byte cap (the connection is then closed).
  bool push(OutFrame f) {
    std::vector<OutFrame> one;
    one.push_back(std::move(f));
    return push_many(one);
  }

  // `on_strand`: the caller runs on this connection's strand, which then writes
  // at once instead of dispatching to itself.
  bool push_many(std::vector<OutFrame>& frames, bool on_strand = false) {
    bool wake = false;
    bool overflow = false;
    bool taken = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || finishing_) return false;
      std::size_t add = 0;
      for (auto& f : frames) add += f.wire_size();
      if (queued_bytes_ > 0 && queued_bytes_ + add > core_->hooks.max_queued_bytes) {
        overflow = true;
        closed_ = true;
      } else {
        queued_bytes_ += add;
        most_queued_ = std::max(most_queued_, queued_bytes_);
        if (on_strand && pending_.empty() && !pong_waits_ && !writing_ && !ended_) {
          // On the strand with the writer idle: the frames are its next batch,
          // taken under this lock rather than queued and taken under another.
          batch_.clear();
          batch_.swap(frames);  // the caller gets the empty vector back, its room kept
          writing_ = true;
          taken = true;
        } else {
          if (pending_.empty())
            pending_.swap(frames);  // the caller gets the empty vector back, its room kept
          else
            for (auto& f : frames) pending_.push_back(std::move(f));
          wake = true;
        }
      }
    }
    if (overflow) {
      abort();
      return false;
    }
    if (taken) {
      if (write_taken()) kick_writer();
      return true;
    }
    if (wake) {
      if (on_strand) kick_writer();
      else wake_writer();
    }
    return true;
  }

  // Ends the connection now: pending frames are dropped.
  void abort() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      boost::system::error_code ec;
      self->sock_.shutdown(tcp::socket::shutdown_both, ec);
      self->sock_.close(ec);
      self->kick_writer();
    });
  }

  // Server stop: send what is queued and a close frame, then end once the client
  // answers the close (or after a grace period).
  void finish() {
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->close_politely(1001); });
  }

 private:
  void wake_writer() {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] { self->kick_writer(); });
  }

  // On the strand: queue a close frame and take no more requests; the reader ends
  // when the client's close arrives, or the connection is cut after a grace period.
  void close_politely(std::uint16_t code) {
    queue_close(code);
    close_grace_.emit(asio::cancellation_type::terminal);  // a later close starts the grace anew
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self]() -> asio::awaitable<void> {
          if (co_await self->clock_->wait_for(kCloseGrace)) self->abort();
        },
        asio::bind_cancellation_slot(close_grace_.slot(), asio::detached));
  }

  // On the strand. Only the latest ping not yet answered gets its pong: one
  // waits at most, a newer ping's payload taking its place, so a peer that pings
  // and never reads holds 125 bytes here, not a pong per ping.
  void answer_ping(std::string payload) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || finishing_) return;
      pong_.swap(payload);
      pong_waits_ = true;
    }
    kick_writer();
  }

  void queue_close(std::uint16_t code) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    OutFrame f;
    f.own = std::move(payload);
    f.op = ws::Opcode::close;
    push(std::move(f));
    std::lock_guard lock(mu_);
    finishing_ = true;  // nothing after the close frame
  }

  // Forwarder: runs on the strand after the feed signalled new items. Small
  // frames are framed for the wire straight out of the feed into one buffer (no
  // count taken of each item, no frame list); big ones keep their shared text.
  void forward() {
    if (!cursor_) return;
    {
      std::lock_guard lock(mu_);
      if (closed_ || finishing_) return;
      if (queued_bytes_ >= kForwardWindow) {
        // Taken up again once the writer is below the window; until then the
        // feed holds the events, and a loss there ends the connection now.
        forward_held_ = true;
        if (!cursor_->lost()) return;
      }
    }
    forwarded_.clear();
    if (staging_.capacity() < spare_.capacity()) staging_.swap(spare_);
    staging_.clear();
    const bool all = all_;
    bool left = false;
    bool kept = cursor_->drain_each([this, all](const std::shared_ptr<const FeedItem>& item) -> std::size_t {
      if (!all && (sessions_.empty() || !sessions_.count(item->session_id()))) return 0;
      const std::string_view text = item->frame();
      if (text.size() >= kCopyBelow) {
        stage_flush();
        forwarded_.emplace_back().event = item;
        return text.size();
      }
      std::uint8_t hdr[ws::kMaxHeader];
      std::size_t hl = ws::encode_header(hdr, ws::Opcode::text, text.size());
      staging_.append(reinterpret_cast<const char*>(hdr), hl);
      staging_.append(text.data(), text.size());
      return text.size();
    }, kForwardWindow, &left);
    if (left) {
      std::lock_guard lock(mu_);
      forward_held_ = true;  // the rest once this much is written
    }
    if (!kept) {
      // Lost events: tell the client by closing rather than skipping silently.
      forwarded_.clear();
      staging_.clear();
      close_politely(1008);
      return;
    }
    stage_flush();
    if (!forwarded_.empty()) push_many(forwarded_, true);
    forwarded_.clear();
  }

  // On the strand: what is staged becomes one frame of the forwarded list.
  void stage_flush() {
    if (staging_.empty()) return;
    OutFrame& f = forwarded_.emplace_back();
    f.own.swap(staging_);
    f.encoded = true;
    staging_.clear();
  }

  // On the strand: starts one gathered write of everything queued, unless a write
  // is in flight; ends the connection once nothing more can come. What the socket
  // takes at once is written there and then: no completion has to wait for a
  // thread before the next batch can go, which on a busy machine was the long
  // tail of a live event's trip. What it does not take goes out asynchronously.
  void kick_writer() {
    while (write_batch()) {
    }
  }

  // One batch; true when it was written whole at once and more waits for the writer.
  bool write_batch() {
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      if (writing_ || ended_) return false;
      if (closed_) {
        finish = true;
      } else if (pending_.empty() && !pong_waits_) {
        if (!(reader_done_ && (tasks_ == 0 || close_sent_))) return false;
        finish = true;
      } else {
        batch_.clear();
        batch_.swap(pending_);
        if (pong_waits_) {
          // First: a close queued behind it must stay last.
          OutFrame f;
          f.own.swap(pong_);
          f.op = ws::Opcode::pong;
          queued_bytes_ += f.wire_size();
          batch_.insert(batch_.begin(), std::move(f));
          pong_waits_ = false;
        }
        writing_ = true;
      }
    }
    if (finish) {
      end_connection();
      return false;
    }
    return write_taken();
  }

  // On the strand: writes `batch_`, taken for writing (`writing_` set); true as
  // for `write_batch`.
  bool write_taken() {
    used_chunks_ = 0;
    bufs_.clear();
    batch_bytes_ = 0;
    batch_has_close_ = false;
    next_chunk();
    // Small frames are copied into a chunk; big ones go out from their own storage.
    // Buffers are taken only after every chunk is complete, so no reallocation moves them.
    pieces_.clear();
    for (auto& f : batch_) {
      std::string_view b = f.bytes();
      batch_bytes_ += f.wire_size();
      if (f.encoded) {
        // Already on the wire's terms: sent from where it is.
        pieces_.emplace_back(used_chunks_ - 1, b);
        next_chunk();
        continue;
      }
      std::uint8_t hdr[ws::kMaxHeader];
      std::size_t hl = ws::encode_header(hdr, f.op, b.size());
      chunks_[used_chunks_ - 1].append(reinterpret_cast<const char*>(hdr), hl);
      if (b.size() < kCopyBelow) {
        chunks_[used_chunks_ - 1].append(b.data(), b.size());
      } else {
        pieces_.emplace_back(used_chunks_ - 1, b);
        next_chunk();
      }
      if (f.op == ws::Opcode::close) {
        batch_has_close_ = true;
        break;  // nothing may follow a close frame
      }
    }
    std::size_t pi = 0;
    for (std::size_t c = 0; c < used_chunks_; ++c) {
      if (!chunks_[c].empty()) bufs_.emplace_back(chunks_[c].data(), chunks_[c].size());
      while (pi < pieces_.size() && pieces_[pi].first == c) {
        bufs_.emplace_back(pieces_[pi].second.data(), pieces_[pi].second.size());
        ++pi;
      }
    }
    boost::system::error_code ec;
    std::size_t total = asio::buffer_size(bufs_);
    std::size_t sent = sock_.write_some(bufs_, ec);  // non-blocking: takes what fits, waits for nothing
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec || sent == total) return batch_written(ec);  // the next batch, or the end of a failed connection
    // The rest, from where the socket stopped.
    std::size_t skip = sent, first = 0;
    while (skip >= bufs_[first].size()) skip -= bufs_[first++].size();
    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<std::ptrdiff_t>(first));
    bufs_.front() += skip;
    auto self = shared_from_this();
    asio::async_write(sock_, bufs_, asio::bind_executor(strand_, [self](boost::system::error_code ec, std::size_t) {
      if (self->batch_written(ec)) self->kick_writer();
    }));
    return false;
  }

  // On the strand: the batch in flight is done (or failed). True when the writer
  // has more to do (a batch queued meanwhile, or the connection to end), found under
  // the same lock, so a write that leaves nothing behind takes it once; whatever
  // comes later wakes the writer itself.
  bool batch_written(const boost::system::error_code& ec) {
    bool more;
    bool resume = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      queued_bytes_ -= std::min(queued_bytes_, batch_bytes_);
      if (forward_held_ && queued_bytes_ < kForwardWindow && !closed_) {
        forward_held_ = false;
        resume = true;
      }
      if (ec) closed_ = true;
      if (batch_has_close_) {
        close_sent_ = true;
        pending_.clear();
      }
      if (close_sent_) pong_waits_ = false;
      more = !ended_ && (closed_ || !pending_.empty() || pong_waits_ ||
                         (reader_done_ && (tasks_ == 0 || close_sent_)));
    }
    // The forwarder's buffer comes back for its next run.
    for (auto& f : batch_)
      if (f.encoded && f.own.capacity() <= kKeepBuffer && f.own.capacity() > spare_.capacity()) spare_.swap(f.own);
    batch_.clear();
    for (auto& c : chunks_)
      if (c.capacity() > kKeepBuffer) std::string().swap(c);
    if (resume) {
      // Posted: a write that completes at once must not recurse into the forwarder.
      auto self = shared_from_this();
      asio::post(strand_, [self] { self->forward(); });
    }
    return more;
  }

  // On the strand: an empty chunk at the end of the batch's chunks; their
  // strings are kept from batch to batch, with their room.
  void next_chunk() {
    if (used_chunks_ == chunks_.size()) chunks_.emplace_back();
    chunks_[used_chunks_++].clear();
  }

  void end_connection() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      closed_ = true;
    }
    boost::system::error_code ec;
    close_grace_.emit(asio::cancellation_type::terminal);
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    if (cursor_) cursor_->close();
    core_->forget(this);
  }

  awaitable<void> reader() {
    auto self = shared_from_this();
    ws::MessageReader rd;
    if (!leftover_.empty()) rd.feed(leftover_.data(), leftover_.size());
    leftover_.clear();
    std::vector<char> buf(kReadChunk);
    bool done = false;
    while (!done) {
      while (auto m = rd.next()) {
        switch (m->opcode) {
          case ws::Opcode::text:
            handle_text(std::move(m->payload));
            break;
          case ws::Opcode::ping:
            answer_ping(std::move(m->payload));
            break;
          case ws::Opcode::close: {
            std::uint16_t code = 1000;
            if (m->payload.size() >= 2)
              code = static_cast<std::uint16_t>((std::uint8_t(m->payload[0]) << 8) | std::uint8_t(m->payload[1]));
            queue_close(code);
            done = true;
            break;
          }
          default:
            break;  // binary and pong: ignored
        }
        if (done) break;
      }
      if (done) break;
      if (rd.failed()) {
        queue_close(rd.close_code());
        break;
      }
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) break;
      rd.feed(buf.data(), n);
    }
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      reader_done_ = true;
      wake = true;
    }
    if (wake) wake_writer();
  }

  void handle_text(std::string text) {
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;  // closing: no new requests
    }
    auto req = read_request(text);
    if (!req) {
      // A request nested past the reader's limit is still answered; other frames are dropped.
      if (auto id = too_deep_request_id(text)) {
        OutFrame f;
        f.own = response_frame(*id, std::nullopt,
                               fmt::format("request nested deeper than {} levels", base::json::max_nesting));
        push(std::move(f));
      }
      return;
    }
    if (req->method == "subscribe" || req->method == "unsubscribe") {
      OutFrame f;
      f.own = subscription(*req);
      push(std::move(f));
      return;
    }
    if (req->method == "session.prompt" && req->params.is_object()) {
      auto sid = req->params.find("session_id");
      if (sid != req->params.end() && sid->is_string() && core_->hooks.resolve) {
        if (auto full = core_->hooks.resolve(sid->get<std::string>())) sessions_.insert(*full);
      }
    }
    if (core_->hooks.handle_now) {
      if (auto now = core_->hooks.handle_now(req->method, req->params)) {
        OutFrame f;
        f.own = response_frame(req->id, now->result, now->error);
        push(std::move(f));
        return;
      }
    }
    {
      std::lock_guard lock(mu_);
      ++tasks_;
    }
    // On the connection's strand: requests still run concurrently (they interleave
    // at their waits), and the reply reaches the writer without a thread hop.
    asio::co_spawn(strand_, request_task(shared_from_this(), std::move(*req)), asio::detached);
  }

  std::string subscription(const InboundRequest& req) {
    bool sub = req.method == "subscribe";
    const json& p = req.params;
    if (p.is_object()) {
      auto all = p.find("all");
      if (all != p.end() && all->is_boolean() && all->get<bool>()) {
        all_ = sub;
        return response_frame(req.id, json{{"all", sub}}, {});
      }
      auto sid = p.find("session_id");
      if (sid != p.end() && sid->is_string()) {
        std::string given = sid->get<std::string>();
        std::optional<std::string> full = core_->hooks.resolve ? core_->hooks.resolve(given) : std::nullopt;
        if (!full) return response_frame(req.id, std::nullopt, "no session `" + given + "`");
        if (sub)
          sessions_.insert(*full);
        else
          sessions_.erase(*full);
        return response_frame(req.id, json{{"session_id", *full}}, {});
      }
    }
    return response_frame(req.id, std::nullopt, "session_id required");
  }

  static awaitable<void> request_task(std::shared_ptr<WsConnection> self, InboundRequest req) {
    Reply reply;
    try {
      reply = co_await self->core_->hooks.handle(req.method, std::move(req.params));
    } catch (const std::exception& e) {
      reply = Reply{std::nullopt, std::string("internal error: ") + e.what(), {}};
    }
    if (req.method == "session.turn" && reply.result && reply.result->is_object()) {
      auto sid = reply.result->find("session_id");
      if (sid != reply.result->end() && sid->is_string()) self->sessions_.insert(sid->get<std::string>());
    }
    OutFrame f;
    f.own = reply.result_text ? response_frame_text(req.id, std::move(*reply.result_text))
                              : response_frame(req.id, reply.result, reply.error);
    self->push(std::move(f));  // dropped when the connection is gone
    if (reply.after) {
      try {
        reply.after();
      } catch (...) {
      }
    }
    bool wake = false;
    {
      std::lock_guard lock(self->mu_);
      --self->tasks_;
      if (self->tasks_ == 0 && self->reader_done_) {
        wake = true;
      }
    }
    if (wake) self->wake_writer();
  }

  asio::any_io_executor strand_;  // see `strand_of`
  tcp::socket sock_;
  std::shared_ptr<base::Clock> clock_;
  asio::cancellation_signal close_grace_;  // ends the grace of `close_politely`
  std::shared_ptr<LocalServer::Core> core_;
  std::string leftover_;
  std::shared_ptr<EventFeed::Cursor> cursor_;
  std::vector<OutFrame> forwarded_;  // forward()'s frames, on the strand
  std::string staging_;              // forward()'s small frames, framed for the wire
  std::string spare_;                // a written staging buffer, back for reuse

  // The write in flight (touched only on the strand).
  std::vector<OutFrame> batch_;
  std::vector<std::string> chunks_;
  std::size_t used_chunks_ = 0;
  std::vector<std::pair<std::size_t, std::string_view>> pieces_;
  std::vector<asio::const_buffer> bufs_;
  std::size_t batch_bytes_ = 0;
  bool batch_has_close_ = false;

  std::mutex mu_;  // guards the queue and the lifecycle flags below
  std::vector<OutFrame> pending_;
  std::string pong_;         // the payload of the one pong waiting, if `pong_waits_`
  bool pong_waits_ = false;
  std::size_t queued_bytes_ = 0;  // queued plus being written
  std::size_t most_queued_ = 0;   // the most `queued_bytes_` has been
  bool forward_held_ = false;     // the forwarder waits for the writer
  bool writing_ = false;
  bool ended_ = false;
  bool closed_ = false;      // no more writes at all
  bool finishing_ = false;   // a close frame is queued; nothing more may follow
  bool close_sent_ = false;
  bool reader_done_ = false;
  int tasks_ = 0;

  // What the connection subscribed to: touched only on the strand (the reader, its
  // request tasks and the forwarder all run there), so it needs no lock.
  bool all_ = false;
  // Looked up by the feed's views of the id, with no string made for each event.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_set<std::string, IdHash, std::equal_to<>> sessions_;
};

// ---- HTTP -------------------------------------------------------------------

namespace {

using StringResponse = http::response<http::string_body>;

StringResponse text_response(http::status st, unsigned version, std::string body,
                             const char* type = "text/plain; charset=utf-8") {
  StringResponse res{st, version};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

awaitable<void> http_session(tcp::socket sock, std::shared_ptr<LocalServer::Core> core) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(64 * 1024);
    // Nobody has shown a token yet: a bounded wait, in a room of bounded size.
    auto seat = core->waiting.enter_stream(stream);
    stream.expires_after(base::async::kRequestWait);
    auto [eh, nh] = co_await http::async_read_header(stream, buf, parser, use_tuple);
    seat.leave();
    if (eh) break;
    if (!parser.is_done()) {
      stream.expires_after(kHttpReadTimeout);
      auto [eb, nb] = co_await http::async_read(stream, buf, parser, use_tuple);
      if (eb) break;
    }
    auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    StringResponse res;
    if (path == "/health") {
      if (req.method() != http::verb::get) {
        res = text_response(http::status::method_not_allowed, req.version(), "");
      } else {
        std::string body = R"({"ok":true,"version":)" + json(core->hooks.version).dump() + "}";
        res = text_response(http::status::ok, req.version(), std::move(body), "application/json");
      }
    } else if (path == "/ws") {
      TokenQuery tq;
      std::string qerr;
      auto field = [&](http::field f) { return std::string_view(req[f].data(), req[f].size()); };
      if (req.method() != http::verb::get) {
        res = text_response(http::status::method_not_allowed, req.version(), "");
      } else if (!parse_token_query(query, tq, qerr)) {
        res = text_response(http::status::bad_request, req.version(), qerr);
      } else if (req.version() != 11 || !header_has_token(field(http::field::connection), "upgrade") ||
                 !beast::iequals(field(http::field::upgrade), "websocket")) {
        res = text_response(http::status::upgrade_required, req.version(),
                            "Connection header did not include 'upgrade'");
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "upgrade");
      } else if (field(http::field::sec_websocket_version) != "13") {
        res = text_response(http::status::bad_request, req.version(),
                            "WebSocket version 13 required (Sec-WebSocket-Version)");
        res.set(http::field::sec_websocket_version, "13");
      } else if (req.find(http::field::sec_websocket_key) == req.end()) {
        res = text_response(http::status::bad_request, req.version(), "missing Sec-WebSocket-Key header");
      } else {
        std::optional<std::string_view> auth;
        if (auto it = req.find(http::field::authorization); it != req.end())
          auth = std::string_view(it->value().data(), it->value().size());
        auto presented = presented_token(tq, auth);
        if (!presented || !token_matches(core->hooks.token, *presented)) {
          res = text_response(http::status::unauthorized, req.version(),
                              "missing or invalid token (see $TAVIK_HOME/daemon.json)");
        } else {
          http::response<http::empty_body> up{http::status::switching_protocols, 11};
          up.set(http::field::upgrade, "websocket");
          up.set(http::field::connection, "upgrade");
          up.set(http::field::sec_websocket_accept,
                 websocket_accept_key(field(http::field::sec_websocket_key)));
          stream.expires_never();
          auto [wec, wn] = co_await http::async_write(stream, up, use_tuple);
          if (wec) co_return;
          auto data = buf.cdata();
          std::string leftover(static_cast<const char*>(data.data()), data.size());
          std::shared_ptr<WsConnection> conn;
          {
            std::lock_guard lock(core->mu);
            if (core->stopped) co_return;
            conn = std::make_shared<WsConnection>(stream.release_socket(), core, std::move(leftover));
            core->conns.emplace(conn.get(), conn);
            core->count = core->conns.size();
          }
          conn->start();
          co_return;
        }
      }
    } else {
      res = text_response(http::status::not_found, req.version(), "");
    }
    res.keep_alive(req.keep_alive());
    stream.expires_after(kHttpReadTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

// ---- LocalServer ------------------------------------------------------------

LocalServer::LocalServer(asio::any_io_executor ex, Listener listener, ServerHooks hooks)
    : core_(std::make_shared<Core>()) {
  core_->ex = ex;
  core_->hooks = std::move(hooks);
  if (listener.impl_) core_->acceptor.emplace(std::move(listener.impl_->acceptor));
}

LocalServer::~LocalServer() { stop(); }

std::size_t LocalServer::connections() const { return core_->count.load(); }

void LocalServer::stop() {
  auto core = core_;
  asio::post(core->ex, [core] {
    std::lock_guard lock(core->mu);
    core->stopped = true;
    boost::system::error_code ec;
    if (core->acceptor) core->acceptor->close(ec);
  });
}

awaitable<base::Result<void>> LocalServer::serve() {
  auto core = core_;
  if (!core->acceptor) co_return base::Error("server has no listener");
  // Named, not temporaries of the co_await: GCC 12 destroys such temporaries twice.
  std::function<asio::any_io_executor()> strand_for = [core] { return base::async::strand_of(core->ex); };
  std::function<void(tcp::socket)> on_socket = [core](tcp::socket sock) {
    auto ex = sock.get_executor();
    asio::co_spawn(ex, http_session(std::move(sock), core), asio::detached);
  };
  std::function<bool()> stopped = [core] {
    std::lock_guard lock(core->mu);
    return core->stopped;
  };
  auto served = co_await base::async::accept_loop(*core->acceptor, std::move(strand_for), std::move(on_socket),
                                                  std::move(stopped));
  if (!served) co_return std::move(served).error();
  std::vector<std::shared_ptr<WsConnection>> conns;
  {
    std::lock_guard lock(core->mu);
    core->stopped = true;
    for (auto& [ptr, weak] : core->conns)
      if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  for (auto& c : conns) c->finish();
  co_return base::ok();
}

}  // namespace runner::daemon
