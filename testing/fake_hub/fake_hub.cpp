// A scripted hub for the hub link's end-to-end tests.
//
//   fake-hub PORT CODE TOKEN [LIMIT [ADVERTISE]]
//
// Listens on 127.0.0.1:PORT. GET /ws/machine with `code=CODE` upgrades, sends
// `paired` with TOKEN and closes; with `token=TOKEN` it upgrades and stays:
// every text frame the machine sends is printed as "recv {text}", and every
// line read from standard input is sent to the connected machine as one text
// frame ("!ping" sends a ping instead; "!pings N" sends N pings with payloads
// of 125 bytes, printing "pinged N", and "pong-last K" once the pong of the last
// of them arrives as the K-th pong since; "!stall" stops reading the machine's
// frames after the next, printing "stalled", so its writes fill the socket, and
// "!resume" reads them again; over HTTP a stalled hub answers no /machine/send
// until "!resume").
// Any other
// credential is answered 401. Lines go to standard output,
// flushed at once, so a test can follow them in a file.
//
// The HTTP machine routes work alike: POST /machine/pair answers the token,
// /machine/send joins the parts it gets and prints each message as "recv
// {text}" (a hello opens a new outbox numbered from 1), /machine/poll hands out
// the outbox and drops what `ack` names (printing "acked {n}" for each new ack). Bodies over LIMIT bytes get 413 ("too
// large {n}"); ADVERTISE (0: none) is the `max_body` the replies name. Script
// lines that arrive while no machine is online wait for the next hello.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "runner/protocol/split.h"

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
bool stall = false;
std::shared_ptr<asio::steady_timer> stall_timer;  // what a stalled reader waits on
std::vector<std::shared_ptr<asio::steady_timer>> stalled_sends;  // what stalled /machine/send answers wait on
// The payload of the last ping of "!pings", and the pongs counted since.
std::string last_ping;
std::size_t pongs = 0;
using json = nlohmann::json;

void line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::size_t limit = 64u << 20;
std::uint64_t advertise = 0;
// The HTTP machine's outbox: (number, frame text).
bool http_online = false;
std::uint64_t next_seq = 1;
std::deque<std::pair<std::uint64_t, std::string>> outbox;
std::deque<std::string> waiting;  // script lines for the next hello
std::shared_ptr<asio::steady_timer> poll_wake;
runner::protocol::PartJoiner joiner;

json advertised() { return advertise ? json(advertise) : json(); }

void queue_frame(const std::string& text) {
  outbox.emplace_back(next_seq++, text);
  if (poll_wake) poll_wake->cancel();
}

// Answers one /machine/* request.
awaitable<http::response<http::string_body>> machine_route(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  std::string target(req.target());
  auto reply = [&](http::status st, std::string body) {
    res.result(st);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  if (req.body().size() > limit) {
    line("too large " + std::to_string(req.body().size()));
    co_return reply(http::status::payload_too_large, "too large");
  }
  json body = json::parse(req.body(), nullptr, false);
  if (target == "/machine/pair") {
    if (!body.is_object() || body.value("code", "") != code) {
      line("refused pair");
      co_return reply(http::status::unauthorized, "bad code");
    }
    line("paired " + body.value("machine_id", ""));
    json r = {{"token", token}};
    if (advertise) r["max_body"] = advertise;
    co_return reply(http::status::ok, r.dump());
  }
  if (std::string(req[http::field::authorization]) != "Bearer " + token) {
    line("refused " + target);
    co_return reply(http::status::unauthorized, "bad token");
  }
  if (target == "/machine/send") {
    if (stall) {
      line("stalled");
      auto held = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      stalled_sends.push_back(held);
      co_await held->async_wait(use_tuple);
    }
    if (!body.is_object() || !body["messages"].is_array()) co_return reply(http::status::bad_request, "no messages");
    for (const auto& f : body["messages"]) {
      auto part = runner::protocol::parse_wire_msg(f.dump());
      if (!part) co_return reply(http::status::bad_request, "bad frame");
      auto whole = joiner.accept(std::move(*part), 0);
      if (!whole) continue;
      std::string text = whole->to_json();
      if (whole->is<runner::protocol::WireMsg::Hello>()) {
        http_online = true;
        next_seq = 1;
        outbox.clear();
        while (!waiting.empty()) {
          queue_frame(waiting.front());
          waiting.pop_front();
        }
        line("connected http");
      } else if (!http_online) {
        co_return reply(http::status::conflict, "send hello first");
      }
      line("recv " + text);
    }
    co_return reply(http::status::ok, "{}");
  }
  if (target == "/machine/poll") {
    if (!http_online) co_return reply(http::status::conflict, "send hello first");
    if (body.is_object() && body["ack"].is_number_unsigned()) {
      auto ack = body["ack"].get<std::uint64_t>();
      bool dropped = false;
      while (!outbox.empty() && outbox.front().first <= ack) {
        outbox.pop_front();
        dropped = true;
      }
      if (dropped) line("acked " + std::to_string(ack));
    }
    if (outbox.empty()) {
      auto ex = co_await asio::this_coro::executor;
      poll_wake = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(5));
      auto keep = poll_wake;
      co_await keep->async_wait(use_tuple);
    }
    json msgs = json::array();
    json cursor;
    for (const auto& entry : outbox) {
      msgs.push_back(json::parse(entry.second));
      cursor = entry.first;
    }
    json r = {{"messages", msgs}, {"cursor", cursor}, {"max_body", advertised()}};
    co_return reply(http::status::ok, r.dump());
  }
  co_return reply(http::status::not_found, "no route");
}

awaitable<void> http_session(beast::tcp_stream stream, beast::flat_buffer buf, http::request<http::string_body> req) {
  for (;;) {
    auto res = co_await machine_route(req);
    res.keep_alive(req.keep_alive());
    auto w = co_await http::async_write(stream, res, use_tuple);
    if (std::get<0>(w) || !req.keep_alive()) co_return;
    req = {};
    http::request_parser<http::string_body> p;
    p.body_limit(64u << 20);
    auto r = co_await http::async_read(stream, buf, p, use_tuple);
    if (std::get<0>(r)) co_return;
    req = p.release();
  }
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
  http::request_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  auto r = co_await http::async_read(stream, buf, parser, use_tuple);
  if (std::get<0>(r)) co_return;
  http::request<http::string_body> req = parser.release();
  std::string target(req.target());
  if (target.rfind("/machine/", 0) == 0) {
    co_await http_session(std::move(stream), std::move(buf), std::move(req));
    co_return;
  }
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
  ws->control_callback([](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong || last_ping.empty()) return;
    ++pongs;
    if (payload == last_ping) line("pong-last " + std::to_string(pongs));
  });
  beast::flat_buffer in;
  for (;;) {
    auto rr = co_await ws->async_read(in, use_tuple);
    if (std::get<0>(rr)) break;
    if (ws->got_text()) line("recv " + beast::buffers_to_string(in.data()));
    in.consume(in.size());
    if (stall) {
      line("stalled");
      stall_timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         asio::steady_timer::time_point::max());
      auto keep = stall_timer;
      co_await keep->async_wait(use_tuple);
    }
  }
  if (current == ws) current.reset();
  line("gone " + machine);
}

awaitable<void> listen(unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  // FAKE_HUB_ADDRESS puts the hub on another local address (to be reached through a proxy).
  const char* addr = std::getenv("FAKE_HUB_ADDRESS");
  tcp::acceptor acc(ex, {asio::ip::make_address(addr && *addr ? addr : "127.0.0.1"), port});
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
    if (text == "!stall") {
      stall = true;
      // A small window that stays small: the machine's writes back up soon.
      boost::system::error_code ec;
      if (current) beast::get_lowest_layer(*current).socket().set_option(asio::socket_base::receive_buffer_size(64 << 10), ec);
      continue;
    }
    if (text == "!resume") {
      stall = false;
      if (stall_timer) stall_timer->cancel();
      for (auto& t : stalled_sends) t->cancel();
      stalled_sends.clear();
      continue;
    }
    if (!current) {
      if (http_online)
        queue_frame(text);
      else
        waiting.push_back(text);
      continue;
    }
    auto ws = current;
    if (text.rfind("!pings ", 0) == 0) {
      std::size_t n = std::stoul(text.substr(7));
      auto payload_of = [](std::size_t i) {
        std::string p = "p" + std::to_string(i);
        p.resize(125, '.');
        return p;
      };
      pongs = 0;
      last_ping = payload_of(n);
      std::size_t sent = 0;
      for (std::size_t i = 1; i <= n; ++i) {
        std::string payload = payload_of(i);
        auto [ec] = co_await ws->async_ping(websocket::ping_data(payload.data(), payload.size()), use_tuple);
        if (ec) break;
        sent = i;
      }
      line("pinged " + std::to_string(sent));
      continue;
    }
    if (text == "!ping") {
      co_await ws->async_ping({}, use_tuple);
      continue;
    }
    ws->text(true);
    co_await ws->async_write(asio::buffer(text), use_tuple);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: fake-hub PORT CODE TOKEN [LIMIT [ADVERTISE]]\n");
    return 2;
  }
  code = argv[2];
  token = argv[3];
  if (argc > 4 && std::stoull(argv[4]) > 0) limit = std::stoull(argv[4]);
  if (argc > 5) advertise = std::stoull(argv[5]);
  asio::io_context io;
  asio::co_spawn(io, listen(static_cast<unsigned short>(std::stoi(argv[1]))), [](std::exception_ptr e) {
    if (e) std::exit(3);
  });
  asio::co_spawn(io, script(), asio::detached);
  io.run();
}
