// A scripted hub for the hub link's end-to-end tests.
//
//   fake-hub PORT CODE TOKEN
//
// Listens on 127.0.0.1:PORT. GET /ws/machine with `code=CODE` upgrades, sends
// `paired` with TOKEN and closes; with `token=TOKEN` it upgrades and stays:
// every text frame the machine sends is printed as "recv {text}", and every
// line read from standard input is sent to the connected machine as one text
// frame. Any other credential is answered 401. Lines go to standard output,
// flushed at once, so a test can follow them in a file.
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string code, token;
std::shared_ptr<websocket::stream<beast::tcp_stream>> current;

void line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "\x01";  // absent
}

awaitable<void> session(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto r = co_await http::async_read(stream, buf, req, use_tuple);
  if (std::get<0>(r)) co_return;
  std::string target(req.target());
  bool pairing = query_value(target, "code") == code;
  bool linked = query_value(target, "token") == token;
  if (target.rfind("/ws/machine", 0) != 0 || !websocket::is_upgrade(req) || (!pairing && !linked)) {
    line("refused " + target);
    http::response<http::string_body> res{http::status::unauthorized, 11};
    res.body() = "unauthorized";
    res.prepare_payload();
    co_await http::async_write(stream, res, use_tuple);
    co_return;
  }
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
  auto a = co_await ws->async_accept(req, use_tuple);
  if (std::get<0>(a)) co_return;
  std::string machine = query_value(target, "machine_id");
  if (pairing) {
    std::string paired = "{\"type\":\"paired\",\"token\":\"" + token + "\"}";
    co_await ws->async_write(asio::buffer(paired), use_tuple);
    line("paired " + machine);
    co_await ws->async_close(websocket::close_code::normal, use_tuple);
    co_return;
  }
  line("connected " + machine);
  current = ws;
  beast::flat_buffer in;
  for (;;) {
    auto rr = co_await ws->async_read(in, use_tuple);
    if (std::get<0>(rr)) break;
    if (ws->got_text()) line("recv " + beast::buffers_to_string(in.data()));
    in.consume(in.size());
  }
  if (current == ws) current.reset();
  line("gone " + machine);
}

awaitable<void> listen(unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), port});
  line("listening " + std::to_string(acc.local_endpoint().port()));
  for (;;) {
    auto r = co_await acc.async_accept(use_tuple);
    if (std::get<0>(r)) continue;
    asio::co_spawn(ex, session(std::move(std::get<1>(r))), asio::detached);
  }
}

// Standard input: one frame per line to the connected machine.
awaitable<void> script() {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(ex, ::dup(0));
  asio::streambuf buf(1 << 20);
  for (;;) {
    auto r = co_await asio::async_read_until(in, buf, '\n', use_tuple);
    if (std::get<0>(r)) co_return;
    std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + std::get<1>(r) - 1);
    buf.consume(std::get<1>(r));
    if (!current) {
      line("no machine for " + text);
      continue;
    }
    auto ws = current;
    ws->text(true);
    co_await ws->async_write(asio::buffer(text), use_tuple);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fake-hub PORT CODE TOKEN\n");
    return 2;
  }
  code = argv[2];
  token = argv[3];
  asio::io_context io;
  asio::co_spawn(io, listen(static_cast<unsigned short>(std::stoi(argv[1]))), [](std::exception_ptr e) {
    if (e) std::exit(3);
  });
  asio::co_spawn(io, script(), asio::detached);
  io.run();
}
