// The hub's two WebSocket kinds after their upgrade: a linked machine (its
// hello, frames relayed to the pages, a watchdog on its silence) and a page.
// Each socket has one reader task and a writer draining its queue.
#include "runner/hub/sockets.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio.hpp>

#include "base/async/task.h"
#include "base/clock.h"
#include "runner/protocol/wire.h"

namespace runner::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using protocol::WireMsg;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kHelloTimeout{10};
constexpr std::chrono::seconds kPingPeriod{25};
// A socket's read buffer keeps at most this much room between messages.
constexpr std::size_t kKeptReadBuffer = 8u << 10;

// Empties a socket's read buffer before the next read. What a large message
// made it grow to is given back: an idle socket keeps only small room.
void release_idle(beast::flat_buffer& buf) {
  buf.clear();
  if (buf.capacity() > kKeptReadBuffer) buf.shrink_to_fit();
}

// A read message's bytes where they lie (a flat buffer is one piece).
std::string_view frame_text(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// Drains a socket's queue into it, one write at a time, on the hub's thread;
// pings every kPingPeriod when `ping` is set. A push there (from another
// connection's handler, which holds no hub lock then) runs `next` there and then
// and starts the write, with no task to wake and resume; a push from any other
// thread is handed to the hub's. Ends on a closed, drained queue, the close
// instruction, a write error or `stop`.
class SocketWriter : public std::enable_shared_from_this<SocketWriter> {
 public:
  SocketWriter(std::shared_ptr<Ws> ws, std::shared_ptr<TextQueue> q, bool ping)
      : ws_(std::move(ws)), ex_(ws_->get_executor()), q_(std::move(q)), ping_(ping),
        next_ping_(base::Clock::system()->now()) {}

  // On the hub's thread, as every member.
  static std::shared_ptr<SocketWriter> start(std::shared_ptr<Ws> ws, std::shared_ptr<TextQueue> q, bool ping) {
    auto w = std::make_shared<SocketWriter>(std::move(ws), q, ping);
    std::weak_ptr<SocketWriter> weak = w;
    if (ping) {
      // Real time, as the machine's link counts it; set once per period, not per frame.
      w->alarm_ = base::Clock::system()->make_alarm(w->ex_, [weak] {
        if (auto s = weak.lock()) s->next();
      });
    }
    q->set_waker([weak] {
      if (auto s = weak.lock()) on_executor(s->ex_, [s] { s->next(); });
    });
    return w;
  }

  // The socket's reader has ended: a write under way finishes, nothing more starts.
  void stop() {
    done_ = true;
    alarm_.reset();
  }

 private:
  void next() {
    if (busy_ || done_) return;
    auto self = shared_from_this();
    if (ping_ && base::Clock::system()->now() >= next_ping_) {
      busy_ = true;
      ws_->async_ping({}, [self](const boost::system::error_code& ec) {
        self->busy_ = false;
        if (ec) return self->stop();
        self->next_ping_ += kPingPeriod;
        self->next();
      });
      return;
    }
    if (auto text = q_->try_pop()) {
      busy_ = true;
      if (*text == kCloseInstruction) {
        ws_->async_close(websocket::close_code::none, [self](const boost::system::error_code&) { self->stop(); });
        return;
      }
      out_ = std::move(*text);
      ws_->text(true);
      ws_->async_write(asio::buffer(out_), [self](const boost::system::error_code& ec, std::size_t) {
        self->busy_ = false;
        // An idle socket keeps no written text's room.
        std::string().swap(self->out_);
        if (ec) return self->stop();
        self->next();
      });
      return;
    }
    if (q_->closed()) {
      // A page over its cap is cut off; a finished machine queue just ends the writer.
      if (!ping_) {
        busy_ = true;
        ws_->async_close(websocket::close_code::policy_error, [self](const boost::system::error_code&) { self->stop(); });
      }
      stop();
      return;
    }
    if (alarm_) alarm_->arm(next_ping_);
  }

  std::shared_ptr<Ws> ws_;
  const asio::any_io_executor ex_;  // the hub's; what other threads read
  std::shared_ptr<TextQueue> q_;
  const bool ping_;
  bool busy_ = false, done_ = false;
  base::Clock::TimePoint next_ping_;
  std::unique_ptr<base::Clock::Alarm> alarm_;
  std::string out_;  // the text being written
};

// Closes the socket once it has been silent for too long (the hello's 10 s first).
// Holds the socket weakly: a sleeping watchdog must not keep a finished connection open.
// What the watchdog watches: when a frame last came, and whether the hello did.
struct Heard {
  base::Clock::TimePoint last;
  bool hello = false;
};

awaitable<void> watchdog(std::weak_ptr<Ws> weak, std::shared_ptr<Heard> heard, base::Clock& clock,
                         std::chrono::seconds idle) {
  for (;;) {
    auto limit = heard->hello ? idle : std::chrono::seconds(kHelloTimeout);
    auto deadline = heard->last + limit;
    if (clock.now() >= deadline) {
      auto ws = weak.lock();
      if (!ws) co_return;
      boost::system::error_code ec;
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws).socket().close(ec);
      co_return;
    }
    co_await clock.sleep_until(deadline);
  }
}

// The machine's hello, or nothing when the first frame is not one.
std::optional<protocol::MachineInfo> read_hello(bool text, const beast::flat_buffer& buf) {
  if (!text) return std::nullopt;
  auto msg = protocol::parse_wire_msg(beast::buffers_to_string(buf.data()));
  if (!msg.ok() || !msg.value().is<WireMsg::Hello>()) return std::nullopt;
  return msg.value().get<WireMsg::Hello>()->machine;
}

// Puts the machine of a hello frame online: its connection's generation and
// host name, or nothing when the frame is not a hello. The registry keeps what
// the pages are shown; the session only the name (and this record, a plain
// function's, takes no room in the session's frame).
std::optional<std::pair<uint64_t, std::string>> register_machine(Hub& hub, const std::string& machine_id, bool text,
                                                                 const beast::flat_buffer& buf,
                                                                 const std::shared_ptr<TextQueue>& q) {
  auto info = read_hello(text, buf);
  if (!info) return std::nullopt;
  info->machine_id = machine_id;
  uint64_t generation = hub.machine_online(*info, q, "ws");
  return std::pair{generation, std::move(info->hostname)};
}

// One text frame of a linked machine. A plain function: its message and parts
// live on the stack, not in the frame every idle machine keeps.
void machine_text(Hub& hub, const std::string& machine_id, protocol::PartJoiner& joiner, const beast::flat_buffer& buf) {
  std::string_view text = frame_text(buf);
  if (hub.relay_response_text(machine_id, text)) return;
  auto msg = protocol::parse_wire_msg(text);
  if (!msg.ok()) return;
  if (msg.value().is<WireMsg::Part>()) {
    auto whole = joiner.accept(std::move(msg).value(), hub.clock().epoch_ms());
    if (whole && !whole->is<WireMsg::Part>()) hub.relay(machine_id, *whole);
    return;
  }
  hub.relay(machine_id, msg.value());
}

}  // namespace

awaitable<void> pair_session(std::shared_ptr<Hub> hub, std::shared_ptr<Ws> ws, std::string machine_id) {
  auto token = hub->issue_token(machine_id);
  if (token.ok()) {
    ws->text(true);
    std::string text = protocol::serialize_wire_msg(WireMsg::Paired{token.value()});
    co_await ws->async_write(asio::buffer(text), use_tuple);
  }
  co_await ws->async_close(websocket::close_code::none, use_tuple);
}

awaitable<void> machine_session(std::shared_ptr<Hub> hub, std::shared_ptr<Ws> ws, std::string machine_id) {
  auto ex = co_await asio::this_coro::executor;
  auto heard = std::make_shared<Heard>(Heard{hub->clock().now()});
  base::async::Task dog = base::async::spawn(ex, watchdog(ws, heard, hub->clock(), hub->settings().limits.machine_idle));
  beast::flat_buffer buf;
  auto [ec0, n0] = co_await ws->async_read(buf, use_tuple);
  auto q = std::make_shared<TextQueue>(hub->settings().limits.machine_queue);
  auto online = ec0 ? std::nullopt : register_machine(*hub, machine_id, ws->got_text(), buf, q);
  if (!online) {
    dog.abort();
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
    co_return;
  }
  heard->hello = true;
  heard->last = hub->clock().now();
  auto& [generation, hostname] = *online;
  auto writer = SocketWriter::start(ws, q, true);
  // A reply too large for one frame comes in parts.
  protocol::PartJoiner joiner(hub->settings().limits.parts);
  for (;;) {
    release_idle(buf);
    auto [ec, n] = co_await ws->async_read(buf, use_tuple);
    if (ec) break;
    heard->last = hub->clock().now();
    if (ws->got_text()) machine_text(*hub, machine_id, joiner, buf);
  }
  dog.abort();
  writer->stop();
  hub->machine_gone(machine_id, generation, hostname);
}

awaitable<void> ui_socket(std::shared_ptr<Hub> hub, std::shared_ptr<Ws> ws) {
  auto q = std::make_shared<TextQueue>(hub->settings().limits.ui_queue);
  uint64_t n = hub->ui_open(q);
  auto writer = SocketWriter::start(ws, q, false);
  beast::flat_buffer buf;
  for (;;) {
    release_idle(buf);
    auto [ec, len] = co_await ws->async_read(buf, use_tuple);
    if (ec) break;
    if (!ws->got_text()) continue;
    hub->ui_message(n, frame_text(buf));
  }
  writer->stop();
  hub->ui_close(n);
}

}  // namespace runner::hub
