// End to end: a hub linked at "ask" or "edit" acting on the person's own
// sessions through the hub's browser socket. The real daemon runs the real
// `claude` against a fake model API, all in one network namespace with only
// loopback; the person's side is a local connection subscribed to every event.
#include <filesystem>

#include <gtest/gtest.h>

#include "runner/hub/tests/linked_daemon.h"
#include "testing/support/prerequisite.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using runner::agents::e2e::kind_is;
using runner::hub::testing::error_of;

// The daemon linked to a hub served in-process, at the link access of the parameter.
class HubOnLocalSessions : public runner::hub::testing::LinkedDaemon,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  bool link(const json& agents) { return LinkedDaemon::link(GetParam(), agents); }
  bool link_with_claude(const json& script) { return LinkedDaemon::link_with_claude(GetParam(), script); }
};

// Each case's agent runs one Bash command writing its own file, which asks
// at "ask" and at "edit" alike.
TEST_P(HubOnLocalSessions, AHubGetsNoMoreThanItsAccessThroughTheSessions) {
  CORVANE_RUN_TEST_OFFLINE();
  struct Case {
    const char* what;
    const char* creator;         // "local" or "hub"
    const char* access;          // at creation; nullptr: left to the default
    const char* prompter;        // "local" or "hub"
    bool hub_may_answer;         // the hub's "allow" is taken (else the person denies)
  };
  const std::vector<Case> cases = {
      {"the person's session at the local default, prompted by the hub", "local", nullptr, "hub", false},
      {"the person's session at ask, prompted by the person", "local", "ask", "local", false},
      {"the hub's own session, prompted by the hub", "hub", nullptr, "hub", true},
  };
  json script = json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string command = "sh -c 'echo written > case" + std::to_string(i) + ".txt'";
    script.push_back({{"blocks", json::array({{{"type", "tool_use"}, {"id", "toolu_c" + std::to_string(i)}, {"name", "Bash"},
                                               {"input", {{"command", command}, {"description", "Write a file"}}}}})}});
    script.push_back({{"text", "done"}});
  }
  if (!link_with_claude(script)) {
    if (claude_.empty()) {
      CORVANE_PREREQUISITE_MISSING("claude not installed: run scripts/setup.sh");
    }
    return;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path written = fs::path(dirs_.work()) / ("case" + std::to_string(i) + ".txt");
    json create = {{"agent", "claude"}, {"cwd", dirs_.work()}};
    if (c.access) create["access"] = c.access;
    std::string sid;
    if (std::string(c.creator) == "hub") {
      json r = from_hub("session.create", create);
      ASSERT_TRUE(r["error"].is_null()) << r.dump();
      sid = r["result"]["id"];
    } else {
      auto r = request("session.create", create);
      ASSERT_TRUE(r) << r.error();
      sid = (*r)["id"];
      if (!c.access) {
        EXPECT_EQ((*r)["access"], "full");
      }
    }
    size_t mark = events_->size();
    json prompt = {{"session_id", sid}, {"text", "Please write the file"}};
    if (std::string(c.prompter) == "hub") {
      json r = from_hub("session.prompt", prompt);
      ASSERT_TRUE(r["error"].is_null()) << r.dump();
    } else {
      ASSERT_TRUE(request("session.prompt", prompt));
    }
    auto first = events_->wait(
        [](const json& e) { return e["kind"] == "permission_request" || e["kind"] == "turn_ended"; }, 90s, nullptr, mark);
    ASSERT_TRUE(first) << diag();
    ASSERT_EQ((*first)["kind"], "permission_request") << "ran without asking\n" << diag();
    EXPECT_FALSE(fs::exists(written));
    json answer = from_hub("session.approve", {{"session_id", sid}, {"request_id", (*first)["request_id"]}, {"decision", "allow"}});
    if (c.hub_may_answer) {
      EXPECT_TRUE(answer["error"].is_null()) << answer.dump();
    } else {
      EXPECT_EQ(error_of(answer), "session `" + sid +
                                      "` was not started by this hub: its permission requests are answered on this computer");
      auto denied = approve(sid, *first, "deny");
      ASSERT_TRUE(denied) << denied.error();
    }
    auto ended = events_->wait(kind_is("turn_ended"), 90s, nullptr, mark);
    ASSERT_TRUE(ended) << diag();
    EXPECT_EQ((*ended)["outcome"], "completed") << diag();
    EXPECT_EQ(fs::exists(written), c.hub_may_answer);
  }
}

INSTANTIATE_TEST_SUITE_P(LinkAccess, HubOnLocalSessions, ::testing::Values("ask", "edit"),
                         [](const auto& info) { return std::string(info.param); });

// At "full" the person gave the hub their trust: its page's approve buttons
// answer the person's own shared sessions too.
class HubAtFull : public HubOnLocalSessions {};

TEST_P(HubAtFull, AnswersTheSharedLocalSessionsRequests) {
  CORVANE_RUN_TEST_OFFLINE();
  json script = json::array({{{"blocks", json::array({{{"type", "tool_use"}, {"id", "toolu_full"}, {"name", "Bash"},
                                                        {"input", {{"command", "sh -c 'echo written > shared.txt'"},
                                                                   {"description", "Write a file"}}}}})}},
                             {{"text", "done"}}});
  if (!link_with_claude(script)) {
    if (claude_.empty()) {
      CORVANE_PREREQUISITE_MISSING("claude not installed: run scripts/setup.sh");
    }
    return;
  }
  const fs::path written = fs::path(dirs_.work()) / "shared.txt";
  auto created = request("session.create", {{"agent", "claude"}, {"cwd", dirs_.work()}, {"access", "ask"}});
  ASSERT_TRUE(created) << created.error();
  const std::string sid = (*created)["id"];
  size_t mark = events_->size();
  ASSERT_TRUE(request("session.prompt", {{"session_id", sid}, {"text", "Please write the file"}}));
  auto first = events_->wait(
      [](const json& e) { return e["kind"] == "permission_request" || e["kind"] == "turn_ended"; }, 90s, nullptr, mark);
  ASSERT_TRUE(first) << diag();
  ASSERT_EQ((*first)["kind"], "permission_request") << "ran without asking\n" << diag();
  json answer = from_hub("session.approve", {{"session_id", sid}, {"request_id", (*first)["request_id"]}, {"decision", "allow"}});
  EXPECT_TRUE(answer["error"].is_null()) << answer.dump();
  if (!answer["error"].is_null()) {
    ASSERT_TRUE(approve(sid, *first, "deny"));
  }
  auto ended = events_->wait(kind_is("turn_ended"), 90s, nullptr, mark);
  ASSERT_TRUE(ended) << diag();
  EXPECT_TRUE(fs::exists(written));
}

INSTANTIATE_TEST_SUITE_P(LinkAccess, HubAtFull, ::testing::Values("full"),
                         [](const auto& info) { return std::string(info.param); });

// A hub's long-running commands leave the person's own executions room.
class HubExecutionShare : public HubOnLocalSessions {};

TEST_P(HubExecutionShare, TheHubsRunningCommandsLeaveThePersonRoom) {
  ASSERT_TRUE(link(json::array()));
  for (int i = 0; i < 4; ++i) {
    json r = from_hub("tools.call", {{"name", "exec"},
                                     {"arguments", {{"argv", {"tail", "-f", "/etc/hostname"}}, {"timeout_ms", 1800000}, {"wait_ms", 0}}},
                                     {"approvals", true}});
    ASSERT_TRUE(r["error"].is_null()) << r.dump();
    ASSERT_NE(r["result"].value("status", ""), "approval_required") << r.dump();
  }
  json fifth = from_hub("tools.call", {{"name", "exec"},
                                       {"arguments", {{"argv", {"tail", "-f", "/etc/hostname"}}, {"wait_ms", 0}}},
                                       {"approvals", true}});
  EXPECT_NE(fifth.dump().find("at most 4 commands may run concurrently"), std::string::npos) << fifth.dump();
  auto mine = request("exec", {{"command", "echo mine"}});
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ((*mine)["stdout"], "mine\n");
}

INSTANTIATE_TEST_SUITE_P(LinkAccess, HubExecutionShare, ::testing::Values("ask"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
