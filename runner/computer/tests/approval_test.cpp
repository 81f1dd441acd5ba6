// Computer-use calls of hub links through the daemon's dispatcher: a call on
// an "ask" link waits for the person, per app, and what `tools.approve` does
// with it; links with their own app names get helpers of their own. The
// helpers are this test binary in its helper mode, on the scripted desktop.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/daemon/tests/standins.h"
#include "runner/computer/helper.h"
#include "runner/computer/tests/fake_switch.h"
#include "runner/config/config.h"
#include "runner/daemon/daemon.h"
#include "runner/daemon/sessions_port.h"
#include "runner/daemon/tests/support.h"
#include "runner/machine/computer.h"
#include "runner/machine/port.h"
#include "runner/machine/tool_call.h"
#include "testing/support/support.h"

namespace {

// The daemon starts helpers from its own executable with `__computer`.
bool helper_mode() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return all.find(std::string("\0__computer\0", 12)) != std::string::npos;
}
const bool kHelper =
    helper_mode() ? (runner::computer::testing::use_fake_desktop_switch(), runner::computer::helper_main(), true) : false;

namespace fs = std::filesystem;
using json = nlohmann::json;
using runner::config::Origin;
using ::testing::HasSubstr;

json desk(const fs::path& journal) {
  json s = json::parse(R"({
    "apps": [{"pid": 101, "bundle_id": "com.example.notes", "names": ["Notes"]},
             {"pid": 102, "bundle_id": "com.example.mail", "names": ["Mail"]}],
    "windows": [{"owner_pid": 101, "number": 11, "owner_name": "Notes", "bounds": [0, 0, 800, 600]},
                {"owner_pid": 102, "number": 12, "owner_name": "Mail", "bounds": [0, 0, 800, 600]}],
    "ax_windows": {"101": [1], "102": [4]},
    "captures": {"11": [80, 60], "12": [80, 60]},
    "elements": {
      "1": {"role": "AXWindow", "title": "Doc", "frame": [0, 0, 800, 600], "window_number": 11, "children": [2, 3]},
      "2": {"role": "AXButton", "title": "Save", "frame": [10, 10, 60, 20], "actions": ["AXPress"]},
      "3": {"role": "AXButton", "title": "Quit", "frame": [80, 10, 60, 20], "actions": ["AXPress"]},
      "4": {"role": "AXWindow", "title": "Inbox", "frame": [0, 0, 800, 600], "window_number": 12}
    }})");
  s["journal"] = journal.string();
  return s;
}

class HubComputer : public ::testing::Test {
 protected:
  HubComputer() {
    fs::create_directories(home_);
    env_.set("TAVIK_HOME", home_.string());
    std::ofstream(dir_.path() / "desk.json") << desk(journal_).dump();
    env_.set("TAVIK_COMPUTER_FAKE", (dir_.path() / "desk.json").string());
    d_ = std::make_shared<runner::daemon::Daemon>(rt_.io().get_executor(), base::Clock::system());
    d_->manager = runner::daemon::make_empty_sessions();
    d_->machine = runner::machine::make_machine(rt_.io().get_executor(), base::Clock::system(),
                                               runner::machine::tools::make_tools(runner::machine::computer::make_computer()));
    runner::config::Config cfg;
    for (const char* level : {"ask", "full", "fullb"}) {
      auto link = runner::config::HubLink::make(std::string("https://hub.test/") + level);
      link.access = level == std::string("ask") ? "ask" : "full";
      link.computer_use = true;
      if (level == std::string("full")) link.app_name = "Alpha";
      if (level == std::string("fullb")) link.app_name = "Beta";
      cfg.hubs.push_back(link);
    }
    d_->set_cfg(cfg);
  }
  ~HubComputer() override {
    rt_.run([](std::shared_ptr<runner::daemon::Daemon> d) -> boost::asio::awaitable<bool> {
      co_await d->machine->shutdown_executions();
      co_return true;
    }(d_));
  }
  static Origin hub(const std::string& name) { return Origin::hub("https://hub.test/" + name, false); }

  base::Result<json> call(const Origin& o, const std::string& method, json params) {
    runner::daemon::AfterReply after;
    return rt_.run(runner::daemon::handle_request(d_, method, std::move(params), o, after));
  }
  base::Result<json> tool(const Origin& o, const std::string& name, json args, const std::string& session = "s1") {
    return call(o, "tools.call",
                {{"name", name}, {"arguments", std::move(args)}, {"session", session}, {"approvals", true}});
  }
  base::Result<json> approve(const Origin& o, const json& held, const std::string& decision) {
    return call(o, "tools.approve", {{"approval_id", held.value("approval_id", "")}, {"decision", decision}});
  }
  // How many presses reached the scripted desktop, across every helper.
  int presses() {
    std::ifstream f(journal_);
    int n = 0;
    for (std::string line; std::getline(f, line);)
      if (line.find("\"perform\":\"AXPress\"") != std::string::npos) ++n;
    return n;
  }

  corvane_testing::TempDir dir_{"computer-approvals"};
  fs::path home_ = dir_.path() / "home", journal_ = dir_.path() / "journal.jsonl";
  corvane_testing::EnvScope env_;
  runner::testing::Runtime rt_;
  std::shared_ptr<runner::daemon::Daemon> d_;
};

const json kClickSave = {{"app", "Notes"}, {"element", 2}, {"return_state", false}};

TEST_F(HubComputer, AnAskLinkWaitsForThePersonPerApp) {
  Origin ask = hub("ask");
  // Even a look waits; allowed, it answers as the tool would.
  auto look = tool(ask, "computer_get_state", {{"app", "Notes"}, {"screenshot", false}});
  ASSERT_TRUE(look.ok()) << look.error().chain();
  ASSERT_EQ((*look)["status"], "approval_required");
  auto state = approve(ask, *look, "allow");
  ASSERT_TRUE(state.ok()) << state.error().chain();
  EXPECT_EQ((*state)["state_id"], "s1");

  // Held: the click does not happen; the grant is for the app the name resolved to.
  auto held = tool(ask, "computer_click", kClickSave);
  ASSERT_TRUE(held.ok()) << held.error().chain();
  EXPECT_EQ((*held)["status"], "approval_required");
  EXPECT_EQ((*held)["tool"], "computer_click");
  EXPECT_EQ((*held)["title"], "Use Notes (com.example.notes)");
  EXPECT_EQ(presses(), 0);

  // Another link cannot decide it; the person's allow runs it once, in the same helper.
  EXPECT_THAT(approve(hub("full"), *held, "allow").error().message(), HasSubstr("no pending approval"));
  auto ran = approve(ask, *held, "allow");
  ASSERT_TRUE(ran.ok()) << ran.error().chain();
  EXPECT_FALSE(ran->contains("status"));
  EXPECT_EQ(presses(), 1);
  EXPECT_THAT(approve(ask, *held, "allow").error().message(), HasSubstr("no pending approval"));

  // Denied: nothing pressed, the title in the refusal.
  auto again = tool(ask, "computer_click", kClickSave);
  ASSERT_TRUE(again.ok());
  auto denied = approve(ask, *again, "deny");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "the person denied this: Use Notes (com.example.notes)");
  EXPECT_EQ(presses(), 1);

  // For this session: the same app runs at once afterwards, another app or session still waits.
  auto first = tool(ask, "computer_click", kClickSave);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(approve(ask, *first, "allow_session").ok());
  EXPECT_EQ(presses(), 2);
  auto direct = tool(ask, "computer_click", {{"app", "com.example.notes"}, {"element", 2}, {"return_state", false}});
  ASSERT_TRUE(direct.ok()) << direct.error().chain();
  EXPECT_FALSE(direct->contains("status")) << "granted by bundle id, whatever name the call used";
  EXPECT_EQ(presses(), 3);
  auto mail = tool(ask, "computer_get_state", {{"app", "Mail"}, {"screenshot", false}});
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ((*mail)["status"], "approval_required");
  EXPECT_EQ((*mail)["title"], "Use Mail (com.example.mail)");
  auto other = tool(ask, "computer_click", kClickSave, "s2");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)["status"], "approval_required");
  EXPECT_EQ(presses(), 3);
}

TEST_F(HubComputer, AStopWhileHeldRefusesTheApprovedCall) {
  Origin ask = hub("ask");
  auto held = tool(ask, "computer_click", kClickSave);
  ASSERT_TRUE(held.ok()) << held.error().chain();
  ASSERT_EQ((*held)["status"], "approval_required");
  ASSERT_TRUE(call(ask, "computer.stop", {{"session", "s1"}}).ok());
  auto ran = approve(ask, *held, "allow");
  ASSERT_FALSE(ran.ok());
  EXPECT_THAT(ran.error().message(), HasSubstr("stopped_by_user"));
  EXPECT_EQ(presses(), 0);
}

// A blocked app is refused with its code word: at the call, by name and
// bundle id, and at the approval when the person blocked it while the call
// waited for them.
TEST_F(HubComputer, ABlockedAppIsRefusedAtTheCallAndAtTheApproval) {
  Origin ask = hub("ask");
  auto held = tool(ask, "computer_click", kClickSave);
  ASSERT_TRUE(held.ok()) << held.error().chain();
  ASSERT_EQ((*held)["status"], "approval_required");
  runner::config::Config cfg = *d_->cfg();
  cfg.computer.blocked_apps = {"com.example.notes"};
  d_->set_cfg(cfg);
  auto ran = approve(ask, *held, "allow");
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().chain(), "app_blocked: computer use never operates this app");
  auto refused = tool(hub("full"), "computer_click", kClickSave);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), "app_blocked: computer use never operates Notes (com.example.notes)");
  EXPECT_EQ(presses(), 0);
}

TEST_F(HubComputer, TwoAppNamesHaveHelpersOfTheirOwn) {
  Origin a = hub("full"), b = hub("fullb");
  auto state = [&](const Origin& o) -> std::string {
    auto r = tool(o, "computer_get_state", {{"app", "Notes"}, {"screenshot", false}});
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r.ok() ? r->value("state_id", "") : "";
  };
  // Helpers read the script when they start: these ones die on a press.
  json dying = desk(journal_);
  dying["exit_on_action"] = "AXPress";
  std::ofstream(dir_.path() / "desk.json") << dying.dump();
  // Each helper numbers its own states.
  EXPECT_EQ(state(a), "s1");
  EXPECT_EQ(state(b), "s1");
  EXPECT_EQ(state(a), "s2");

  // One helper gone mid-request fails that request only; the other keeps its table.
  auto killed = tool(a, "computer_click", kClickSave);
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().message(), "the computer-use helper exited");
  EXPECT_EQ(state(b), "s2");
  EXPECT_EQ(state(a), "s1") << "a new helper for the first name";
}

// Listing the apps touches none of them: an "ask" link gets the list at once.
TEST_F(HubComputer, AnAskLinkListsTheAppsWithoutApproval) {
  auto list = tool(hub("ask"), "computer_list_apps", json::object());
  ASSERT_TRUE(list.ok()) << list.error().chain();
  EXPECT_FALSE(list->contains("status")) << list->dump();
  EXPECT_THAT(list->dump(), HasSubstr("com.example.notes"));
}

}  // namespace
