// A start-up that fails after the real session manager loaded its sessions
// leaves no runner behind.

#include <algorithm>
#include <iterator>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "runner/daemon/tests/standins.h"
#include "runner/config/session_meta.h"
#include "runner/daemon/daemon.h"
#include "runner/daemon/tests/support.h"
#include "runner/session/port.h"

namespace {

using namespace runner::testing;

const char* const kIds[] = {"11111111111111111111111111111111", "22222222222222222222222222222222",
                            "33333333333333333333333333333333", "44444444444444444444444444444444",
                            "55555555555555555555555555555555", "66666666666666666666666666666666"};

// Saves a few idle sessions last active `age_ms` before the clock's start, then
// runs a daemon whose port is taken, so start-up fails after the first
// clean-up pass has begun. True when a manager loaded them; the manager goes
// before the runtime its tasks were made on.
bool fail_start_with_sessions(const TempHome& home, std::uint64_t age_ms) {
  std::vector<runner::config::SessionMeta> saved(std::size(kIds));
  auto clock = std::make_shared<base::VirtualClock>();
  for (size_t i = 0; i < saved.size(); ++i) {
    auto& m = saved[i];
    m.id = kIds[i];
    m.created_at = m.last_active_at = static_cast<std::uint64_t>(clock->wall_ms()) - age_ms;
    m.agent = "claude";
    m.cwd = home.root.string();
    m.status = "idle";
    m.history = false;
  }
  EXPECT_TRUE(runner::config::save_sessions_file(home.home / "sessions.json", saved).ok());

  boost::asio::io_context probe_io;
  boost::asio::ip::tcp::acceptor taken(probe_io, {boost::asio::ip::address_v4::loopback(), 0});
  Runtime rt;
  std::shared_ptr<runner::session::Manager> manager;
  runner::config::Config cfg;
  runner::daemon::RunOptions opts;
  opts.clock = clock;
  opts.port = taken.local_endpoint().port();
  opts.machine = runner::daemon::make_absent_machine();
  opts.make_sessions = [&](const runner::config::Config& c, boost::asio::any_io_executor ex,
                           std::shared_ptr<base::Clock> clk) {
    runner::session::ManagerOptions mo;
    mo.home = home.home;
    mo.clock = std::move(clk);
    manager = runner::session::Manager::make(c, std::move(mo), std::move(ex));
    return runner::session::make_sessions_port(manager);
  };
  auto r = rt.run(runner::daemon::run(cfg, opts));
  EXPECT_FALSE(r.ok());
  if (!r.ok()) {
    EXPECT_EQ(r.error().message(), "bind 127.0.0.1:" + std::to_string(opts.port.value()));
  }
  EXPECT_TRUE(manager);
  if (manager) {
    EXPECT_TRUE(eventually([&] { return manager->runner_count() == 0; }))
        << manager->runner_count() << " runner(s) still running";
  }
  bool made = manager != nullptr;
  manager.reset();
  return made;
}

TEST(FailedStartUp, LoadedSessionsHaveNoRunnerLeft) {
  corvane_testing::EnvScope env_scope;
  TempHome home;
  env_scope.set("TAVIK_HOME", home.home.c_str());
  // Recently active, so the first clean-up pass keeps them.
  ASSERT_TRUE(fail_start_with_sessions(home, 0));
  // What was loaded is still saved for the next daemon.
  std::string kept = read_file(home.home / "sessions.json");
  for (const char* id : kIds) EXPECT_NE(kept.find(id), std::string::npos) << kept;
}

// Sessions past their time to live: the first clean-up pass is closing them
// when the failed start-up aborts it, which must not cost a runner, the file,
// or the process. Looped, since the abort can land at any point of a close.
TEST(FailedStartUp, SessionsClosedByTheFirstCleanUpPassWhileShuttingDown) {
  const std::uint64_t past_ttl_ms = (runner::config::Config{}.session_ttl_secs + 60) * 1000;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    corvane_testing::EnvScope env_scope;
    TempHome home;
    env_scope.set("TAVIK_HOME", home.home.c_str());
    ASSERT_TRUE(fail_start_with_sessions(home, past_ttl_ms));
    // Closed or kept, what is saved still reads back, without being set aside.
    auto loaded = runner::config::load_sessions_file(home.home / "sessions.json");
    EXPECT_TRUE(loaded.set_aside.empty()) << loaded.set_aside;
    for (const auto& m : loaded.sessions)
      EXPECT_NE(std::find(std::begin(kIds), std::end(kIds), m.id), std::end(kIds)) << m.id;
    if (HasFailure()) break;
  }
}

}  // namespace
