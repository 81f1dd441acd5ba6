// The hub's two WebSocket kinds after their upgrade: a linked machine (its
// hello, frames relayed to the pages, a watchdog on its silence) and a page.
// Each socket has one reader task and one writer task draining its queue.
#include "tavik/hub/sockets.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio.hpp>

#include "base/async/doorbell.h"
#include "base/async/task.h"
#include "base/clock.h"
#include "tavik/protocol/wire.h"

namespace tavik::hub {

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

// Drains `q` into the socket; pings every `ping` when set. Ends on a closed,
// drained queue, the close instruction or a write error. `stop` ends it early.
awaitable<void> socket_writer(std::shared_ptr<Ws> ws, std::shared_ptr<TextQueue> q,
                              std::shared_ptr<base::async::Doorbell> bell, std::shared_ptr<bool> stop, bool ping) {
  struct StopBell {
    std::shared_ptr<base::async::Doorbell> b;
    ~StopBell() { b->stop(); }
  } stop_bell{bell};
  auto clock = base::Clock::system();
  auto next_ping = clock->now();
  // Fixed, so the alarm behind a page's wait is armed once.
  const auto far = clock->now() + std::chrono::hours(24 * 365);
  for (;;) {
    if (*stop) co_return;
    if (ping && clock->now() >= next_ping) {
      auto [ec] = co_await ws->async_ping({}, use_tuple);
      if (ec) co_return;
      next_ping += kPingPeriod;
      continue;
    }
    if (auto text = q->try_pop()) {
      if (*text == kCloseInstruction) {
        co_await ws->async_close(websocket::close_code::none, use_tuple);
        co_return;
      }
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(*text), use_tuple);
      if (ec) co_return;
      continue;
    }
    if (q->closed()) {
      // A page over its cap is cut off; a finished machine queue just ends the writer.
      if (!ping) {
        co_await ws->async_close(websocket::close_code::policy_error, use_tuple);
      }
      co_return;
    }
    // A push rings the bell from the pushing connection's thread, which holds no hub
    // lock then: that thread goes on here and starts the write, with no hop.
    co_await bell->wait_until(*clock, ping ? next_ping : far);
  }
}

void set_waker(const std::shared_ptr<TextQueue>& q, const std::shared_ptr<base::async::Doorbell>& bell) {
  std::weak_ptr<base::async::Doorbell> wb = bell;
  q->set_waker([wb] {
    if (auto b = wb.lock()) b->ring();
  });
}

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
  auto bell = std::make_shared<base::async::Doorbell>(base::async::Doorbell::Resume::dispatch);
  auto stop = std::make_shared<bool>(false);
  set_waker(q, bell);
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
  asio::co_spawn(ex, socket_writer(ws, q, bell, stop, true), asio::detached);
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
  *stop = true;
  bell->ring();
  hub->machine_gone(machine_id, generation, hostname);
}

awaitable<void> ui_socket(std::shared_ptr<Hub> hub, std::shared_ptr<Ws> ws) {
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<TextQueue>(hub->settings().limits.ui_queue);
  auto bell = std::make_shared<base::async::Doorbell>(base::async::Doorbell::Resume::dispatch);
  auto stop = std::make_shared<bool>(false);
  uint64_t n = hub->ui_open(q);
  set_waker(q, bell);
  asio::co_spawn(ex, socket_writer(ws, q, bell, stop, false), asio::detached);
  beast::flat_buffer buf;
  for (;;) {
    release_idle(buf);
    auto [ec, len] = co_await ws->async_read(buf, use_tuple);
    if (ec) break;
    if (!ws->got_text()) continue;
    hub->ui_message(n, frame_text(buf));
  }
  *stop = true;
  bell->ring();
  hub->ui_close(n);
}

}  // namespace tavik::hub
