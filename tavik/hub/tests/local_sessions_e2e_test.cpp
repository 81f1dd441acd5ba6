// End to end: a hub linked at "ask" or "edit" acting on the person's own
// sessions through the hub's browser socket. The real daemon runs the real
// `claude` against a fake model API, all in one network namespace with only
// loopback; the person's side is a local connection subscribed to every event.
#include <filesystem>

#include <gtest/gtest.h>

#include "tavik/hub/tests/linked_daemon.h"
#include "testing/support/prerequisite.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tavik::agents::e2e::kind_is;
using tavik::hub::testing::error_of;

// The daemon linked to a hub served in-process, at the link access of the parameter.
class HubOnLocalSessions : public tavik::hub::testing::LinkedDaemon,
                           public ::testing::WithParamInterface<const char*> {
 protected:
<<<<<<< HEAD
  bool link(const json& agents) { return LinkedDaemon::link(GetParam(), agents); }
  bool link_with_claude(const json& script) { return LinkedDaemon::link_with_claude(GetParam(), script); }
=======
  void TearDown() override {
    page_.reset();
    DaemonFixture::TearDown();
    server_.reset();
  }

  // `agents`: the custom agents of the configuration.
  bool link(const json& agents) {
    auto port = tavik::testing::free_port();
    url_ = "http://127.0.0.1:" + std::to_string(port);
    server_ = std::make_unique<HubServer>(hub_home_.path(), tavik::hub::testing::real_time(), port);
    auto code = server_->hub->new_code().first;
    daemon_env_["HTTP_PROXY"] = std::nullopt;
    daemon_env_["http_proxy"] = std::nullopt;
    json hubs = json::array({{{"url", url_}, {"pair_code", code}, {"access", GetParam()}}});
    if (!start_daemon(agents, {{"hubs", hubs}})) return false;
    bool online = corvane_testing::eventually([&] { return !online_id().empty(); }, 20s);
    EXPECT_TRUE(online) << daemon_->err();
    if (!online) return false;
    machine_ = online_id();
    page_ = std::make_unique<WsClient>(server_->port, tavik::hub::testing::ui_target(*server_));
    page_->read_type("machines");
    return true;
  }

  // False (the test returns) when claude or the namespace is missing.
  bool link_with_claude(const json& script) {
    claude_ = corvane_testing::peer_binary("claude");
    if (claude_.empty()) return false;
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    if (!corvane_testing::isolated_here()) return false;
    api_ = std::make_unique<corvane_testing::FakeModelApi>(script);
    api_->start();
    return link(json::array({claude_agent(claude_, api_->base_url())}));
  }

  std::string online_id() { return tavik::hub::testing::online_machine(*server_); }

  // A request from the hub's page to this machine, past the session events it also gets.
  json from_hub(const std::string& method, json params) {
    return tavik::hub::testing::page_request(*page_, machine_, method, std::move(params), 10000);
  }

  corvane_testing::TempDir hub_home_{"hub-home"};
  std::unique_ptr<HubServer> server_;
  std::unique_ptr<WsClient> page_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
  std::string url_, machine_, claude_;
>>>>>>> main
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
