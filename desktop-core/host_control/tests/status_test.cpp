// The status of a space from the daemon's answer and local facts, and the
// refresh against our real daemon.
#include "desktop-core/host_control/status.h"

#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"

namespace desktop_core::host_control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kOrigin = "https://corvane.app";
const std::string kCur = "https://corvane.app/api/corvane-host/w/ws1";
const std::string kLegacy = "https://app.tavik.dev/api/tavik/w/ws1";

json hubs(std::vector<std::pair<std::string, std::string>> h) {
  json a = json::array();
  for (auto& [u, s] : h) a.push_back(json{{"url", u}, {"status", s}});
  return json{{"version", "1.0.0"}, {"hubs", a}};
}

TEST(BuildSnapshot, LinkStateFromTheDaemonsHubs) {
  struct Case {
    const char* name;
    std::optional<LocalComputerPref> pref;
    json status;
    std::string state;
    bool confirmed;
    std::optional<std::string> error;
  };
  const LocalComputerPref confirmed{"c1", true, false, false}, off{"c1", true, true, false};
  const Case cases[] = {
      {"no preference, connected", std::nullopt, hubs({{kCur, "connected"}}), "linked", true, {}},
      {"confirmed, no link", confirmed, hubs({}), "connecting", true, {}},
      {"off, connected", off, hubs({{kCur, "connected"}}), "linked", true, {}},
      {"error with reason", confirmed, hubs({{kCur, "error: tls handshake"}}), "error", true, "error: tls handshake"},
      {"refused then connected", confirmed, hubs({{kLegacy, "refused"}, {kCur, "connected"}}), "linked", true, {}},
      {"connected then connecting", confirmed, hubs({{kCur, "connected"}, {kLegacy, "connecting"}}), "linked", true, {}},
      {"error then connecting", confirmed, hubs({{kCur, "error x"}, {kLegacy, "connecting"}}), "connecting", true, {}},
      // The controller reads this link as there and trying: so does the status.
      {"connecting then refused", confirmed, hubs({{kCur, "connecting"}, {kLegacy, "refused: bad token"}}), "connecting",
       true, {}},
      {"refused alone", confirmed, hubs({{kLegacy, "refused: bad token"}}), "error", true, "refused: bad token"},
      {"trailing slash", confirmed, hubs({{kCur + "/", "connected"}}), "linked", true, {}},
      {"unconfirmed, not linked", LocalComputerPref{std::nullopt, false, false, false}, hubs({{kCur, "connecting"}}),
       "connecting", false, {}},
  };
  for (const auto& c : cases) {
    LocalFacts f{c.pref, "m1", true, false, false};
    auto s = build_snapshot(f, kOrigin, "ws1", c.status, PermissionTexts::unknown());
    EXPECT_EQ(s.install_state, "running") << c.name;
    EXPECT_EQ(s.workspace_link.state, c.state) << c.name;
    EXPECT_EQ(s.workspace_link.error_message, c.error) << c.name;
    if (c.pref && !c.pref->off) {
      EXPECT_EQ(s.workspace_link.confirmed, c.confirmed) << c.name;
    }
  }
  // Off and linked: shown linked, but not confirmed by the link.
  LocalFacts f{LocalComputerPref{"c1", false, true, false}, {}, true, false, false};
  EXPECT_FALSE(build_snapshot(f, kOrigin, "ws1", hubs({{kCur, "connected"}}), {}).workspace_link.confirmed);
}

TEST(BuildSnapshot, NoDaemonAndJsonForms) {
  LocalFacts f{std::nullopt, std::nullopt, true, false, true};
  auto stopped = build_snapshot(f, kOrigin, "ws1", std::nullopt, PermissionTexts{"granted", "denied"});
  EXPECT_EQ(stopped.install_state, "stopped");
  EXPECT_EQ(stopped.workspace_link.state, "off");
  EXPECT_EQ(stopped.permissions, PermissionTexts::unknown()) << "last known permissions are not shown as current";
  f.installed = false;
  EXPECT_EQ(build_snapshot(f, kOrigin, "ws1", std::nullopt, {}).install_state, "not_installed");

  json status = hubs({{kCur, "error: x"}});
  status["computer_use_active"] = json{{"operator_name", "Ann"}, {"target_app", "Safari"}, {"started_at", 42}};
  auto s = build_snapshot(LocalFacts{LocalComputerPref{"c1", true, false, true}, "m", true, true, false}, kOrigin,
                          "ws1", status, PermissionTexts::unknown());
  EXPECT_EQ(snapshot_json(s).dump(),
            R"({"active_computer_use":{"operator_name":"Ann","started_at":42,"target_app":"Safari"},)"
            R"("host_version":"1.0.0","install_state":"running","keep_awake_on_ac":false,"machine_id":"m",)"
            R"("permissions":{"accessibility":"unknown","screen_recording":"unknown"},)"
            R"("workspace_link":{"computer_id":"c1","computer_use_enabled":true,"confirmed":true,)"
            R"("error_message":"error: x","state":"error","workspace_id":"ws1"}})");
  EXPECT_EQ(snapshot_event_text(s),
            R"({"install_state":"running","host_version":"1.0.0","machine_id":"m",)"
            R"("workspace_link":{"workspace_id":"ws1","state":"error","computer_id":"c1","confirmed":true,)"
            R"("computer_use_enabled":true,"error_message":"error: x"},)"
            R"("permissions":{"accessibility":"unknown","screen_recording":"unknown"},"keep_awake_on_ac":false,)"
            R"("active_computer_use":{"operator_name":"Ann","target_app":"Safari","started_at":42}})");
  status["computer_use_active"] = json{{"operator_name", "Ann"}};
  EXPECT_FALSE(build_snapshot(f, kOrigin, "ws1", status, {}).active_computer_use);
  status["computer_use_active"] = json{{"operator_name", "A"}, {"target_app", "B"}, {"started_at", 1e30}};
  EXPECT_EQ(build_snapshot(f, kOrigin, "ws1", status, {}).active_computer_use->started_at, 0);
}

TEST(HostController, RefreshAgainstTheRealDaemon) {
  runner::testing::TempHome h;
  runner::testing::Runtime rt;
  std::vector<std::string> events;
  std::mutex m;
  HostController hc(true, h.home, h.root / "data" / "host_preferences.json", std::make_shared<base::SystemClock>(),
                    [&](const HostStatusSnapshot& s) {
                      std::lock_guard l(m);
                      events.push_back(snapshot_event_text(s));
                    });
  auto before = rt.run(hc.refresh_status(kOrigin, "ws1", true));
  EXPECT_EQ(before.install_state, "not_installed");
  runner::testing::DaemonProcess d(h);
  ASSERT_TRUE(d.wait_ready()) << d.err();
  auto a = rt.run(hc.refresh_status(kOrigin, "ws1", true));
  EXPECT_EQ(a.install_state, "running");
  ASSERT_TRUE(a.host_version);
  EXPECT_FALSE(a.host_version->empty());
  rt.run(hc.refresh_status(kOrigin, "ws1", false));
  EXPECT_EQ(events.size(), 2u) << "an unchanged refresh emits nothing";
  EXPECT_TRUE(hc.claim_loop_start());
  EXPECT_FALSE(hc.claim_loop_start()) << "a second start is a no-op";
}

TEST(HostController, SetComputerUseThroughEveryLinkOfTheSpace) {
  struct Case {
    const char* name;
    std::string config;
    std::string workspace;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"legacy link only", R"({"port":0,"hubs":[{"url":")" + kLegacy + R"("}]})", "ws1", ""},
      {"no link for the space", R"({"port":0,"hubs":[]})", "ws1", "host_not_linked"},
      {"bad workspace id", R"({"port":0})", "ws/1", "invalid_workspace_id"},
  };
  for (const auto& c : cases) {
    runner::testing::TempHome h;
    h.write_config(c.config);
    corvane_testing::ScopedEnv env("TAVIK_HOME", h.home.string());
    runner::testing::Runtime rt;
    HostController hc(true, h.home, h.root / "prefs.json", std::make_shared<base::SystemClock>(), nullptr);
    auto r = rt.run(hc.set_computer_use(kOrigin, c.workspace, false));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      auto cfg = json::parse(corvane_testing::read_file(h.home / "config.json"));
      EXPECT_EQ(cfg["hubs"][0]["computer_use"], false) << c.name;
      EXPECT_FALSE(linked_hub(h.home, kOrigin, "ws1")) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code, c.error) << c.name;
    }
  }
}

TEST(HostController, EnsureDaemonStartsTheEntryPoint) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // script body of bin/corvane-host
    bool ok;
  };
  const std::string host = runner::testing::host_exe().string();
  const Case cases[] = {
      {"no entry point", std::nullopt, false},
      // Where no user service manager answers, the start must still leave a daemon.
      {"service install starts a daemon", "[ \"$1 $2\" = 'service install' ] || exit 2\n'" + host +
                                              "' daemon </dev/null >/dev/null 2>&1 &\nexit 0\n", true},
      {"service install fails", "echo 'no user manager' >&2\nexit 1\n", false},
  };
  for (const auto& c : cases) {
    runner::testing::TempHome h;
    if (c.entry) {
      fs::create_directories(h.home / "bin");
      std::ofstream(h.home / "bin" / "corvane-host") << "#!/bin/sh\n" << *c.entry;
      fs::permissions(h.home / "bin" / "corvane-host", fs::perms::owner_all);
    }
    corvane_testing::ScopedEnv env("TAVIK_HOME", h.home.string());
    runner::testing::Runtime rt;
    HostController hc(true, h.home, h.root / "prefs.json", std::make_shared<base::SystemClock>(), nullptr);
    auto r = rt.run(hc.ensure_daemon(std::chrono::seconds(10), 20, std::chrono::milliseconds(100)));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().code, "host_not_running") << c.name;
      EXPECT_EQ(r.error().message, "Corvane Host is not running") << c.name;
    } else {
      // Stop the daemon we started.
      auto stop = rt.run(hc.daemon().call("daemon.shutdown", json::object()));
      (void)stop;
      EXPECT_TRUE(runner::testing::eventually([&] { return !fs::exists(h.home / "daemon.json"); })) << c.name;
    }
  }
}

TEST(ReconcileSchedule, BacksOffToTenMinutesAndNeverWraps) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 60}, {1, 120}, {2, 240}, {3, 480}, {4, 600}, {5, 600},
                                                  {31, 600}, {32, 600}, {UINT32_MAX, 600}};
  for (auto [failures, seconds] : cases) EXPECT_EQ(reconcile_delay_after(failures).count(), seconds) << failures;
}

}  // namespace
}  // namespace desktop_core::host_control
