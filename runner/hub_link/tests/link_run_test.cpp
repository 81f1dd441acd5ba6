// The link inside an in-process daemon: back-off on the injectable clock, the
// bound on a hub's running requests, events, and its end with the daemon's
// context wherever it waits.
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/daemon/tests/standins.h"
#include "base/async/sync.h"
#include "runner/client/client.h"
#include "runner/daemon/daemon.h"
#include "runner/hub_link/http_state.h"
#include "runner/hub_link/link.h"
#include "runner/hub_link/tests/fake_hub_process.h"
#include "testing/support/loopback.h"
#include "testing/support/prerequisite.h"

namespace {

using json = nlohmann::json;
using namespace runner::testing;
using namespace std::chrono_literals;
using runner::daemon::AfterReply;
using runner::daemon::Origin;

// Sessions whose calls wait at a gate, counting how many wait at once.
class GatedSessions final : public runner::daemon::SessionsPort {
 public:
  void load() override {}
  void persist() override {}
  boost::asio::awaitable<void> shutdown_all() override {
    if (on_shutdown) on_shutdown();
    co_return;
  }
  std::function<void()> on_shutdown;  // run as the daemon shuts its sessions down
  boost::asio::awaitable<json> gc(bool) override {
    co_return json{{"removed", json::array()}, {"suspended", json::array()}};
  }
  std::shared_ptr<runner::daemon::EventFeed> feed() override { return feed_; }
  std::optional<std::string> resolve(const std::string&) override { return std::nullopt; }
  // Only "s-shared" is visible to a hub.
  base::Result<std::string> resolve_for(const std::string& ref, const Origin&) override {
    if (ref == "s-shared") return ref;
    return base::make_error("no session `{}`", ref);
  }
  Counts counts(const Origin&) override { return {}; }
  void publish(const std::string& session, std::uint64_t seq, const std::string& text = "hi") {
    feed_->publish(runner::daemon::FeedItem::make(
        session, R"({"type":"event","session_id":")" + session + R"(","seq":)" + std::to_string(seq) +
                     R"(,"ts":1,"event":{"kind":"text_delta","text":")" + text + R"("}})"));
  }
  boost::asio::awaitable<base::Result<json>> call(const std::string&, const json&, const std::string&,
                                                  const Origin&, AfterReply&) override {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (!open) auto permit = co_await gate.acquire();
    --inside;
    ++calls;
    if (reply_bytes) co_return json(std::string(reply_bytes, 'x'));
    co_return json::array();
  }
  std::atomic<int> inside{0}, most{0}, calls{0};
  base::async::Semaphore gate{0};
  // Calls answer at once, without the gate.
  std::atomic<bool> open{false};
  // Each call's reply is a string of this many bytes (0: an empty array).
  std::atomic<std::size_t> reply_bytes{0};

 private:
  std::shared_ptr<runner::daemon::EventFeed> feed_ = std::make_shared<runner::daemon::EventFeed>();
};

struct InProcessDaemon {
  InProcessDaemon(runner::config::Config cfg, std::shared_ptr<runner::daemon::SessionsPort> sessions,
                  std::shared_ptr<base::Clock> clock) {
    boost::asio::co_spawn(rt->io(), [this, cfg, sessions, clock, seen = seen_]() -> boost::asio::awaitable<void> {
      runner::daemon::RunOptions opts;
      opts.sessions = sessions;
      opts.machine = runner::daemon::make_absent_machine();
      opts.links = [seen](std::shared_ptr<runner::daemon::Daemon> d) {
        seen->set(d);
        return runner::hub_link::supervise(std::move(d));
      };
      opts.clock = clock;
      opts.port = 0;
      done.set_value(co_await runner::daemon::run(cfg, opts));
    }, boost::asio::detached);
  }
  ~InProcessDaemon() {
    if (rt) shutdown();
  }
  // Asks the daemon to stop, as a client does, and waits for its end.
  void shutdown() {
    rt->run([]() -> boost::asio::awaitable<bool> {
      auto c = co_await runner::client::Client::connect_from_home();
      if (c) (void)co_await c->request("daemon.shutdown", json::object());
      co_return true;
    }(), 10s);
    done.get_future().wait_for(10s);
  }
  // Whether a client finds the daemon: its links start before it announces
  // itself, so a hub may hear from it before a stop could reach it.
  bool announced() {
    try {
      return rt->run([]() -> boost::asio::awaitable<bool> {
        co_return static_cast<bool>(co_await runner::client::Client::connect_from_home());
      }(), 5s);
    } catch (const std::runtime_error&) {
      return false;  // a slow answer: asked again
    }
  }
  // Stops the runtime's context and destroys it, with whatever still waits in it.
  void end_runtime() { rt.reset(); }
  // The daemon its links were started for (empty until they are).
  std::weak_ptr<runner::daemon::Daemon> daemon() const { return seen_->get(); }
  std::string status() {
    return rt->run([]() -> boost::asio::awaitable<std::string> {
      auto c = co_await runner::client::Client::connect_from_home();
      if (!c) co_return "no daemon";
      auto st = co_await c->request("daemon.status", json::object());
      if (!st || !(*st)["hubs"].is_array() || (*st)["hubs"].empty()) co_return "no hubs";
      co_return (*st)["hubs"][0]["status"].get<std::string>();
    }(), 5s);
  }
  struct Seen {
    void set(const std::shared_ptr<runner::daemon::Daemon>& d) {
      std::lock_guard lk(m);
      w = d;
    }
    std::weak_ptr<runner::daemon::Daemon> get() {
      std::lock_guard lk(m);
      return w;
    }
    std::mutex m;
    std::weak_ptr<runner::daemon::Daemon> w;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::optional<Runtime> rt{std::in_place};
  std::promise<base::Result<void>> done;
};

class LinkInDaemon : public ::testing::Test {
 protected:
  runner::config::Config config_for(const std::string& url, const std::string& transport = "ws") {
    runner::config::Config cfg;
    cfg.port = 0;
    cfg.machine_id = "m-1";
    auto link = runner::config::HubLink::make(url);
    link.token = "tok";
    link.transport = transport;
    cfg.hubs.push_back(link);
    return cfg;
  }
  // A fake hub on a free port, listening, and the URL a link names it by.
  std::unique_ptr<FakeHub> listening_hub(std::string& url) {
    std::uint16_t port = free_port();
    url = "http://127.0.0.1:" + std::to_string(port);
    auto hub = std::make_unique<FakeHub>(home.root, port, "unused", "tok");
    if (!hub->saw("listening")) return nullptr;
    return hub;
  }
  // A daemon with gated sessions, linked over `transport` to a fake hub of its
  // own; no hub when the fake could not listen. Members go in reverse order.
  struct Linked {
    std::unique_ptr<FakeHub> hub;
    std::shared_ptr<GatedSessions> sessions;
    std::unique_ptr<InProcessDaemon> daemon;
  };
  Linked linked_over(const std::string& transport) {
    Linked l;
    std::string url;
    l.hub = listening_hub(url);
    l.sessions = std::make_shared<GatedSessions>();
    if (l.hub) l.daemon = std::make_unique<InProcessDaemon>(config_for(url, transport), l.sessions, base::Clock::system());
    return l;
  }
  corvane_testing::EnvScope env;
  TempHome home;
  void SetUp() override {
    env.set("TAVIK_HOME", home.home.c_str());
    env.unset("HTTP_PROXY");
    env.unset("http_proxy");
    env.unset("ALL_PROXY");
    env.unset("all_proxy");
  }
};

TEST_F(LinkInDaemon, RetryDelaysDoubleUpToThirtySecondsOnTheClock) {
  auto clock = std::make_shared<base::VirtualClock>();
  // Nothing listens there: every attempt fails at once.
  std::string url = "http://127.0.0.1:" + std::to_string(free_port());
  InProcessDaemon d(config_for(url), std::make_shared<GatedSessions>(), clock);
  for (int delay : {1, 2, 4, 8, 16, 30, 30}) {
    std::string want = "(retry in " + std::to_string(delay) + "s)";
    // The link sleeps beside the clean-up loop once the status is written.
    ASSERT_TRUE(eventually([&] { return d.status().find(want) != std::string::npos && clock->sleepers() >= 2; }, 10s))
        << want << " / " << d.status();
    EXPECT_EQ(d.status().rfind("error: connect: ", 0), 0u) << d.status();
    clock->advance(std::chrono::seconds(delay));
    // Off the status we just saw, onto the next attempt's.
    if (delay != 30) ASSERT_TRUE(eventually([&] { return d.status().find(want) == std::string::npos; }, 10s));
    // The same status again: the advance took the link's sleep off the clock,
    // so a second sleeper is its next attempt's.
    else ASSERT_TRUE(clock->wait_for_sleepers(2, 10s)) << d.status();
  }
}

// A hub's session.list request with the id "q{i}".
std::string list_request(int i) {
  return R"({"type":"request","id":"q)" + std::to_string(i) + R"(","method":"session.list","params":{}})";
}

// Over either transport: the requests run side by side on the link's strand,
// at most 64, and those that wait for a slot are all answered.
TEST_F(LinkInDaemon, AHubsRequestsRunAtMostSixtyFourAtOnce) {
  for (std::string transport : {"ws", "http"}) {
    SCOPED_TRACE(transport);
    auto linked = linked_over(transport);
    ASSERT_TRUE(linked.hub);
    auto& [hub, sessions, d] = linked;
    ASSERT_TRUE(hub->saw("connected ")) << hub->out();
    constexpr int kRequests = 100;
    for (int i = 0; i < kRequests; ++i)
      hub->send(list_request(i));
    // Every request reached the link: the cap holds the rest back, not their travel.
    ASSERT_TRUE(eventually([&] {
      return sessions->inside == static_cast<int>(runner::hub_link::kMaxRequestsPerLink) &&
             runner::hub_link::requests_waiting_for_a_slot() == kRequests - runner::hub_link::kMaxRequestsPerLink;
    }));
    EXPECT_EQ(sessions->most.load(), static_cast<int>(runner::hub_link::kMaxRequestsPerLink));
    // The waiting ones run as slots free up; every request is answered.
    sessions->gate.add_permits(kRequests);
    auto answered = [&] {
      std::string out = hub->out();
      int n = 0;
      for (size_t p = out.find("\"type\":\"response\""); p != std::string::npos; p = out.find("\"type\":\"response\"", p + 1))
        ++n;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return answered() == kRequests; }, 10s)) << answered();
  }
}

// The responses the hub received: each request id with its error ("" when it
// succeeded), in arrival order.
std::vector<std::pair<std::string, std::string>> responses_in(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> got;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("recv ", 0) != 0) continue;
    auto m = json::parse(l.substr(5), nullptr, false);
    if (!m.is_object() || m.value("type", "") != "response") continue;
    got.emplace_back(m.value("id", ""), m.contains("error") && m["error"].is_string() ? m["error"].get<std::string>() : "");
  }
  return got;
}

// Over either transport: a hub sending requests faster than they run gets those
// past the running and the waiting ones answered at once that the machine is
// busy (the link holds no more of them), and the held ones all run once slots
// free up.
TEST_F(LinkInDaemon, RequestsPastTheWaitingBoundAreAnsweredBusyAtOnce) {
  constexpr int kRunning = static_cast<int>(runner::hub_link::kMaxRequestsPerLink);
  constexpr int kHeld = kRunning + static_cast<int>(runner::hub_link::kMaxRequestsWaitingPerLink);
  constexpr int kPast = 40;
  for (std::string transport : {"ws", "http"}) {
    SCOPED_TRACE(transport);
    auto linked = linked_over(transport);
    ASSERT_TRUE(linked.hub);
    auto& [hub, sessions, d] = linked;
    ASSERT_TRUE(hub->saw("connected ")) << hub->out();
    for (int i = 0; i < kHeld + kPast; ++i)
      hub->send(list_request(i));
    // With every running request still at the gate, the last ones are answered.
    ASSERT_TRUE(eventually([&] { return responses_in(hub->out()).size() == static_cast<std::size_t>(kPast); }))
        << responses_in(hub->out()).size();
    std::set<std::string> busy;
    for (const auto& [id, error] : responses_in(hub->out())) {
      EXPECT_NE(error.find("busy"), std::string::npos) << id << ": " << error;
      busy.insert(id);
    }
    for (int i = kHeld; i < kHeld + kPast; ++i) EXPECT_EQ(busy.count("q" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(sessions->inside.load(), kRunning);
    EXPECT_EQ(runner::hub_link::requests_waiting_for_a_slot(), runner::hub_link::kMaxRequestsWaitingPerLink);
    // The held ones run and are answered, each once, none of them busy.
    sessions->gate.add_permits(kHeld);
    ASSERT_TRUE(eventually([&] { return responses_in(hub->out()).size() == static_cast<std::size_t>(kHeld + kPast); }))
        << responses_in(hub->out()).size();
    std::set<std::string> ids;
    for (const auto& [id, error] : responses_in(hub->out())) {
      EXPECT_TRUE(ids.insert(id).second) << id << " answered twice";
      if (!busy.count(id)) {
        EXPECT_EQ(error, "") << id;
      }
    }
    EXPECT_EQ(sessions->calls.load(), kHeld);
    EXPECT_EQ(runner::hub_link::requests_waiting_for_a_slot(), 0u);
    // A request answered busy ran not at all: brought again, it runs.
    sessions->open = true;
    std::string again = "q" + std::to_string(kHeld);
    hub->send(list_request(kHeld));
    ASSERT_TRUE(eventually([&] { return responses_in(hub->out()).size() == static_cast<std::size_t>(kHeld + kPast + 1); }))
        << responses_in(hub->out()).size();
    EXPECT_EQ(responses_in(hub->out()).back(), std::make_pair(again, std::string())) << hub->out().substr(0, 2000);
    EXPECT_EQ(sessions->calls.load(), kHeld + 1);
  }
}

// A hub that does not read its replies cannot make the link hold more of them
// than its bound: once it holds half, the link takes none of the hub's requests
// until the hub reads, and the replies of requests already running that find no
// room are answered with an error saying the link is behind.
TEST_F(LinkInDaemon, RepliesAHubDoesNotReadStayWithinTheirBound) {
  // Under the fake hub's 16 MiB frames, 384 MiB in all: more than the bound.
  constexpr std::size_t kReply = 8u << 20;
  constexpr int kRequests = 48;
  static_assert(kRequests * kReply > runner::hub_link::kMaxHeldReplies);
  auto request = [](auto& hub, int i) {
    hub->send(list_request(i));
  };
  for (std::string transport : {"ws", "http"}) {
    SCOPED_TRACE("a hub that stops reading: its next requests wait, over " + transport);
    auto linked = linked_over(transport);
    ASSERT_TRUE(linked.hub);
    auto& [hub, sessions, d] = linked;
    ASSERT_TRUE(eventually([&] { return d->status() == "connected"; }, 10s)) << d->status() << hub->out();
    sessions->reply_bytes = kReply;
    sessions->open = true;
    hub->send("!stall");
    for (int i = 0; i < kRequests; ++i) request(hub, i);
    ASSERT_TRUE(hub->saw("\nstalled", 20s));
    ASSERT_TRUE(eventually([&] { return runner::hub_link::links_held_back() == 1; }, 20s))
        << runner::hub_link::reply_bytes_held() << " bytes held after " << sessions->calls << " calls";
    // A WebSocket link reads its requests one by one; a poll brings them all at once.
    if (transport == "ws") EXPECT_LT(sessions->calls.load(), kRequests);
    EXPECT_GE(runner::hub_link::reply_bytes_held(), runner::hub_link::kMaxHeldReplies / 2);
    EXPECT_LE(runner::hub_link::reply_bytes_held(), runner::hub_link::kMaxHeldReplies);
    // With the link gone nothing it held is left.
    d.reset();
    EXPECT_TRUE(eventually([&] {
      return runner::hub_link::reply_bytes_held() == 0 && runner::hub_link::links_held_back() == 0;
    }, 20s)) << runner::hub_link::reply_bytes_held();
  }
  {
    SCOPED_TRACE("replies of requests that ran at once: those past the bound say the link is behind");
    auto linked = linked_over("ws");
    ASSERT_TRUE(linked.hub);
    auto& [hub, sessions, d] = linked;
    ASSERT_TRUE(eventually([&] { return d->status() == "connected"; }, 10s)) << d->status() << hub->out();
    sessions->reply_bytes = kReply;
    for (int i = 0; i < kRequests; ++i) request(hub, i);
    ASSERT_TRUE(eventually([&] { return sessions->inside == kRequests; }, 10s)) << sessions->inside;
    sessions->gate.add_permits(kRequests);
    int full = 0, behind = 0;
    auto count = [&] {
      std::string out = hub->out();
      full = behind = 0;
      for (std::size_t p = out.find("\"type\":\"response\""); p != std::string::npos;
           p = out.find("\"type\":\"response\"", p + 1)) {
        std::size_t end = out.find('\n', p);
        std::string_view line(out.data() + p, (end == std::string::npos ? out.size() : end) - p);
        if (line.find("the link is behind") != std::string_view::npos)
          ++behind;
        else if (line.size() > kReply)
          ++full;
      }
      return full + behind == kRequests;
    };
    ASSERT_TRUE(eventually(count, 30s)) << full << " full, " << behind << " behind";
    EXPECT_GE(behind, 1);
    EXPECT_GE(full, static_cast<int>(runner::hub_link::kMaxHeldReplies / 2 / kReply));
    EXPECT_TRUE(eventually([] { return runner::hub_link::reply_bytes_held() == 0; }, 10s));
  }
}

// Over either transport the hub gets the events of the sessions it may see, and
// only those.
TEST_F(LinkInDaemon, EventsOfVisibleSessionsAreForwarded) {
  for (std::string transport : {"ws", "http"}) {
    SCOPED_TRACE(transport);
    auto linked = linked_over(transport);
    ASSERT_TRUE(linked.hub);
    auto& [hub, sessions, d] = linked;
    ASSERT_TRUE(eventually([&] { return d->status() == "connected"; }, 10s)) << d->status() << hub->out();
    // The subscription follows the hello: publish a probe until one gets through,
    // so the items below are published to a live subscription.
    ASSERT_TRUE(eventually([&] {
      sessions->publish("s-shared", 1000);
      return hub->saw(R"("session_id":"s-shared","seq":1000)", 100ms);
    }, 20s)) << hub->out();
    sessions->publish("s-private", 1);
    sessions->publish("s-shared", 2);
    sessions->publish("s-private", 3);
    sessions->publish("s-shared", 4);
    ASSERT_TRUE(hub->saw(R"("session_id":"s-shared","seq":4)")) << hub->out();
    EXPECT_NE(hub->out().find(R"("session_id":"s-shared","seq":2)"), std::string::npos);
    EXPECT_EQ(hub->out().find("s-private"), std::string::npos) << hub->out();
  }
}

// A burst of events goes out many frames to a write; the hub's pings (answered
// by the socket's reader) and the replies to its requests fall between them.
// Every event arrives once and in order, every request is answered, and the
// connection never breaks.
TEST_F(LinkInDaemon, ABurstOfEventsArrivesWholeInOrderAmidPingsAndReplies) {
  std::uint16_t port = free_port();
  FakeHub hub(home.root, port, "unused", "tok");
  ASSERT_TRUE(hub.saw("listening"));
  auto sessions = std::make_shared<GatedSessions>();
  sessions->gate.add_permits(1000);
  InProcessDaemon d(config_for("http://127.0.0.1:" + std::to_string(port)), sessions, base::Clock::system());
  ASSERT_TRUE(eventually([&] { return d.status() == "connected"; }, 10s)) << d.status() << hub.out();
  ASSERT_TRUE(eventually([&] {
    sessions->publish("s-shared", 0);
    return hub.saw(R"("session_id":"s-shared","seq":0,)", 100ms);
  }, 20s)) << hub.out();
  constexpr int kEvents = 10000, kRequests = 40;
  std::thread publisher([&] {
    for (int i = 1; i <= kEvents; ++i) sessions->publish(i % 2 ? "s-shared" : "s-private", i);
  });
  for (int i = 0; i < kRequests; ++i) {
    hub.send("!ping");
    hub.send(R"({"type":"request","id":"b)" + std::to_string(i) + R"(","method":"session.list","params":{}})");
  }
  publisher.join();
  auto count = [](const std::string& out, const std::string& what) {
    int n = 0;
    for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    std::string out = hub.out();
    return out.find(R"("seq":)" + std::to_string(kEvents - 1) + ",") != std::string::npos &&
           count(out, R"("type":"response")") == kRequests;
  }, 20s)) << count(hub.out(), R"("type":"response")");
  std::string out = hub.out();
  std::vector<long> seqs;
  const std::string key = R"("session_id":"s-shared","seq":)";
  for (size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1))
    seqs.push_back(std::stol(out.substr(p + key.size(), 12)));
  seqs.erase(std::remove(seqs.begin(), seqs.end(), 0L), seqs.end());  // the probes
  ASSERT_EQ(seqs.size(), static_cast<size_t>(kEvents / 2));
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<long>(2 * i + 1)) << "at " << i;
  EXPECT_EQ(out.find("s-private"), std::string::npos);
  EXPECT_EQ(count(out, "connected "), 1) << "the link broke and came back";
  EXPECT_EQ(out.find("gone "), std::string::npos);
}

// A hub that pings and never reads makes the link keep one pong waiting, not
// one per ping: the daemon's memory stays flat, and once the hub reads again the
// pong of its last ping arrives and its requests are answered.
TEST_F(LinkInDaemon, AHubThatPingsWithoutReadingHoldsOnePong) {
  constexpr int kPings = 200000;
  auto linked = linked_over("ws");
  ASSERT_TRUE(linked.hub);
  auto& [hub, sessions, d] = linked;
  ASSERT_TRUE(eventually([&] { return d->status() == "connected"; }, 10s)) << d->status() << hub->out();
  sessions->open = true;
  hub->send("!stall");
  hub->send(R"({"type":"request","id":"before","method":"session.list","params":{}})");
  ASSERT_TRUE(hub->saw("\nstalled", 20s)) << hub->out();
  auto in_use = [] {
    auto m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
  };
  long long before = in_use();
  hub->send("!pings " + std::to_string(kPings));
  // Read after every ping: once it has run, the link has taken them all.
  hub->send(R"({"type":"request","id":"after","method":"session.list","params":{}})");
  ASSERT_TRUE(hub->saw("pinged " + std::to_string(kPings) + "\n", 60s)) << hub->out().substr(0, 2000);
  ASSERT_TRUE(eventually([&] { return sessions->calls == 2; }, 20s)) << sessions->calls;
  // A pong per ping would be some 27 MB here.
  EXPECT_LT(in_use() - before, 4ll << 20);
  hub->send("!resume");
  ASSERT_TRUE(hub->saw("pong-last ", 20s)) << hub->out().substr(0, 2000);
  ASSERT_TRUE(hub->saw(R"("id":"after")", 20s)) << hub->out().substr(0, 2000);
  std::string out = hub->out();
  auto at = out.find("pong-last ");
  EXPECT_LT(std::stol(out.substr(at + 10, 12)), kPings) << "a pong for every ping";
  EXPECT_EQ(out.find("gone "), std::string::npos) << "the link broke";
}

// Bytes the process's heap holds now.
long long heap_in_use() {
  auto m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

// A hub that takes events slowly makes the daemon hold at most a bound of them,
// however many the sessions publish meanwhile, and publishing never waits for
// it. Over HTTP the link takes them from the feed and keeps the newest within
// its own bound: once the hub takes events again they arrive in order, with a
// gap in their numbers where the let-go ones were. Over WebSocket they wait in
// the feed, within its bound of bytes, besides the batch the link took from it
// last (at most as much again): the link is told it lost events and goes on with
// the next ones.
TEST_F(LinkInDaemon, EventsAHubTakesSlowlyStayWithinTheirBound) {
  constexpr std::size_t kText = 16u << 10;
  constexpr std::size_t kFeedBound = runner::daemon::EventFeed::kDefaultMaxBytes;
  constexpr int kHttpEvents = 8000, kWsEvents = 15000;  // under the feed's ring
  static_assert(kHttpEvents * kText > 3 * runner::hub_link::kMaxHeldEventBytes);
  static_assert(kWsEvents * kText > 2 * kFeedBound + (32u << 20));
  for (std::string transport : {"http", "ws"}) {
    SCOPED_TRACE(transport);
    const bool http = transport == "http";
    const std::size_t bound = http ? runner::hub_link::kMaxHeldEventBytes : 2 * kFeedBound;
    const int kEvents = http ? kHttpEvents : kWsEvents;
    auto linked = linked_over(transport);
    ASSERT_TRUE(linked.hub);
    auto& [hub, sessions, d] = linked;
    ASSERT_TRUE(hub->saw(http ? "connected http" : "connected ")) << hub->out();
    ASSERT_TRUE(eventually([&] { return d->status() == "connected"; }, 10s)) << d->status() << hub->out();
    hub->send("!stall");
    sessions->publish("s-shared", 1);
    ASSERT_TRUE(hub->saw("\nstalled")) << hub->out();
    const long long before = heap_in_use();
    const std::string text(kText, 'e');
    for (int i = 2; i <= kEvents + 1; ++i) sessions->publish("s-shared", static_cast<std::uint64_t>(i), text);
    // Publishing returned at once; the oldest are let go as more come.
    EXPECT_TRUE(eventually([&] { return heap_in_use() - before < static_cast<long long>(bound + (8u << 20)); }))
        << (heap_in_use() - before) / (1 << 20) << " MiB held";
    hub->send("!resume");
    std::uint64_t last = kEvents + 1;
    if (http) {
      ASSERT_TRUE(hub->saw(R"("seq":)" + std::to_string(last) + ",", 30s)) << hub->out().substr(0, 2000);
    } else {
      // The link learns of its loss when it reads the feed again and follows
      // the events after that: one is published at each look until one arrives.
      ASSERT_TRUE(eventually([&] {
        sessions->publish("s-shared", ++last, "after");
        return hub->out().find(R"("after")") != std::string::npos;
      }, 30s)) << hub->out().substr(0, 2000);
    }
    std::vector<std::uint64_t> seqs;
    std::istringstream in(hub->out());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("recv ", 0) != 0) continue;
      auto m = json::parse(l.substr(5), nullptr, false);
      if (m.is_object() && m.value("type", "") == "event") seqs.push_back(m.value("seq", std::uint64_t{0}));
    }
    ASSERT_GE(seqs.size(), 2u);
    EXPECT_EQ(seqs.front(), 1u);
    if (http) {
      EXPECT_EQ(seqs.back(), last);
    } else {
      EXPECT_GT(seqs.back(), static_cast<std::uint64_t>(kEvents + 1));
    }
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "an event twice";
    EXPECT_LT(seqs.size(), static_cast<std::size_t>(kEvents)) << "nothing was let go";
    if (http) {
      // After the first, the newest ones without a hole among them, and no more of them than the bound holds.
      const std::size_t after = seqs.size() - 1;
      EXPECT_GT(seqs[1], 2u) << "nothing was let go";
      EXPECT_EQ(seqs[1] + after - 1, seqs.back()) << "a hole among the newest";
      EXPECT_LE(after * kText, runner::hub_link::kMaxHeldEventBytes);
    }
  }
}

// LeakSanitizer's verdict on the process's memory now (where it runs): true when
// something is left that nothing reaches.
bool leaks_now() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

// The TCP sockets of this process connected (or connecting) to `port` on
// loopback, by inode: their state (1 established, 2 SYN sent) and unsent bytes.
struct TcpSocket {
  int state = 0;
  std::uint64_t unsent = 0;
};
std::map<std::string, TcpSocket> sockets_to(std::uint16_t port) {
  // The namespace's table lists every process's; ours are the inodes of our descriptors.
  std::set<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  // Read while sockets come and go, the table may list one twice: keyed by inode, it counts once.
  std::map<std::string, TcpSocket> out;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, queues, timer, retrans, uid, timeout, inode;
    ls >> sl >> local >> remote >> st >> queues >> timer >> retrans >> uid >> timeout >> inode;
    auto colon = remote.find(':');
    if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port || !ours.count(inode))
      continue;
    out[inode] = {static_cast<int>(std::stoul(st, nullptr, 16)),
                  std::stoull(queues.substr(0, queues.find(':')), nullptr, 16)};
  }
  return out;
}

// A hub on loopback that never answers: with no room left in its accept queue a
// connection waits for its SYN's answer; accepted, its upgrade request waits for
// an answer that never comes.
struct SilentHub {
  explicit SilentHub(int backlog) : l(corvane_testing::listen_loopback(backlog)) {}
  ~SilentHub() {
    for (int fd : held) ::close(fd);
    if (l.fd >= 0) ::close(l.fd);
  }
  // Takes the one place of a backlog of 0 with a connection nobody accepts.
  bool fill_backlog() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Accepts one connection and reads its request up to the blank line.
  bool read_one_request(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    auto left = [&] {
      return static_cast<int>(std::max<long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    pollfd p{l.fd, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) return false;
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    held.push_back(fd);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, left()) != 1) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(l.port); }
  // Whether `inode` is one of the sockets this hub holds (a backlog's filler).
  bool holds(const std::string& inode) const {
    for (int fd : held) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && std::to_string(st.st_ino) == inode) return true;
    }
    return false;
  }
  corvane_testing::LoopbackListener l;
  std::vector<int> held;
};

// Ends a daemon whose link waits at `wait` over `transport`: asked to stop first
// (which ends the link before `run` returns), then its context ended, as the
// daemon ends; or its context ended at once, as a process may. What the daemon
// held goes with the context: it is freed and nothing is left in a cycle.
// `front`, given the fake hub's port, puts a TLS terminator before it and says
// the URL to link to.
class LinkTeardown : public LinkInDaemon {
 protected:
  void end_while_waiting(const std::string& wait, const std::string& transport, bool asked,
                         const std::function<std::string(std::uint16_t)>& front = nullptr) {
    // A home of its own: a daemon whose context ends under it never says it has left its home.
    TempHome case_home;
    env.set("TAVIK_HOME", case_home.home.c_str());
    // The virtual clock: no bound of the link's ends a wait while the test looks.
    auto clock = std::make_shared<base::VirtualClock>();
    auto sessions = std::make_shared<GatedSessions>();
    std::unique_ptr<FakeHub> hub;
    std::optional<SilentHub> silent;
    std::string url;
    if (wait == "connecting") {
      silent.emplace(0);
      ASSERT_TRUE(silent->fill_backlog());
      url = silent->url();
    } else if (wait == "handshaking") {
      silent.emplace(4);
      url = silent->url();
    } else if (wait == "backing off") {
      url = "http://127.0.0.1:" + std::to_string(free_port());
    } else {
      hub = listening_hub(url);
      ASSERT_TRUE(hub);
      if (front) url = front(static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1))));
    }
    std::uint16_t port = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
    // The link's sockets to the hub that are open or opening.
    auto open_to_hub = [&] {
      long n = 0;
      for (const auto& [inode, t] : sockets_to(port))
        if ((t.state == 1 || t.state == 2) && !(silent && silent->holds(inode))) ++n;
      return n;
    };
    std::atomic<long> at_sessions_end{-1};
    sessions->on_shutdown = [&] { at_sessions_end = open_to_hub(); };
    auto d = std::make_unique<InProcessDaemon>(config_for(url, transport), sessions, clock);
    if (asked) ASSERT_TRUE(eventually([&] { return d->announced(); }, 20s)) << "the daemon never announced itself";
    if (wait == "connecting") {
      ASSERT_TRUE(eventually([&] {
        auto socks = sockets_to(port);
        return std::any_of(socks.begin(), socks.end(), [](const auto& s) { return s.second.state == 2; });
      }, 10s)) << d->status();
    } else if (wait == "handshaking") {
      ASSERT_TRUE(silent->read_one_request(10s)) << d->status();
    } else if (wait == "backing off") {
      ASSERT_TRUE(eventually([&] {
        return d->status().find("(retry in 1s)") != std::string::npos && clock->sleepers() >= 2;
      }, 10s)) << d->status();
    } else {
      ASSERT_TRUE(eventually([&] { return d->status() == "connected"; }, 10s)) << d->status() << hub->out();
      ASSERT_TRUE(hub->saw("connected ")) << hub->out();
    }
    if (wait == "writing into a full socket") {
      // The hub reads one frame more and then nothing: the events below fill
      // the socket both ways and the link's writer waits for room.
      hub->send("!stall");
      std::string big(512u << 10, 'x');
      for (int i = 0; i < 64; ++i) {
        sessions->feed()->publish(runner::daemon::FeedItem::make(
            "s-shared", R"({"type":"event","session_id":"s-shared","seq":)" + std::to_string(i) +
                            R"(,"ts":1,"event":{"kind":"text_delta","text":")" + big + R"("}})"));
      }
      ASSERT_TRUE(hub->saw("\nstalled", 20s)) << hub->out().size();
      ASSERT_TRUE(eventually([&] {
        auto socks = sockets_to(port);
        return std::any_of(socks.begin(), socks.end(),
                           [](const auto& s) { return s.second.state == 1 && s.second.unsent >= (64u << 10); });
      }, 10s));
    }
    auto daemon = d->daemon();
    ASSERT_FALSE(daemon.expired());
    if (asked) {
      d->shutdown();
      // The link ended before the sessions were shut down: its socket was closed by then.
      EXPECT_EQ(at_sessions_end.load(), 0) << "the sessions shut down while the link was still up";
    }
    d->end_runtime();
    EXPECT_TRUE(daemon.expired()) << "the daemon outlived its context";
    EXPECT_FALSE(leaks_now());
    d.reset();
  }
};

TEST_F(LinkTeardown, ALinkEndsWithItsContextWhereverItWaits) {
  struct Case {
    const char* wait;
    std::string transport = "ws";
  };
  const std::vector<Case> cases = {{"connecting"}, {"handshaking"},         {"reading"},
                                   {"writing into a full socket"}, {"backing off"}, {"polling", "http"}};
  for (const auto& c : cases) {
    for (bool asked : {true, false}) {
      SCOPED_TRACE(std::string(c.wait) + (asked ? ", asked to stop" : ", context ended at once"));
      end_while_waiting(c.wait, c.transport, asked);
    }
  }
}

// The same over wss://, where the writes that back up are TLS records.
TEST_F(LinkTeardown, AWssLinkEndsWithItsContextWhileItsWritesBackUp) {
  if (!fs::exists("/usr/bin/stunnel4")) CORVANE_PREREQUISITE_MISSING("stunnel4 is not installed (scripts/setup.sh)");
  fs::path dir = home.root / "tls";
  fs::create_directories(dir);
  make_certs(dir);
  env.set("SSL_CERT_FILE", (dir / "ca.pem").c_str());
  std::vector<std::unique_ptr<Child>> tunnels;
  auto front = [&](std::uint16_t hub_port) {
    std::uint16_t tls_port = free_port();
    fs::path conf = dir / ("stunnel" + std::to_string(tls_port) + ".conf");
    std::ofstream(conf) << "foreground = yes\npid =\n[hub]\naccept = 127.0.0.1:" << tls_port
                        << "\nconnect = 127.0.0.1:" << hub_port << "\ncert = " << (dir / "srv.pem").string()
                        << "\nkey = " << (dir / "srv.key").string() << "\n";
    tunnels.push_back(std::make_unique<Child>(std::vector<std::string>{"stunnel4", conf.string()},
                                              dir / ("stunnel" + std::to_string(tls_port) + ".out")));
    EXPECT_TRUE(eventually([&] { return accepts(tls_port); }, 10s));
    return "https://localhost:" + std::to_string(tls_port);
  };
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked to stop" : "context ended at once");
    end_while_waiting("writing into a full socket", "ws", asked, front);
  }
}

}  // namespace
