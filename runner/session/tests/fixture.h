#pragma once
// A manager on a virtual clock with the fake agent, its events collected.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "testing/support/support.h"
#include "runner/agents/registry.h"
#include "runner/config/home.h"
#include "runner/session/manager.h"
#include "runner/session/tests/fake_driver.h"

namespace runner::session::testing {

using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_dir.emplace("tavik-session");
    home = home_dir->path();
    work.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  template <class F>
  auto run(F f) {
    return corvane_testing::get_within(boost::asio::co_spawn(io, f(), boost::asio::use_future));
  }
  void TearDown() override {
    if (mgr) {
      run([this]() -> boost::asio::awaitable<void> { co_await mgr->shutdown_all(); });
      run([this]() -> boost::asio::awaitable<void> { co_await mgr->join_runners(); });
    }
    mgr.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    home_dir.reset();
  }

  // Changes the options of the managers `make` makes next.
  std::function<void(ManagerOptions&)> adjust;

  Config base_cfg() {
    Config c;
    c.machine_id = "m1";
    return c;
  }
  void make(Config c = Config{}) {
    if (c.machine_id.empty()) c = base_cfg();
    ManagerOptions o;
    o.home = home;
    o.clock = clock;
    o.start = agents_.starter();
    o.brand_name = "Tavik";
    o.catalog.registry = [](const config::Config& c) { return agents::registry(c); };
    o.catalog.features = [](const agents::AgentDef& d) { return agents::features(d); };
    o.catalog.has_var = [this](const std::string& v) { return vars.count(v) > 0; };
    if (adjust) adjust(o);
    mgr = Manager::make(std::move(c), std::move(o), io.get_executor());
    mgr->add_sink([this](const EventEnvelope& e) {
      std::lock_guard lk(ev_m);
      events.push_back(e);
    });
  }


  std::string create(config::CreateParams p = {}) {
    if (p.agent.empty()) p.agent = "claude";
    if (!p.cwd) p.cwd = home.string();
    auto r = mgr->create(std::move(p));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    return r.ok() ? r->id : "";
  }
  std::string prompt(const std::string& id, const std::string& text, const char* mode = nullptr,
                     const char* turn = nullptr) {
    auto r = mgr->prompt(id, text, mode ? std::optional<std::string>(mode) : std::nullopt,
                         turn ? std::optional<std::string>(turn) : std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    return r.ok() ? (*r)["turn_id"].get<std::string>() : "";
  }

  // A decision on an open permission request, as `session.approve` hands it to the runner.
  base::Result<void> approve(const std::string& id, const std::string& rid, drivers::Decision d) {
    auto h = mgr->handle(id);
    if (!h) return h.error();
    auto [tx, rx] = base::async::oneshot<base::Result<void>>();
    auto reply = std::make_shared<Reply>(std::move(tx));
    h->second.tx.send(Cmd::Approve{rid, d, reply});
    reply.reset();
    return run([&rx]() -> boost::asio::awaitable<base::Result<void>> {
      auto r = co_await rx.wait();
      co_return r ? std::move(*r) : base::Result<void>(base::Error("session is closed"));
    });
  }

  std::vector<EventEnvelope> evs() {
    std::lock_guard lk(ev_m);
    return events;
  }
  // One word per event: the kind, with the status / outcome after a colon.
  std::vector<std::string> kinds(const std::string& sid = "") {
    std::vector<std::string> out;
    for (const auto& e : evs()) {
      if (!sid.empty() && e.session_id != sid) continue;
      std::string k(e.event.kind_name());
      if (auto* s = e.event.get<AgentEvent::Status>()) k += ":" + s->status;
      if (auto* t = e.event.get<AgentEvent::TurnEnded>()) k += ":" + t->outcome;
      out.push_back(k);
    }
    return out;
  }
  // The newest event's word; a missing event fails the test instead of reading past the end.
  std::string last_kind(const std::string& sid = "") {
    auto k = kinds(sid);
    if (k.empty()) {
      ADD_FAILURE() << "no events";
      return "";
    }
    return k.back();
  }
  EventEnvelope last_event() {
    auto e = evs();
    if (e.empty()) {
      ADD_FAILURE() << "no events";
      return EventEnvelope{};
    }
    return e.back();
  }
  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds bound = 5000ms) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  bool wait_kind(const std::string& k, size_t n = 1, std::chrono::milliseconds bound = 5000ms) {
    return wait_for(
        [&] {
          size_t c = 0;
          for (auto& x : kinds()) c += x == k;
          return c >= n;
        },
        bound);
  }
  template <class K>
  std::vector<K> all_of() {
    std::vector<K> out;
    for (auto& e : evs())
      if (auto* k = e.event.get<K>()) out.push_back(*k);
    return out;
  }
  // Moves virtual time in 5 s steps. A runner with nothing to do sleeps on the
  // clock, so before each step (and after the last) every runner has come back
  // to its wait: what a step woke has run before time moves on.
  void advance(std::chrono::seconds d) {
    size_t runners = mgr ? mgr->runner_count() : 0;
    for (auto step = 0s; step < d; step += 5s) {
      quiet(runners);
      clock->advance(std::min<std::chrono::seconds>(5s, d - step));
    }
    quiet(runners);
  }
  // A quiet point during a turn: a marker sent by the current agent came out
  // as an event and every runner is back at its wait, so whatever the test
  // sent before the marker has been handled.
  void settle() {
    auto marks = [this] {
      size_t n = 0;
      for (auto& t : all_of<AgentEvent::TextDelta>()) n += t.text == kMarker;
      return n;
    };
    size_t before = marks();
    agents_.send(AgentEvent::TextDelta{kMarker, std::nullopt});
    EXPECT_TRUE(wait_for([&] { return marks() > before; })) << "the marker never came out";
    quiet(mgr->runner_count());
  }
  static constexpr const char* kMarker = "<test marker>";

  void quiet(size_t runners) {
    EXPECT_TRUE(clock->wait_for_sleepers(runners, 10s))
        << clock->sleepers() << " of " << runners << " runners came back to their wait";
  }

  std::optional<corvane_testing::TempDir> home_dir;
  std::filesystem::path home;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  FakeAgents agents_;
  std::set<std::string> vars;
  std::shared_ptr<Manager> mgr;
  std::mutex ev_m;
  std::vector<EventEnvelope> events;
};

}  // namespace runner::session::testing
