// `run` in-process on a virtual clock, with a session registry that records what
// the daemon asks of it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "runner/daemon/tests/standins.h"
#include "runner/client/client.h"
#include "runner/daemon/daemon.h"
#include "runner/daemon/tests/support.h"

namespace {

using json = nlohmann::json;
using namespace runner::testing;
using namespace std::chrono_literals;
using runner::daemon::AfterReply;
using runner::daemon::Origin;

class RecordingSessions final : public runner::daemon::SessionsPort {
 public:
  void load() override { note("load"); }
  void persist() override { note("persist"); }
  boost::asio::awaitable<void> shutdown_all() override {
    note("shutdown_all");
    co_return;
  }
  boost::asio::awaitable<json> gc(bool idle) override {
    ++gc_calls;
    co_return json{{"removed", json::array()}, {"suspended", json::array()}};
  }
  std::shared_ptr<runner::daemon::EventFeed> feed() override { return feed_; }
  std::optional<std::string> resolve(const std::string&) override { return std::nullopt; }
  base::Result<std::string> resolve_for(const std::string& ref, const Origin&) override {
    return base::make_error("no session `{}`", ref);
  }
  Counts counts(const Origin&) override { return {3, busy.load(), 2}; }
  boost::asio::awaitable<base::Result<json>> call(const std::string&, const json&, const std::string&,
                                                  const Origin&, AfterReply&) override {
    co_return json::array();
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::atomic<int> gc_calls{0};
  std::atomic<std::uint64_t> busy{1};

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
  std::shared_ptr<runner::daemon::EventFeed> feed_ = std::make_shared<runner::daemon::EventFeed>();
};

// A daemon's options here: `sessions` as its registry, no machine, `clock` as its clock.
runner::daemon::RunOptions options_for(const std::shared_ptr<RecordingSessions>& sessions,
                                      const std::shared_ptr<base::VirtualClock>& clock) {
  runner::daemon::RunOptions opts;
  opts.sessions = sessions;
  opts.machine = runner::daemon::make_absent_machine();
  opts.clock = clock;
  return opts;
}

// Asks the daemon of the current home to shut down and waits for `run` to end well.
void shut_down(Runtime& rt, std::promise<base::Result<void>>& done) {
  auto client = rt.run(runner::client::Client::connect_from_home());
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(rt.run(client->request("daemon.shutdown", json::object())).ok());
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get().ok());
}

TEST(Run, TicksGuardsTheHomeAndShutsDownInOrder) {
  corvane_testing::EnvScope env_scope;
  TempHome home;
  env_scope.set("TAVIK_HOME", home.home.c_str());
  auto clock = std::make_shared<base::VirtualClock>();
  auto sessions = std::make_shared<RecordingSessions>();
  Runtime rt;
  std::promise<base::Result<void>> done;
  runner::config::Config cfg;
  cfg.port = 0;
  boost::asio::co_spawn(rt.io(), [&]() -> boost::asio::awaitable<void> {
    done.set_value(co_await runner::daemon::run(cfg, options_for(sessions, clock)));
  }, boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.home / "daemon.json"); }));

  // The first clean-up pass runs at once; the next after 30 s of (virtual) time.
  ASSERT_TRUE(eventually([&] { return sessions->gc_calls == 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
  // Whatever 29 s wakes has run once every sleeper is back at its wait.
  size_t sleeping = clock->sleepers();
  clock->advance(29s);
  ASSERT_TRUE(clock->wait_for_sleepers(sleeping, 5s));
  EXPECT_EQ(sessions->gc_calls, 1);
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return sessions->gc_calls == 2; }));

  // A second daemon for the same home in this process is refused at once.
  runner::daemon::RunOptions bare;
  bare.sessions = runner::daemon::make_empty_sessions();
  bare.machine = runner::daemon::make_absent_machine();
  auto t0 = std::chrono::steady_clock::now();
  auto second = rt.run(runner::daemon::run(cfg, bare));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "a tavik daemon is already running in this process for " + home.home.string());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // well below the 5 s lock wait
  // The same home written with a trailing separator is the same home.
  env_scope.set("TAVIK_HOME", (home.home.string() + "//").c_str());
  EXPECT_FALSE(rt.run(runner::daemon::run(cfg, bare)).ok());
  env_scope.set("TAVIK_HOME", home.home.c_str());

  // A caller on another thread of this process asks the daemon directly; one
  // for another home finds none.
  auto ask_in_process = [&](const std::filesystem::path& h) -> std::optional<base::Result<json>> {
    auto [tx, rx] = base::async::oneshot<base::Result<json>>();
    if (!runner::daemon::call_in_process(h, "daemon.status", std::move(tx))) return std::nullopt;
    auto r = rt.run(rx.wait());
    if (!r) return base::Result<json>(base::Error("dropped unanswered"));
    return std::move(*r);
  };
  {
    auto direct = ask_in_process(home.home.string() + "/");
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(direct->ok()) << direct->error();
    EXPECT_EQ((**direct)["sessions"], 3);
    EXPECT_EQ((**direct)["busy"], 1);
    EXPECT_FALSE(ask_in_process(home.home / "other").has_value());
  }

  auto c = rt.run(runner::client::Client::connect_from_home());
  ASSERT_TRUE(c.ok()) << c.error();
  auto status = rt.run(c->request("daemon.status", json::object()));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["sessions"], 3);
  EXPECT_EQ((*status)["busy"], 1);
  EXPECT_EQ((*status)["live"], 2);
  EXPECT_EQ(rt.run(c->request("gc.run", json{{"idle", true}}))->dump(), R"({"removed":[],"suspended":[]})");
  auto bye = rt.run(c->request("daemon.shutdown", json::object()));
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(*bye, json({{"ok", true}}));
  // A second one changes nothing: answered the same while the connection lasts,
  // and the sessions still see one shut-down (the log below).
  auto again = rt.run(c->request("daemon.shutdown", json::object()));
  if (again.ok()) {
    EXPECT_EQ(*again, json({{"ok", true}}));
  }

  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(corvane_testing::get_within(fut).ok());
  EXPECT_EQ(sessions->log(), (std::vector<std::string>{"load", "shutdown_all", "persist"}));
  EXPECT_FALSE(std::filesystem::exists(home.home / "daemon.json"));
  EXPECT_FALSE(ask_in_process(home.home).has_value());  // the daemon has stopped
  env_scope.unset("TAVIK_HOME");
}

// Start-up memory is given back a second after the start, but not while a
// session is busy (it holds the runtime thread a live event needs): then once
// none is, or after five minutes all the same.
TEST(Run, GivesBackStartUpMemoryOnceNoSessionIsBusy) {
  corvane_testing::EnvScope env_scope;
  struct Case {
    const char* what;
    std::uint64_t busy;
    std::chrono::seconds busy_for;  // (virtual) time before the sessions go idle, if they do
    std::chrono::seconds released_after;
  } cases[] = {
      {"nothing busy", 0, 0s, 1s},
      {"busy for ten seconds", 1, 10s, 11s},
      {"busy for good", 2, 3600s, 301s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    env_scope.set("TAVIK_HOME", home.home.c_str());
    auto clock = std::make_shared<base::VirtualClock>();
    auto sessions = std::make_shared<RecordingSessions>();
    sessions->busy = c.busy;
    std::atomic<int> released{0};
    Runtime rt;
    std::promise<base::Result<void>> done;
    runner::config::Config cfg;
    cfg.port = 0;
    auto opts = options_for(sessions, clock);
    opts.release_memory = [&] { ++released; };
    boost::asio::co_spawn(rt.io(), [&]() -> boost::asio::awaitable<void> {
      done.set_value(co_await runner::daemon::run(cfg, opts));
    }, boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.home / "daemon.json"); }));
    // The clean-up loop and the release each wait on the clock.
    ASSERT_TRUE(clock->wait_for_sleepers(2, 5s));
    std::chrono::seconds t{0};
    auto step = [&] {
      if (t >= c.busy_for) sessions->busy = 0;
      clock->advance(1s);
      t += 1s;
    };
    while (t + 1s < c.released_after) {
      step();
      ASSERT_TRUE(clock->wait_for_sleepers(2, 5s)) << "at " << t.count() << " s";
      ASSERT_EQ(released, 0) << "at " << t.count() << " s";
    }
    step();
    EXPECT_TRUE(eventually([&] { return released == 1; })) << "at " << t.count() << " s";
    clock->advance(60s);
    EXPECT_TRUE(clock->wait_for_sleepers(1, 5s));
    EXPECT_EQ(released, 1);  // once only
    shut_down(rt, done);
    env_scope.unset("TAVIK_HOME");
  }
}

// Start-up that fails after the sessions were loaded stops them again, and
// leaves the home as it found it: no discovery file, the lock free, no task left.
TEST(Run, FailedStartUpStopsWhatItStarted) {
  corvane_testing::EnvScope env_scope;
  boost::asio::io_context probe_io;
  boost::asio::ip::tcp::acceptor taken(probe_io, {boost::asio::ip::address_v4::loopback(), 0});
  std::uint16_t taken_port = taken.local_endpoint().port();
  struct Case {
    const char* what;
    bool port_taken;          // --port names a port in use
    bool discovery_unwritable;  // `daemon.json` is a non-empty directory
    std::string error;
  } cases[] = {
      {"bind fails", true, false, "bind 127.0.0.1:" + std::to_string(taken_port)},
      {"daemon.json cannot be written", false, true, "write "},
  };
  for (const auto& c : cases) {
    TempHome home;
    env_scope.set("TAVIK_HOME", home.home.c_str());
    std::string want = c.error;
    if (c.discovery_unwritable) {
      std::filesystem::create_directories(home.home / "daemon.json" / "in-the-way");
      want += (home.home / "daemon.json").string();
    }
    auto clock = std::make_shared<base::VirtualClock>();
    auto sessions = std::make_shared<RecordingSessions>();
    Runtime rt;
    runner::config::Config cfg;
    cfg.port = 0;
    auto opts = options_for(sessions, clock);
    if (c.port_taken) opts.port = taken_port;
    auto r = rt.run(runner::daemon::run(cfg, opts));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), want) << c.what << ": " << r.error();
    EXPECT_EQ(sessions->log(), (std::vector<std::string>{"load", "shutdown_all", "persist"})) << c.what;
    EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; })) << c.what << ": a background task still waits";
    EXPECT_EQ(std::filesystem::exists(home.home / "daemon.json"), c.discovery_unwritable) << c.what;
    int fd = ::open((home.home / "daemon.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.what;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << c.what << ": the lock is still held";
    ::close(fd);
    // And the home can be served again at once by this process.
    sessions = std::make_shared<RecordingSessions>();
    opts.sessions = sessions;
    opts.machine = runner::daemon::make_absent_machine();
    opts.port.reset();
    if (c.discovery_unwritable) std::filesystem::remove_all(home.home / "daemon.json");
    std::promise<base::Result<void>> done;
    boost::asio::co_spawn(rt.io(), [&]() -> boost::asio::awaitable<void> {
      done.set_value(co_await runner::daemon::run(cfg, opts));
    }, boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.home / "daemon.json"); })) << c.what;
    SCOPED_TRACE(c.what);
    shut_down(rt, done);
    env_scope.unset("TAVIK_HOME");
  }
}

}  // namespace
