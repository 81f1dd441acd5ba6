// The host controller loop on a virtual clock, against our real daemon and
// the fake API: how far failed reconcile rounds push the next one, what a
// check request may pull forward, and the reconcile of a space whose link
// the server refused or whose computer it forgot.
#include "desktop-core/computer/tests/account_fixture.h"

namespace desktop_core::computer::testing {
namespace {

const std::string kComputers = "/api/app/computers";

class ControllerLoop : public VirtualAccount {
 protected:
  // A space the scope holds, with this computer confirmed in it.
  void hold_space(const std::string& ws, const std::string& computer_id) {
    ASSERT_TRUE(scope_->activate_workspace("win_" + ws, ws).ok());
    controller_->preferences().update(api_.origin(), ws, host_control::LocalComputerPref{computer_id, true, false, false});
  }
  void set_computers(const std::string& ws, json list) {
    api_.control(json{{"op", "computers_set"}, {"workspace", ws}, {"computers", std::move(list)}});
  }
  void start_loop() {
    base_sleepers_ = clock_->sleepers();
    port_->startup_check(kernel_->shared());
  }
  // The loop is between ticks.
  void wait_quiet() { ASSERT_TRUE(clock_->wait_for_sleepers(base_sleepers_ + 1, 10s)) << clock_->sleepers(); }

  size_t base_sleepers_ = 0;
};

TEST_F(ControllerLoop, FailedRoundsBackOffToTenMinutesAndACleanRoundResets) {
  ASSERT_TRUE(scope_);
  ASSERT_TRUE(start_daemon()) << daemon_->err();
  hold_space("ws_1", "cmp_1");
  fail("GET", kComputers, 400, "bad_request", 0);
  start_loop();
  ASSERT_TRUE(requests_reach(kComputers, 1));
  wait_quiet();
  if (HasFatalFailure()) return;
  EXPECT_EQ(sink_->matching("host: reconciling space ws_1: bad_request no").size(), 1u);

  // A check asked for during the back-off runs, but the round waits its turn.
  controller_->request_check();

  // Ticks every 5 s; the rounds come after 120, 240, 480, 600 and 600 s, then
  // one clean round sets the next 60 s ahead.
  const int gaps[] = {120, 240, 480, 600, 600, 600, 60};
  int t = 0, next = 0;
  size_t rounds = 1;
  for (int gap : gaps) {
    next += gap;
    if (gap == 600 && rounds == 6) {
      api_.control(json{{"op", "clear"}});
      set_computers("ws_1", json::array({json{{"id", "cmp_1"}, {"state", "online"}}}));
    }
    while (t < next) {
      wait_quiet();
      if (HasFatalFailure()) return;
      ASSERT_EQ(requests_to(kComputers), rounds) << "a round before " << next << " s, at " << t << " s";
      clock_->advance(5s);
      t += 5;
    }
    ASSERT_TRUE(requests_reach(kComputers, ++rounds)) << "no round at " << next << " s";
  }
  wait_quiet();
  EXPECT_EQ(controller_->reconcile_delay(), 60s);
  EXPECT_EQ(sink_->matching("host: reconciling space ws_1:").size(), 6u);

  // Without failures a check request brings the round forward at once; so
  // does the app coming back.
  controller_->request_check();
  ASSERT_TRUE(requests_reach(kComputers, ++rounds));
  wait_quiet();
  kernel_->publish_resumed();
  ASSERT_TRUE(requests_reach(kComputers, ++rounds));
}

TEST_F(ControllerLoop, AComputerTheServerForgotIsDisconnectedHereUnlessItsLinkIsUp) {
  ASSERT_TRUE(scope_);
  // No link at all, and a link the daemon holds without a token (refused).
  struct Case {
    const char* name;
    bool with_link;
  };
  const Case cases[] = {{"no link", false}, {"refused link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json hubs = json::array();
    if (c.with_link) hubs.push_back(json{{"url", hub_url("ws_1")}, {"transport", "http"}});
    write_config(json{{"port", 0}, {"hubs", hubs}});
    ASSERT_TRUE(start_daemon()) << daemon_->err();
    controller_->preferences().update(api_.origin(), "ws_1", host_control::LocalComputerPref{"cmp_1", true, false, true});
    set_computers("ws_1", json::array());
    auto changes = scope_->bus().subscribe();
    auto r = run(controller_->reconcile_space(scope_, api_.origin(), "ws_1"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(controller_->preferences().get(api_.origin(), "ws_1"),
              (host_control::LocalComputerPref{std::nullopt, false, true, false}));
    EXPECT_TRUE(config()["hubs"].empty()) << config().dump();
    auto got = changes.try_recv();
    ASSERT_TRUE(got && got->value && *got->value);
    auto* changed = std::get_if<bus::LocalComputerChanged>(&(*got->value)->event);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->workspace_id, "ws_1");
    EXPECT_EQ(sink_->matching("host: space ws_1 no longer has this computer: disconnecting it here").size(),
              c.with_link ? 2u : 1u);
    daemon_.reset();
  }
}

TEST_F(ControllerLoop, ARefusedLinkIsReconnectedUnlessTheServerSeesTheComputerOnline) {
  ASSERT_TRUE(scope_);
  // The daemon holds the space's link without a token: "unauthorized", refused.
  // Its computer use is on, while the stored preference says off.
  write_config(json{{"port", 0},
                    {"machine_id", "m_here"},
                    {"hubs", json::array({json{{"url", hub_url("ws_1")}, {"transport", "http"}, {"computer_use", true}}})}});
  ASSERT_TRUE(start_daemon()) << daemon_->err();
  controller_->preferences().update(api_.origin(), "ws_1", host_control::LocalComputerPref{"cmp_1", true, false, false});

  // Online at the server: only the id is brought in step.
  set_computers("ws_1", json::array({json{{"id", "cmp_2"}, {"machine_id", "m_here"}, {"state", "online"}}}));
  ASSERT_TRUE(corvane_testing::eventually(
      [&] { return run(controller_->space_link_state(api_.origin(), "ws_1")) == host_control::LinkState::kRefused; }, 10s,
      20ms));
  auto r = run(controller_->reconcile_space(scope_, api_.origin(), "ws_1"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(controller_->preferences().get(api_.origin(), "ws_1"),
            (host_control::LocalComputerPref{"cmp_2", true, false, false}));
  EXPECT_EQ(requests_to("/api/app/computers/cmp_2/reconnect"), 0u);

  // Offline: a new pairing code for the same id, and the link comes up with
  // it; computer use as the link had it.
  set_computers("ws_1", json::array({json{{"id", "cmp_2"}, {"machine_id", "m_here"}, {"state", "offline"}}}));
  std::string hub_token = api_.issue_token("tok_hub_reconnect");
  api_.respond("POST", "/api/corvane-host/w/ws_1/machine/pair", json{{"status", 200}, {"body", {{"token", hub_token}}}},
               0);
  r = run(controller_->reconcile_space(scope_, api_.origin(), "ws_1"), 30s);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(requests_to("/api/app/computers/cmp_2/reconnect"), 1u);
  EXPECT_EQ(sink_->matching("host: space ws_1 refused this computer's link: reconnecting cmp_2").size(), 1u);
  EXPECT_EQ(run(controller_->space_link_state(api_.origin(), "ws_1")), host_control::LinkState::kConnected);
  EXPECT_EQ(controller_->preferences().get(api_.origin(), "ws_1"),
            (host_control::LocalComputerPref{"cmp_2", true, false, true}));
  auto cfg = config();
  ASSERT_EQ(cfg["hubs"].size(), 1u) << cfg.dump();
  EXPECT_EQ(cfg["hubs"][0]["url"], hub_url("ws_1"));
  EXPECT_EQ(cfg["hubs"][0]["computer_use"], true) << cfg.dump();
}

}  // namespace
}  // namespace desktop_core::computer::testing
