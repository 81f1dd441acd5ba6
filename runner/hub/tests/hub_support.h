#pragma once
// Test helpers: the hub served in-process on a loopback port (on a virtual
// clock), and blocking WebSocket clients with read deadlines.
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "runner/hub/server.h"

namespace runner::hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Every blocking read of a test client gives up after this long.
inline void read_deadline(tcp::socket& s) {
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// For a hub that real daemons link to: their polls, pings and idle
// connections run in real time.
inline ServeOptions real_time() {
  ServeOptions o;
  o.clock = base::Clock::system();
  return o;
}

class HubServer {
  static asio::awaitable<void> run(ServeOptions o) { result = co_await serve(std::move(o)); }

 public:
  explicit HubServer(const std::filesystem::path& home, ServeOptions o = {}, uint16_t listen_port = 0) {
    o.listen = "127.0.0.1:" + std::to_string(listen_port);
    o.home = home;
    if (!o.clock) o.clock = clock;
    std::promise<std::pair<std::shared_ptr<Hub>, uint16_t>> ready;
    auto fut = ready.get_future();
    o.on_listening = [&ready](std::shared_ptr<Hub> h, uint16_t p) { ready.set_value({h, p}); };
    asio::co_spawn(io, run(std::move(o)), asio::detached);
    // One thread, as the hub runs.
    threads.emplace_back([this] { io.run(); });
    if (fut.wait_for(10s) != std::future_status::ready) throw std::runtime_error("hub did not start");
    auto [h, p] = fut.get();
    hub = h;
    port = p;
  }
  ~HubServer() {
    io.stop();
    for (auto& t : threads) t.join();
    // The hub's queues hold executors of `io`: they must go before it does.
    hub.reset();
  }

  http::response<http::string_body> call(http::verb method, const std::string& target, std::string body = {},
                                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect({asio::ip::address_v4::loopback(), port});
    read_deadline(s);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    bool explicit_length = false;
    for (auto& [k, v] : headers) explicit_length |= beast::iequals(k, "content-length");
    if (!explicit_length) req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    if (method == http::verb::head) parser.skip(true);
    http::read(s, buf, parser);
    return parser.release();
  }

  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<Hub> hub;
  uint16_t port = 0;
  static inline base::Result<void> result = base::ok();

 private:
  asio::io_context io;
  std::vector<std::thread> threads;
};

// A WebSocket client (browser or machine) with deadlines on its reads.
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& target) : ws(io) {
    auto& s = ws.next_layer();
    s.connect({asio::ip::address_v4::loopback(), port});
    read_deadline(s);
    ws.handshake("127.0.0.1", target, ec);
  }
  // The next message as the server wrote it.
  std::string read_text() {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  json read() { return json::parse(read_text()); }
  // The next message of `type`, skipping others.
  json read_type(const std::string& type) {
    for (int i = 0; i < 50; ++i) {
      json m = read();
      if (m.value("type", "") == type) return m;
    }
    throw std::runtime_error("no " + type);
  }
  void send(const json& v) {
    ws.text(true);
    ws.write(asio::buffer(v.dump()));
  }
  // True when the server ends the connection (a close frame or the socket's end).
  bool ends() {
    beast::flat_buffer buf;
    for (int i = 0; i < 100; ++i) {
      boost::system::error_code e;
      ws.read(buf, e);
      if (e) return e != asio::error::would_block && e != asio::error::try_again;
      buf.clear();
    }
    return false;
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws;
  boost::system::error_code ec;
};

inline json hello(const std::string& id, const std::string& host) {
  return json{{"type", "hello"},
              {"machine", {{"machine_id", id}, {"hostname", host}, {"os", "linux"}, {"arch", "x64"}, {"version", "1.2.3"},
                           {"protocol", 1}, {"agents", json::array()}, {"tools", json::array()}, {"started_at", 1}}}};
}

inline std::string ui_target(const HubServer& s) { return "/ws/ui?token=" + s.hub->token(); }

// The id of a machine online at the hub; empty while none is.
inline std::string online_machine(const HubServer& s) {
  for (auto& m : s.hub->machines_json())
    if (m["online"] == true) return m["machine_id"];
  return "";
}

// A request from a browser page to `machine`, and its response frame; other
// frames (a session's events, say) are skipped, at most `frames` of them.
inline json page_request(WsClient& page, const std::string& machine, const std::string& method, json params,
                         int frames = 100) {
  static std::atomic<int> n{0};
  std::string id = "q" + std::to_string(++n);
  page.send({{"type", "request"}, {"id", id}, {"machine_id", machine}, {"method", method}, {"params", params}});
  for (int i = 0; i < frames; ++i) {
    json m = page.read();
    if (m["type"] == "response" && m["id"] == id) return m;
  }
  throw std::runtime_error("no answer to " + method);
}

}  // namespace runner::hub::testing
