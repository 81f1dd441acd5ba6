// bare-relay: the floor of a call relayed by the hub, one process on one thread.
//   bare-relay PORT DAEMON_PORT TARGET
// Listens on 127.0.0.1:PORT and takes one WebSocket client; then opens a
// WebSocket to the daemon at 127.0.0.1:DAEMON_PORT TARGET and forwards every
// message between the two sockets unchanged, each way, with the hub's own
// stream type and buffers. Nothing is parsed, looked up or logged.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pump(Ws& from, Ws& to) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read(buf, use_tuple);
    if (ec) break;
    to.text(from.got_text());
    auto [wec, wn] = co_await to.async_write(buf.data(), use_tuple);
    if (wec) break;
    buf.consume(buf.size());
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(from).socket().close(ec);
  beast::get_lowest_layer(to).socket().close(ec);
}

asio::awaitable<void> relay(tcp::acceptor& acceptor, std::uint16_t daemon_port, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  Ws ui(std::move(s));
  co_await ui.async_accept(asio::use_awaitable);
  Ws daemon(ex);
  co_await beast::get_lowest_layer(daemon).async_connect(tcp::endpoint{asio::ip::address_v4::loopback(), daemon_port},
                                                         asio::use_awaitable);
  beast::get_lowest_layer(daemon).socket().set_option(tcp::no_delay(true));
  co_await daemon.async_handshake("127.0.0.1", target, asio::use_awaitable);
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(ui, daemon) && pump(daemon, ui));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare-relay PORT DAEMON_PORT TARGET\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::atoi(argv[1]))});
  int status = 0;
  asio::co_spawn(io, relay(acceptor, static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]),
                 [&](std::exception_ptr e) { status = e ? 1 : 0; });
  io.run();
  return status;
}
