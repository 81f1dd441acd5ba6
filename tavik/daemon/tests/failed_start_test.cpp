// A start-up that fails after the real session manager loaded its sessions
// leaves no runner behind.
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tavik/config/session_meta.h"
#include "tavik/daemon/daemon.h"
#include "tavik/daemon/tests/support.h"
#include "tavik/session/port.h"

namespace {

using namespace tavik::testing;

TEST(FailedStartUp, LoadedSessionsHaveNoRunnerLeft) {
  TempHome home;
  ::setenv("TAVIK_HOME", home.home.c_str(), 1);
  std::vector<tavik::config::SessionMeta> saved(2);
  saved[0].id = "11111111111111111111111111111111";
  saved[1].id = "22222222222222222222222222222222";
  auto clock = std::make_shared<base::VirtualClock>();
  for (auto& m : saved) {
    // Recently active, so the first clean-up pass keeps them.
    m.created_at = m.last_active_at = static_cast<std::uint64_t>(clock->wall_ms());
    m.agent = "claude";
    m.cwd = home.root.string();
    m.status = "idle";
    m.history = false;
  }
  ASSERT_TRUE(tavik::config::save_sessions_file(home.home / "sessions.json", saved).ok());

  boost::asio::io_context probe_io;
  boost::asio::ip::tcp::acceptor taken(probe_io, {boost::asio::ip::address_v4::loopback(), 0});
  Runtime rt;
  std::shared_ptr<tavik::session::Manager> manager;
  tavik::config::Config cfg;
  tavik::daemon::RunOptions opts;
  opts.clock = clock;
  opts.port = taken.local_endpoint().port();
  opts.make_sessions = [&](const tavik::config::Config& c, boost::asio::any_io_executor ex,
                           std::shared_ptr<base::Clock> clk) {
    tavik::session::ManagerOptions mo;
    mo.home = home.home;
    mo.clock = std::move(clk);
    manager = tavik::session::Manager::make(c, std::move(mo), std::move(ex));
    return tavik::session::make_sessions_port(manager);
  };
  auto r = rt.run(tavik::daemon::run(cfg, opts));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bind 127.0.0.1:" + std::to_string(opts.port.value()));
  ASSERT_TRUE(manager);
  EXPECT_TRUE(eventually([&] { return manager->runner_count() == 0; }))
      << manager->runner_count() << " runner(s) still running";
  // What was loaded is still saved for the next daemon.
  std::string kept = read_file(home.home / "sessions.json");
  for (const auto& m : saved) EXPECT_NE(kept.find(m.id), std::string::npos) << kept;
  ::unsetenv("TAVIK_HOME");
}

}  // namespace
