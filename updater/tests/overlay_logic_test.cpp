#include "updater/overlay_logic.h"

#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using updater::OverlayConfig;
using updater::OverlayLogic;
using updater::RunningApp;
using updater::TickOutcome;

struct FakeProbes final : updater::OverlayProbes {
  std::map<int, int> kill_errno;  // pid -> errno of kill(pid, 0); absent: ESRCH
  std::vector<RunningApp> apps;
  std::set<int> launched;
  bool installing = false;
  std::vector<int> signalled;
  int asked_apps = 0;

  int signal_zero(int pid) override {
    signalled.push_back(pid);
    auto it = kill_errno.find(pid);
    return it == kill_errno.end() ? ESRCH : it->second;
  }
  std::vector<RunningApp> running_apps() override {
    ++asked_apps;
    return apps;
  }
  bool finished_launching(int pid) override { return launched.count(pid) != 0; }
  bool installer_running() override { return installing; }
};

class Watch : public ::testing::Test {
 protected:
  OverlayConfig config(int old_pid = 0) {
    OverlayConfig c;
    c.oldPid = old_pid;
    return c;
  }
  void start(OverlayConfig c) { logic_ = std::make_unique<OverlayLogic>(std::move(c), clock_, probes_); }

  // Ticks every 0.3 s from now; `before(tick_time)` may change the world
  // before each tick. Returns the time since start of the first tick with
  // `want`, or none within `limit` seconds.
  std::optional<double> run_until(TickOutcome want, double limit,
                                  const std::function<void(double)>& before = nullptr) {
    for (;;) {
      clock_.advance(300ms);
      t_ += 0.3;
      if (t_ > limit + 1e-9) return std::nullopt;
      if (before) before(t_);
      TickOutcome o = logic_->tick();
      if (o == want) return t_;
      if (o == TickOutcome::kTerminate) return std::nullopt;
    }
  }

  base::VirtualClock clock_;
  FakeProbes probes_;
  std::unique_ptr<OverlayLogic> logic_;
  double t_ = 0;
};

TEST_F(Watch, StaysWhileTheOldPidLivesWhateverTheTime) {
  for (int err : {0, EPERM}) {  // alive, or alive under another user (a reused pid included)
    probes_ = FakeProbes{};
    probes_.kill_errno[4242] = err;
    t_ = 0;
    start(config(4242));
    EXPECT_EQ(run_until(TickOutcome::kTerminate, 600), std::nullopt) << err;
    EXPECT_FALSE(logic_->stalled_mode());
    EXPECT_FALSE(logic_->old_exited());
    // While the old app runs nothing else is asked.
    EXPECT_EQ(probes_.asked_apps, 0);
  }
}

TEST_F(Watch, PidBelowOneIsNeverSignalledAndTheStallCountsFromStart) {
  for (int pid : {0, -7}) {
    probes_ = FakeProbes{};
    t_ = 0;
    clock_.advance(1s);
    start(config(pid));
    auto stalled = run_until(TickOutcome::kEnterStalled, 30);
    ASSERT_TRUE(stalled) << pid;
    EXPECT_NEAR(*stalled, 15.0, 0.31) << pid;
    EXPECT_TRUE(probes_.signalled.empty()) << pid;  // kill(0 / -n, 0) would name process groups
  }
}

TEST_F(Watch, StallCountsFromTheOldAppsExitAndComesOnce) {
  probes_.kill_errno[77] = 0;
  start(config(77));
  int stalls = 0;
  auto end = run_until(TickOutcome::kTerminate, 300, [&](double t) {
    if (t > 4.0) probes_.kill_errno.erase(77);
    if (logic_->stalled_mode()) ++stalls;
  });
  // Gone at the tick after 4 s (4.2); stalled 15 s later; the 240 s limit ends it.
  ASSERT_TRUE(end);
  EXPECT_NEAR(*end, 240.0, 0.31);
  EXPECT_GT(stalls, 0);
  EXPECT_TRUE(logic_->stalled_mode());

  probes_ = FakeProbes{};
  probes_.kill_errno[77] = 0;
  t_ = 0;
  start(config(77));
  auto stalled = run_until(TickOutcome::kEnterStalled, 60, [&](double t) {
    if (t > 4.0) probes_.kill_errno.erase(77);
  });
  ASSERT_TRUE(stalled);
  EXPECT_NEAR(*stalled, 4.2 + 15.0, 0.31);
  // Later ticks do not report it again.
  EXPECT_EQ(run_until(TickOutcome::kEnterStalled, 100), std::nullopt);
}

TEST_F(Watch, InstallerHoldsTheStallOffUntilThreeSecondsAfterItVanishes) {
  struct Case {
    const char* name;
    std::function<bool(double)> running;  // the installer at tick time t
    std::optional<double> stall_at;
    double stall_seconds = 15.0, installer_gone_seconds = 3.0;  // the configured waits
  } cases[] = {
      // Running for 30 s: far past the 15 s rule, then 3 s after it vanished.
      {"long install", [](double t) { return t < 30.0; }, 30.0 + 3.0},
      // Back after a short gap: the gap does not count.
      {"reappears", [](double t) { return t < 5.0 || (t > 6.5 && t < 20.0); }, 20.0 + 3.0},
      // Never seen: the plain 15 s rule.
      {"never", [](double) { return false; }, 15.0},
      // The waits as configured.
      {"configured, long install", [](double t) { return t < 10.0; }, 10.0 + 1.0, 4.0, 1.0},
      {"configured, never", [](double) { return false; }, 4.0, 4.0, 1.0},
  };
  for (const auto& c : cases) {
    probes_ = FakeProbes{};
    t_ = 0;
    OverlayConfig cfg = config();
    cfg.stallSeconds = c.stall_seconds;
    cfg.installerGoneStallSeconds = c.installer_gone_seconds;
    start(cfg);
    auto stalled = run_until(TickOutcome::kEnterStalled, 100, [&](double t) {
      probes_.installing = c.running(t);
    });
    ASSERT_TRUE(stalled) << c.name;
    // The first tick without it records the moment; the stall comes 3 s later, on a tick.
    EXPECT_GE(*stalled, *c.stall_at - 1e-9) << c.name;
    EXPECT_LE(*stalled, *c.stall_at + 0.61) << c.name;
  }
}

TEST_F(Watch, NewAppEndsTheOverlayByTheLaunchRule) {
  struct Case {
    const char* name;
    double launched_at;  // reports finished launching from then on; < 0 never
    double appears_at;
    double ends_at;
  } cases[] = {
      // The old app is seen gone at 0.3; the new app first at 0.6.
      {"launched at once", 0.0, 0.3, 0.6 + 0.6},    // first tick with seen >= 0.5
      {"launched late", 2.0, 0.3, 2.1},
      {"never launched", -1, 0.3, 0.6 + 1.8},
      {"after the stall", 0.0, 16.5, 16.5 + 0.6},   // the stalled mode does not stop the watch
  };
  for (const auto& c : cases) {
    probes_ = FakeProbes{};
    probes_.kill_errno[10] = 0;
    t_ = 0;
    start(config(10));
    auto end = run_until(TickOutcome::kTerminate, 60, [&](double t) {
      if (t > 0.1) probes_.kill_errno.erase(10);
      probes_.apps.clear();
      // The old pid itself and a terminated instance come first and never count.
      probes_.apps.push_back({10, false});
      probes_.apps.push_back({11, true});
      if (t >= c.appears_at - 1e-9) probes_.apps.push_back({12, false});
      if (c.launched_at >= 0 && t >= c.launched_at - 1e-9) probes_.launched = {12};
    });
    ASSERT_TRUE(end) << c.name;
    EXPECT_NEAR(*end, c.ends_at, 0.01) << c.name;
    EXPECT_EQ(logic_->stalled_mode(), c.appears_at > 15.3) << c.name;
  }
}

TEST_F(Watch, NewAppSeenFirstTimeStaysTheReference) {
  // A second instance after the first does not restart the count.
  probes_.apps = {{20, false}};
  start(config());
  auto end = run_until(TickOutcome::kTerminate, 10, [&](double t) {
    if (t > 1.0) probes_.apps = {{21, false}};
  });
  ASSERT_TRUE(end);
  EXPECT_NEAR(*end, 0.3 + 1.8, 0.31);
}

TEST_F(Watch, OverallLimitOnlyWhileWaitingForTheNewApp) {
  probes_.installing = true;  // all along, never stalled
  start(config());
  auto end = run_until(TickOutcome::kTerminate, 300);
  ASSERT_TRUE(end);
  EXPECT_NEAR(*end, 240.0, 0.31);
  EXPECT_FALSE(logic_->stalled_mode());
}

TEST_F(Watch, PreviewEndsItWhateverHappens) {
  struct Case {
    std::optional<double> preview;
    std::optional<double> ends_at;
  } cases[] = {
      {2.5, 2.7}, {0.0, 0.3}, {-1.0, 0.3}, {1000.0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    probes_ = FakeProbes{};
    probes_.kill_errno[5] = 0;  // the old app never quits
    t_ = 0;
    auto cfg = config(5);
    cfg.previewSeconds = c.preview;
    start(cfg);
    auto end = run_until(TickOutcome::kTerminate, 400);
    if (!c.ends_at) {
      EXPECT_EQ(end, std::nullopt);
    } else {
      ASSERT_TRUE(end);
      EXPECT_NEAR(*end, *c.ends_at, 0.01);
    }
  }
}

}  // namespace
