// The daemon client against a scripted WebSocket peer.
#include "runner/client/client.h"

#include <atomic>

#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using runner::client::Client;
using namespace runner::testing;

// Accepts one connection and runs `script` on it in a thread of its own.
class Peer {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;
  // Port 0 lets the system pick a free loopback port. The acceptor is already listening when the
  // constructor returns, so a test may connect to `port` before the thread has reached `accept`.
  explicit Peer(Script script) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port = acceptor_.local_endpoint().port();
    // Started in the body, when every member is initialized. `script` is copied because the
    // constructor's parameter is gone while the thread still runs.
    thread_ = std::thread([this, script] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
      beast::flat_buffer buf;
      beast::http::request<beast::http::string_body> req;
      // The upgrade request is read by hand so that its target can be kept. `target` is set before
      // `accept` answers the handshake, so it is filled in once the client's connect has
      // succeeded.
      beast::http::read(ws.next_layer(), buf, req);
      target = std::string(req.target());
      ws.accept(req);
      // A script normally ends by an exception: its last read throws when the client goes. Let out
      // of the thread function, it would terminate the process.
      try {
        script(ws);
      } catch (...) {
      }
    });
  }
  // Waits for the script to end. Tests declare the peer before the client, so the client is
  // destroyed first and its closing connection ends the script's last read; the other way round,
  // this join would block.
  ~Peer() { thread_.join(); }

  // Blocks for one whole message. Throws when the connection has ended or the text is not JSON.
  static json read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
  static void send(websocket::stream<tcp::socket>& ws, const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }

  std::uint16_t port = 0;
  std::string target;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Throws on failure because gtest's ASSERT macros need a function returning void; the exception
  // fails the test with the whole error chain.
  Client connect(std::uint16_t port, std::string token = "tok") {
    auto c = rt.run(Client::connect(port, std::move(token)));
    if (!c) throw std::runtime_error(c.error().chain());
    return std::move(*c);
  }
  // A fixture member, so it outlives the clients that the test bodies create on it.
  Runtime rt;
};

TEST_F(ClientTest, RepliesByIdInEveryForm) {
  std::vector<std::string> ids;
  // Counted in the peer's thread and polled in the test's, hence atomic. `ids` needs no lock: it
  // is written before the first reply goes out and read after all three results are in.
  std::atomic<int> read{0};
  Peer peer([&](auto& ws) {
    json a = Peer::read(ws);
    ++read;
    json b = Peer::read(ws);
    ++read;
    json c = Peer::read(ws);
    ids = {a["id"], b["id"], c["id"]};
    EXPECT_EQ(a["type"], "request");
    EXPECT_EQ(a["method"], "one");
    EXPECT_EQ(a["params"], json({{"x", 1}}));
    // Neither this nor the unknown id 99 may end the connection or disturb the waiting requests.
    // The real replies then come in the order 3, 2, 1, so only matching by id can pair them.
    Peer::send(ws, "not json");
    Peer::send(ws, R"({"type":"response","id":"99","result":1})");  // nobody waits for it
    Peer::send(ws, R"({"type":"event","session_id":"s","seq":1,"ts":2,"event":{"kind":"heartbeat","turn_id":"t","elapsed_ms":1,"idle_ms":1,"stalled":false}})");
    Peer::send(ws, R"({"type":"response","id":"3"})");
    Peer::send(ws, R"({"type":"response","id":"2","result":5,"error":"both: error wins"})");
    Peer::send(ws, R"({"type":"response","id":"1","result":{"ok":true}})");
    Peer::read(ws);  // until the client goes
  });
  Client c = connect(peer.port, "a b/é");
  std::promise<base::Result<json>> p1, p2, p3;
  auto spawn = [&](std::promise<base::Result<json>>& p, std::string m, json params) {
    // `c` and `p` are captured by reference and must live until the promise is set; `m` and
    // `params` are copied, since they end with this call.
    asio::co_spawn(rt.io(), [&c, &p, m, params]() -> asio::awaitable<void> {
      p.set_value(co_await c.request(m, params));
    }, asio::detached);
  };
  // Each request is on the wire before the next starts, so the ids follow the order.
  spawn(p1, "one", json{{"x", 1}});
  ASSERT_TRUE(eventually([&] { return read >= 1; }));
  spawn(p2, "two", json::object());
  ASSERT_TRUE(eventually([&] { return read >= 2; }));
  spawn(p3, "three", json::object());
  auto r1 = corvane_testing::get_within(p1.get_future()), r2 = corvane_testing::get_within(p2.get_future()),
       r3 = corvane_testing::get_within(p3.get_future());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  // The space becomes %20 and the slash %2F; é is two bytes in UTF-8, C3 A9, and each is encoded
  // by itself.
  EXPECT_EQ(peer.target, "/ws?token=a%20b%2F%C3%A9");
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(*r1, json({{"ok", true}}));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "both: error wins");
  ASSERT_TRUE(r3.ok());
  EXPECT_TRUE(r3->is_null());
  // The event came ahead of the replies while nobody was waiting for one, so it has to be queued
  // until now.
  auto ev = rt.run(c.next_event());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->session_id, "s");
  EXPECT_EQ(ev->seq, 1u);
  EXPECT_EQ(ev->event.kind_name(), "heartbeat");
}

// A result read as text tells its opening while the rest is still coming (the
// peer holds the rest back until the caller has the opening), in the daemon's
// frame form, in another member order, and as an error; a text given back
// holds a later message.
TEST_F(ClientTest, TextCallsTellTheOpeningFirst) {
  std::atomic<bool> opening_seen{false};
  // The spaces are legal JSON that a parse and dump would drop, so equality with `big` shows that
  // the text was passed on unparsed.
  std::string big = R"({"last_seq":7,"more":true,"events":[)" + std::string(100000, ' ') + "]}";
  Peer peer([&](auto& ws) {
    json a = Peer::read(ws);
    std::string frame = R"({"type":"response","id":")" + a["id"].get<std::string>() + R"(","result":)" + big + "}";
    ws.text(true);
    // An unfinished message: false leaves the final flag off. With id 1, 37 bytes precede the
    // result, so these 200 carry its first 163, more than the 16 asked for.
    ws.write_some(false, asio::buffer(frame.data(), 200));
    ASSERT_TRUE(eventually([&] { return opening_seen.load(); }));
    ws.write_some(true, asio::buffer(frame.data() + 200, frame.size() - 200));
    json b = Peer::read(ws);
    // The json type keeps keys sorted, so this frame runs id, result, type: the result is not the
    // last member, and its own "b" and "a" swap places.
    Peer::send(ws, json{{"type", "response"}, {"id", b["id"]}, {"result", {{"b", 1}, {"a", "x"}}}}.dump());
    json e = Peer::read(ws);
    Peer::send(ws, R"({"type":"response","id":")" + e["id"].get<std::string>() + R"(","error":"no such session"})");
    for (int i = 0; i < 2; ++i) {
      json r = Peer::read(ws);
      Peer::send(ws, R"({"type":"response","id":")" + r["id"].get<std::string>() + R"(","result":[1,2,3]})");
    }
    Peer::read(ws);  // until the client goes
  });
  Client c = connect(peer.port);
  auto call = rt.run(c.start_text("page", json::object(), 16));
  auto head = rt.run(call.head());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, big.substr(0, 16));
  // Has to stand between `head` and `whole`: the peer holds back the rest until it is set, so
  // awaiting `whole` first would wait for bytes not yet sent.
  opening_seen = true;
  auto whole = rt.run(call.whole());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->result(), big);

  auto other = rt.run(c.start_text("other", json::object(), 4));
  EXPECT_EQ(rt.run(other.head()).value(), R"({"a")");
  EXPECT_EQ(rt.run(other.whole()).value().result(), R"({"a":"x","b":1})");

  auto failed = rt.run(c.start_text("failed", json::object(), 4));
  auto failed_head = rt.run(failed.head());
  ASSERT_FALSE(failed_head);
  EXPECT_EQ(failed_head.error().message(), "no such session");
  auto failed_whole = rt.run(failed.whole());
  ASSERT_FALSE(failed_whole);
  EXPECT_EQ(failed_whole.error().message(), "no such session");

  // The reader has its text for the next message already; the one given
  // back holds the one after it, or that next one itself.
  std::string room;
  // One MiB is far beyond what a string stores inside itself, so the buffer is on the heap and
  // keeps its address when moved. The pointers are only compared, never read through.
  room.reserve(1 << 20);
  const char* given = room.data();
  c.recycle(std::move(room));
  std::vector<const char*> held;
  for (int i = 0; i < 2; ++i) {
    auto call = rt.run(c.start_text("small", json::object(), 4));
    auto text = rt.run(call.whole());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->result(), "[1,2,3]");
    held.push_back(text->text.data());
  }
  EXPECT_TRUE(held[0] == given || held[1] == given);
}

TEST_F(ClientTest, WaitingRequestsFailWhenTheConnectionCloses) {
  // Both requests are read before the close, so both are surely waiting for a response when the
  // connection ends.
  Peer peer([&](auto& ws) {
    Peer::read(ws);
    Peer::read(ws);
    ws.close(websocket::close_code::going_away);
  });
  Client c = connect(peer.port);
  std::promise<base::Result<json>> p1, p2;
  for (auto* p : {&p1, &p2}) {
    asio::co_spawn(rt.io(), [&c, p]() -> asio::awaitable<void> { p->set_value(co_await c.request("x", {})); },
                   asio::detached);
  }
  for (auto* p : {&p1, &p2}) {
    auto r = p->get_future().get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "daemon connection closed");
  }
  // By now the client has noticed the close, so this covers a request made afterwards, which must
  // fail too and not wait for an answer.
  auto late = rt.run(c.request("late", {}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "daemon connection closed");
  EXPECT_FALSE(rt.run(c.next_event()).has_value());
}

TEST_F(ClientTest, ConnectFromHomeErrors) {
  corvane_testing::EnvScope env_scope;
  TempHome home;
  // Points the runner home at an empty temporary directory, so no real `daemon.json` is found.
  env_scope.set("TAVIK_HOME", home.home.c_str());
  auto none = rt.run(Client::connect_from_home());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "daemon is not running");
  // Port 0 is no daemon's: a connection there would go nowhere, or elsewhere.
  for (const char* text : {R"({"pid":1,"token":"t"})", R"({"pid":1,"port":0,"token":"t"})",
                           R"({"pid":1,"port":65536,"token":"t"})", R"({"pid":1,"port":65537,"token":"t"})"}) {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. Cut to 16 bits, 65536 would become 0 and 65537 would become 1, so the range has to
    // be checked before narrowing.
    std::ofstream(home.home / "daemon.json") << text;
    auto no_port = rt.run(Client::connect_from_home());
    ASSERT_FALSE(no_port.ok()) << text;
    EXPECT_EQ(no_port.error().message(), "daemon.json has no port") << text;
  }
  // A port on which nothing listens: the connection's own error.
  asio::io_context io;
  // Binding to port 0 and closing again yields a port number that was free a moment ago, with no
  // listener left on it.
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  auto port = a.local_endpoint().port();
  a.close();
  std::ofstream(home.home / "daemon.json") << "{\"pid\":1,\"port\":" << port << ",\"token\":\"t\"}";
  auto refused = rt.run(Client::connect_from_home());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Connection refused");
  env_scope.unset("TAVIK_HOME");
}

}  // namespace
