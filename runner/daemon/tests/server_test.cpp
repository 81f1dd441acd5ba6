// The loopback server in-process, with scripted request handling and a feed the
// test publishes into.
#include "runner/daemon/server.h"

#include <malloc.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using runner::daemon::EventFeed;
using runner::daemon::FeedItem;
using runner::daemon::Listener;
using runner::daemon::LocalServer;
using runner::daemon::Reply;
using runner::daemon::ServerHooks;
using namespace runner::testing;

std::shared_ptr<const FeedItem> event(const std::string& sid, std::uint64_t seq, std::size_t pad = 0) {
  json ev = {{"kind", "text_delta"}, {"text", std::string(pad, 'x')}};
  std::string frame = R"({"type":"event","session_id":)" + json(sid).dump() + R"(,"seq":)" + std::to_string(seq) +
                      R"(,"ts":1,"event":)" + ev.dump() + "}";
  return FeedItem::make(sid, frame);
}

class ServerTest : public ::testing::Test {
 protected:
  void start(std::size_t cap = std::size_t(256) << 20) {
    ServerHooks hooks;
    hooks.token = "secret";
    hooks.version = "0.3.31";
    hooks.feed = feed;
    hooks.max_queued_bytes = cap;
    hooks.resolve = [](const std::string& ref) -> std::optional<std::string> {
      if (ref == "abcd" || ref == "abcd-full") return std::string("abcd-full");
      if (ref == "s2" || ref == "s3") return ref;
      return std::nullopt;
    };
    auto f = feed;
    asio::any_io_executor ex = rt.io().get_executor();
    hooks.handle = [ex, f](std::string method, json params) -> asio::awaitable<Reply> {
      if (method == "slow") {
        asio::steady_timer t(ex, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
        co_return Reply{json("slow"), {}, {}};
      }
      if (method == "session.turn") {
        // The turn's first event is published by the after-reply action.
        co_return Reply{json{{"session_id", "s3"}, {"turn_id", "t1"}}, {}, [f] { f->publish(event("s3", 1)); }};
      }
      if (method == "fail") co_return Reply{std::nullopt, "outer: inner", {}};
      co_return Reply{json(method), {}, {}};
    };
    auto l = Listener::bind(ex, 0);
    ASSERT_TRUE(l.ok());
    port = l->port();
    server = std::make_unique<LocalServer>(ex, std::move(*l), std::move(hooks));
    asio::co_spawn(ex, server->serve(), asio::detached);
  }
  void TearDown() override {
    if (server) server->stop();
  }

  struct Ws {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    void send(const std::string& text) {
      ws.text(true);
      ws.write(asio::buffer(text));
    }
    // The next message, or an exception (the test fails) when none comes within 20 s.
    json read() { return json::parse(read_text()); }
    std::string read_text() {
      beast::flat_buffer b;
      bool done = false;
      beast::error_code ec;
      ws.async_read(b, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      io.restart();
      io.run_for(std::chrono::seconds(20));
      if (!done) {
        beast::get_lowest_layer(ws).close();
        io.restart();
        io.run();
        throw std::runtime_error("no message from the server within 20 s");
      }
      if (ec) throw beast::system_error(ec);
      return beast::buffers_to_string(b.data());
    }
    void request(const std::string& id, const std::string& method, json params = json::object()) {
      send(json{{"type", "request"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    }
  };
  std::unique_ptr<Ws> open() {
    auto w = std::make_unique<Ws>();
    w->ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
    w->ws.handshake("127.0.0.1", "/ws?token=secret");
    return w;
  }

  Runtime rt;
  std::shared_ptr<EventFeed> feed = std::make_shared<EventFeed>();
  std::unique_ptr<LocalServer> server;
  std::uint16_t port = 0;
};

TEST_F(ServerTest, LaterRequestsMayOvertakeSlowOnes) {
  start();
  auto w = open();
  w->request("1", "slow");
  w->request("2", "fast");
  w->request("3", "fail");
  json a = w->read(), b = w->read(), c = w->read();
  EXPECT_EQ(a["id"], "2");
  EXPECT_EQ(b["id"], "3");
  EXPECT_EQ(b["error"], "outer: inner");
  EXPECT_EQ(c["id"], "1");
  EXPECT_EQ(c["result"], "slow");
}

TEST_F(ServerTest, ForwardsOnlySubscribedSessions) {
  start();
  auto w = open();
  w->request("1", "subscribe", {{"session_id", "abcd"}});
  EXPECT_EQ(w->read()["result"], json({{"session_id", "abcd-full"}}));
  w->request("2", "unsubscribe", {{"session_id", "s2"}});  // never subscribed: fine
  EXPECT_EQ(w->read()["result"], json({{"session_id", "s2"}}));
  feed->publish(event("s2", 1));
  feed->publish(event("abcd-full", 1));
  json e = w->read();
  EXPECT_EQ(e["type"], "event");
  EXPECT_EQ(e["session_id"], "abcd-full");
  // Unsubscribing `all` leaves the session subscription in place.
  w->request("3", "unsubscribe", {{"all", true}});
  EXPECT_EQ(w->read()["result"], json({{"all", false}}));
  // `session.prompt` subscribes to its session before it runs.
  w->request("4", "session.prompt", {{"session_id", "s2"}, {"text", "hi"}});
  EXPECT_EQ(w->read()["id"], "4");
  feed->publish(event("s2", 2));
  feed->publish(event("abcd-full", 2));
  EXPECT_EQ(w->read()["session_id"], "s2");
  EXPECT_EQ(w->read()["session_id"], "abcd-full");
}

TEST_F(ServerTest, TurnReplyComesBeforeItsFirstEvent) {
  start();
  auto w = open();
  w->request("9", "session.turn", {{"agent", "x"}, {"text", "go"}});
  json first = w->read();
  EXPECT_EQ(first["type"], "response");
  EXPECT_EQ(first["id"], "9");
  json second = w->read();
  EXPECT_EQ(second["type"], "event");
  EXPECT_EQ(second["session_id"], "s3");
}

TEST_F(ServerTest, FanOutLosesAndReordersNothing) {
  start();
  std::vector<std::unique_ptr<Ws>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(open());
    clients.back()->request("1", "subscribe", {{"all", true}});
    EXPECT_EQ(clients.back()->read()["result"], json({{"all", true}}));
  }
  const int n = 5000;
  std::thread pub([&] {
    for (int i = 1; i <= n; ++i) feed->publish(event(i % 2 ? "s2" : "s3", i, i % 7 == 0 ? 20000 : 10));
  });
  for (auto& c : clients) {
    for (int i = 1; i <= n; ++i) {
      json e = c->read();
      ASSERT_EQ(e["seq"], i);
    }
  }
  pub.join();
}

// Frames of every length class of the wire header, on both sides of the size
// where the server stops copying frames into its write buffer, for a subscribed
// and an unsubscribed session, with replies between them: each arrives whole,
// byte for byte, in order, and only for the session subscribed.
TEST_F(ServerTest, ForwardedFramesArriveByteForByte) {
  start();
  auto w = open();
  w->request("1", "subscribe", {{"session_id", "s2"}});
  ASSERT_EQ(w->read()["id"], "1");
  const std::size_t base = event("s2", 100, 0)->frame().size();
  const std::size_t sizes[] = {base, 125, 126, 127, 16383, 16384, 16385, 65535, 65536, 70000, 200};
  std::uint64_t seq = 100;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> want;
    for (std::size_t size : sizes) {
      auto item = event("s2", seq, size - base);
      ASSERT_EQ(item->frame().size(), size);
      want.emplace_back(item->frame());
      feed->publish(event("s3", seq, size - base));  // not subscribed
      feed->publish(std::move(item));
      ++seq;
    }
    // A reply comes after the events published before its request.
    w->request("r", "echo");
    for (const auto& expected : want) {
      std::string got = w->read_text();
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected) << "a frame of " << expected.size() << " bytes came altered";
    }
    EXPECT_EQ(w->read()["id"], "r");
  }
}

TEST_F(ServerTest, ClientThatStopsReadingIsClosed) {
  start(256 * 1024);
  auto w = open();
  w->request("1", "subscribe", {{"all", true}});
  w->read();
  ASSERT_EQ(server->connections(), 1u);
  // Far more than the socket buffers and the cap hold; the client reads nothing.
  for (int i = 1; i <= 4000 && server->connections() > 0; ++i) feed->publish(event("s2", i, 8192));
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

// A client that pings and never reads gets one pong waiting, not one per ping:
// far under the byte cap, the connection stays open, and once it reads, the
// pong of its last ping comes before the reply to its next request.
TEST_F(ServerTest, PingsWithoutReadingKeepOnePongWaiting) {
  constexpr int kPings = 200000;
  start(1u << 20);  // a pong per ping is 27 MB
  auto w = open();
  std::size_t pongs = 0;
  std::string last;
  w->ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    ++pongs;
    last.assign(payload.data(), payload.size());
  });
  auto payload_of = [](int i) {
    std::string p = "p" + std::to_string(i);
    p.resize(125, '.');
    return p;
  };
  for (int i = 1; i <= kPings; ++i) {
    std::string p = payload_of(i);
    w->ws.ping(websocket::ping_data(p.data(), p.size()));
  }
  w->request("1", "echo");
  EXPECT_EQ(w->read()["id"], "1");
  EXPECT_EQ(last, payload_of(kPings));
  EXPECT_LT(pongs, static_cast<std::size_t>(kPings));
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(ServerTest, OversizedMessageEndsTheConnection) {
  start();
  auto w = open();
  std::string big(70u << 20, 'a');
  boost::system::error_code ec;
  w->ws.text(true);
  w->ws.write(asio::buffer(big), ec);  // may fail half way: the server stops reading
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
  // A fresh connection is still served.
  auto w2 = open();
  w2->request("1", "ping");
  EXPECT_EQ(w2->read()["result"], "ping");
}

TEST_F(ServerTest, StopSendsACloseFrame) {
  start();
  auto w = open();
  w->request("1", "ping");
  w->read();
  server->stop();
  beast::flat_buffer b;
  boost::system::error_code ec;
  w->ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(w->ws.reason().code, websocket::close_code::going_away);
}

// An io_context stopped while connections are open (a daemon torn down, a test's
// runtime going away) must free the connections, the server and with them the feed.
TEST(ServerTeardown, StoppedRuntimeWithOpenConnectionsFreesTheFeed) {
  std::weak_ptr<EventFeed> weak_feed;
  {
    auto io = std::make_unique<asio::io_context>();
    auto feed = std::make_shared<EventFeed>();
    weak_feed = feed;
    ServerHooks hooks;
    hooks.token = "secret";
    hooks.version = "0.3.31";
    hooks.feed = feed;
    hooks.handle = [](std::string method, json) -> asio::awaitable<Reply> { co_return Reply{json(method), {}, {}}; };
    feed.reset();
    auto l = Listener::bind(io->get_executor(), 0);
    ASSERT_TRUE(l.ok());
    std::uint16_t port = l->port();
    auto server = std::make_unique<LocalServer>(io->get_executor(), std::move(*l), std::move(hooks));
    asio::co_spawn(*io, server->serve(), asio::detached);
    std::thread t([&] { io->run_for(std::chrono::seconds(20)); });
    {
      asio::io_context cio;
      websocket::stream<tcp::socket> ws(cio);
      ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
      timeval tv{10, 0};  // a deadline on every read
      ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ws.handshake("127.0.0.1", "/ws?token=secret");
      ws.text(true);
      ws.write(asio::buffer(std::string(R"({"type":"request","id":"1","method":"subscribe","params":{"all":true}})")));
      beast::flat_buffer b;
      ws.read(b);  // subscribed: the connection holds a cursor on the feed
      io->stop();
      t.join();
      // The connection's reader is still pending when the runtime goes away.
      server.reset();
      io.reset();
    }
  }
  EXPECT_TRUE(weak_feed.expired());
}

// An item keeps its own copy of the id and the frame, whatever sizes they have,
// after the texts it was made from are gone.
TEST(EventFeed, ItemHoldsItsOwnIdAndFrame) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"s", ""}, {"", "{}"}, {"a-session", std::string(1, 'x')}, {std::string(37, 'i'), std::string(100003, 'f')}};
  for (const auto& [id, frame] : cases) {
    std::shared_ptr<const FeedItem> item;
    {
      std::string id_copy = id, frame_copy = frame;
      item = FeedItem::make(id_copy, frame_copy);
      std::fill(id_copy.begin(), id_copy.end(), '?');
      std::fill(frame_copy.begin(), frame_copy.end(), '?');
    }
    EXPECT_EQ(item->session_id(), id);
    EXPECT_EQ(item->frame(), frame);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(item.get()) % alignof(FeedItem), 0u);
  }
}

TEST(EventFeed, LaggingCursorIsToldAndClosed) {
  EventFeed feed(4);
  int wakes = 0;
  auto c = feed.subscribe([&] { ++wakes; });
  std::vector<std::shared_ptr<const FeedItem>> got;
  for (int i = 0; i < 3; ++i) feed.publish(event("s", i));
  EXPECT_EQ(wakes, 1);  // one wake-up per batch
  ASSERT_TRUE(c->drain(got));
  EXPECT_EQ(got.size(), 3u);
  for (int i = 0; i < 5; ++i) feed.publish(event("s", 10 + i));  // one more than the ring holds
  got.clear();
  EXPECT_FALSE(c->drain(got));
  EXPECT_TRUE(got.empty());
  feed.publish(event("s", 99));
  EXPECT_TRUE(c->drain(got));  // closed: nothing more
  EXPECT_TRUE(got.empty());
}

// An item is let go at the publish after every cursor has read it (at once when
// none is there to read it), so the ring does not keep `capacity` frames alive;
// a cursor that has not read it yet still gets it.
TEST(EventFeed, ItemsEveryCursorReadAreLetGo) {
  EventFeed feed;
  std::weak_ptr<const FeedItem> unread = event("s", 0);
  {
    auto item = event("s", 0);
    unread = item;
    feed.publish(std::move(item));
  }
  EXPECT_TRUE(unread.expired()) << "kept with no cursor to read it";

  auto a = feed.subscribe([] {}), b = feed.subscribe([] {});
  std::vector<std::weak_ptr<const FeedItem>> sent;
  for (int i = 1; i <= 3; ++i) {
    auto item = event("s", static_cast<std::uint64_t>(i));
    sent.push_back(item);
    feed.publish(std::move(item));
  }
  auto alive = [&] {
    size_t n = 0;
    for (auto& w : sent) n += !w.expired();
    return n;
  };
  std::vector<std::shared_ptr<const FeedItem>> got;
  ASSERT_TRUE(a->drain(got));
  got.clear();
  EXPECT_EQ(alive(), 3u) << "let go before the second cursor read them";
  ASSERT_TRUE(b->drain(got));
  EXPECT_EQ(got.size(), 3u);
  got.clear();
  feed.publish(event("s", 4));
  EXPECT_EQ(alive(), 0u);

  // A cursor that goes stops holding them back, at once: no later publish may come.
  auto item = event("s", 5);
  sent.assign(1, item);
  feed.publish(std::move(item));
  ASSERT_TRUE(a->drain(got));
  got.clear();
  EXPECT_EQ(alive(), 1u);
  b->close();
  EXPECT_EQ(alive(), 0u);
  feed.publish(event("s", 6));
  EXPECT_EQ(alive(), 0u);

  // A cursor that keeps up holds the memory in use flat: no ring grown to its capacity.
  std::vector<std::shared_ptr<const FeedItem>> items;
  for (int i = 0; i < 64; ++i) items.push_back(event("s", 100));
  auto in_use = [] {
    auto m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);  // the heap and mapped blocks
  };
  long long before = in_use();
  for (std::size_t i = 0; i < 4 * EventFeed::kDefaultCapacity; ++i) {
    feed.publish(items[i % items.size()]);
    ASSERT_TRUE(a->drain(got));
    got.clear();
  }
  EXPECT_LT(in_use() - before, 4 * 1024);
}

// A cursor that never reads holds at most the feed's bytes of frames, however
// large they are: the oldest go, that cursor is told it lost events, and one that
// keeps up loses nothing. Under the bound nothing is let go early.
TEST(EventFeed, ACursorThatNeverReadsHoldsAtMostTheBytesBound) {
  constexpr std::size_t kFrame = 64u << 10, kBound = 1u << 20;
  EventFeed feed(EventFeed::kDefaultCapacity, kBound);
  auto stuck = feed.subscribe([] {}), steady = feed.subscribe([] {});
  std::vector<std::weak_ptr<const FeedItem>> sent;
  std::vector<std::shared_ptr<const FeedItem>> got;
  auto alive = [&] {
    std::size_t n = 0;
    for (auto& w : sent) n += !w.expired();
    return n;
  };
  auto has_seq = [](const FeedItem& item, int seq) {
    return item.frame().find(R"("seq":)" + std::to_string(seq) + ",") != std::string_view::npos;
  };
  for (int i = 0; i < 200; ++i) {
    auto item = event("s", static_cast<std::uint64_t>(i), kFrame);
    sent.push_back(item);
    feed.publish(std::move(item));
    ASSERT_TRUE(steady->drain(got));
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_TRUE(has_seq(*got[0], i)) << i;
    got.clear();
    if (i == 10) EXPECT_EQ(alive(), 11u) << "let go under the bound";
  }
  EXPECT_LE(alive() * kFrame, kBound + kFrame);  // 200 frames of 64 KiB are 12.5 MiB
  EXPECT_GE(alive(), kBound / (kFrame + 256) - 1);
  EXPECT_FALSE(stuck->drain(got)) << "a cursor whose frames went was not told";
  EXPECT_TRUE(got.empty());
  // Its loss is its own: the steady cursor goes on.
  feed.publish(event("s", 200));
  ASSERT_TRUE(steady->drain(got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(has_seq(*got[0], 200));
  // With the stuck cursor gone the next publish lets the rest go.
  got.clear();
  feed.publish(event("s", 201));
  EXPECT_EQ(alive(), 0u);
}

// The ring takes room as items come, not for its whole capacity at start, and
// still keeps exactly `capacity` items: every cursor sees each one once, in
// order, across every growth step, and one more than the capacity is a loss.
TEST(EventFeed, RingGrowsWithWhatItKeepsAndStillWrapsAtItsCapacity) {
  std::size_t before = mallinfo2().uordblks;
  auto idle = std::make_unique<EventFeed>();
  EXPECT_LT(mallinfo2().uordblks - before, 16u * 1024);  // eagerly 256 KiB of slots
  EXPECT_EQ(idle->capacity(), EventFeed::kDefaultCapacity);

  for (std::size_t cap : {1u, 3u, 64u, 65u, 100u, 1000u}) {
    SCOPED_TRACE(cap);
    EventFeed feed(cap);
    std::vector<std::shared_ptr<const FeedItem>> sent;
    auto whole = feed.subscribe([] {});  // drains once, after `cap` items
    auto steady = feed.subscribe([] {});  // drains every few items
    std::shared_ptr<EventFeed::Cursor> late;  // subscribes half-way
    std::vector<std::shared_ptr<const FeedItem>> got_steady, got_late;
    for (std::size_t i = 0; i < cap; ++i) {
      if (i == cap / 2) late = feed.subscribe([] {});
      sent.push_back(event("s", i));
      feed.publish(sent.back());
      if (i % 7 == 0) {
        ASSERT_TRUE(steady->drain(got_steady));
      }
    }
    std::vector<std::shared_ptr<const FeedItem>> got_whole;
    ASSERT_TRUE(whole->drain(got_whole));
    ASSERT_TRUE(steady->drain(got_steady));
    ASSERT_TRUE(late->drain(got_late));
    EXPECT_EQ(got_whole, sent);
    EXPECT_EQ(got_steady, sent);
    EXPECT_EQ(got_late, std::vector(sent.begin() + static_cast<long>(cap / 2), sent.end()));

    // Full now: the ring wraps; a cursor exactly `cap` behind loses nothing,
    // one more is told.
    for (std::size_t i = 0; i < cap; ++i) feed.publish(sent.emplace_back(event("s", cap + i)));
    got_whole.clear();
    ASSERT_TRUE(whole->drain(got_whole));
    EXPECT_EQ(got_whole, std::vector(sent.end() - static_cast<long>(cap), sent.end()));
    for (std::size_t i = 0; i <= cap; ++i) feed.publish(event("s", 2 * cap + i));
    got_whole.clear();
    EXPECT_FALSE(whole->drain(got_whole));
    EXPECT_TRUE(got_whole.empty());
  }
}

}  // namespace
