// End to end: the real `corvane-host daemon` runs the real `claude` CLI (or the
// scripted fake) against a fake model API, all in one network namespace with only
// loopback; the test talks to the daemon over its WebSocket as a client does.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/prerequisite.h"
#include "tavik/client/client.h"
#include "tavik/agents/tests/daemon_harness.h"
#include "tavik/daemon/tests/support.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/fakes/peers.h"
#include "testing/netns/offline.h"

namespace {

using tavik::agents::e2e::kind_is;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tavik::protocol::EventEnvelope;

// Fixture whose setup starts a fake model API with scripted replies and then a daemon whose claude
// agent points at it, so a test fixes in advance what the model will say.
class ClaudeDaemon : public tavik::agents::e2e::DaemonFixture {
 protected:
  // Returns false (the test should return) when the CLI is absent or isolation is missing.
  bool setup(json script, const std::string& command = "") {
    // Without a command the installed claude is looked up. If none is found, claude_ stays empty,
    // which is how SETUP_OR_SKIP tells a missing CLI from the other reasons for false.
    claude_ = command.empty() ? corvane_testing::peer_binary("claude") : command;
    if (claude_.empty()) return false;
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    if (!corvane_testing::isolated_here()) return false;
    api_ = std::make_unique<corvane_testing::FakeModelApi>(script);
    api_->start();
    return start_daemon(json::array({claude_agent(claude_, api_->base_url(), extra_agent_env_)}));
  }

  std::string create(const std::string& access, json extra = json::object()) {
    return DaemonFixture::create("claude", access, std::move(extra));
  }
  // Void because ASSERT_TRUE returns without a value. A refused prompt is recorded as a failure
  // and ends this helper, not the test that called it.
  void prompt(const std::string& sid, const std::string& text) {
    auto r = DaemonFixture::prompt(sid, text);
    ASSERT_TRUE(r) << r.error();
  }

  std::string claude_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
  // Read once, when setup builds the agent entry, so a test has to fill it before SETUP_OR_SKIP.
  std::map<std::string, std::string> extra_agent_env_;
};

// A macro rather than a function, so that its return leaves the test body itself. It is variadic
// because setup also takes an optional command.
#define SETUP_OR_SKIP(...)                                                               \
  do {                                                                                   \
    if (!setup(__VA_ARGS__)) {                                                           \
      if (claude_.empty()) CORVANE_PREREQUISITE_MISSING("claude not installed: run scripts/setup.sh"); \
      return;                                                                            \
    }                                                                                    \
  } while (0)

// Runs one turn on each side of a daemon restart. The replies are used in order: the pong text for
// the first turn, the other for the second.
TEST_F(ClaudeDaemon, PlainTurnThenResumeAfterADaemonRestart) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "pong through the daemon"}, {"text": "second answer"}])"));
  auto sid = create("ask");
  prompt(sid, "Say pong");
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  EXPECT_EQ((*ended)["text"], "pong through the daemon");
  std::string streamed;
  // The number of deltas is left open; joined in order they must give the same text as turn_ended.
  for (const auto& d : events_->kinds("text_delta")) streamed += d["text"].get<std::string>();
  EXPECT_EQ(streamed, "pong through the daemon");
  auto meta = request("session.get", {{"session_id", sid}});
  ASSERT_TRUE(meta);
  ASSERT_TRUE((*meta).contains("native_id")) << meta->dump();
  auto native = (*meta)["native_id"].get<std::string>();

  // A new daemon on the same home resumes the same claude conversation.
  daemon_->signal(SIGTERM);
  // The old daemon must be gone before the new one starts on the same home.
  ASSERT_TRUE(daemon_->wait_exit(20s)) << daemon_->err();
  ASSERT_TRUE(restart_daemon());
  prompt(sid, "And again");
  auto again = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(again) << diag();
  EXPECT_EQ((*again)["outcome"], "completed") << diag();
  EXPECT_EQ((*again)["text"], "second answer");
  auto calls = api_->model_requests();
  // One model request for each turn. The second must contain the first answer, which shows that
  // the history came back and not just the id.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1]["body"]["messages"].dump().find("pong through the daemon"), std::string::npos);
  auto meta2 = request("session.get", {{"session_id", sid}});
  EXPECT_EQ((*meta2)["native_id"], native);
}

class ClaudeDaemonApproval : public ClaudeDaemon, public ::testing::WithParamInterface<bool> {};

// Runs once with allow and once with deny. The turn must complete both times: a denial fails the
// tool call, not the turn.
TEST_P(ClaudeDaemonApproval, ToolCallWaitsForAPerson) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([
    {"blocks": [{"type": "tool_use", "id": "toolu_d1", "name": "Bash",
                 "input": {"command": "echo hello > out.txt", "description": "Write hello to out.txt"}}]},
    {"text": "all done"}])"));
  const bool allow = GetParam();
  auto sid = create("ask");
  prompt(sid, "Please write hello to out.txt");
  auto ask = events_->wait(kind_is("permission_request"));
  ASSERT_TRUE(ask) << diag();
  EXPECT_EQ((*ask)["tool"], "Bash");
  // Checked before the decision is sent, because after an allow the file may appear at once.
  EXPECT_FALSE(fs::exists(fs::path(dirs_.work()) / "out.txt"));
  auto r = request("session.approve", {{"session_id", sid}, {"request_id", (*ask)["request_id"]},
                                       {"decision", allow ? "allow" : "deny"}});
  ASSERT_TRUE(r) << r.error();
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  auto ends = events_->kinds("tool_end");
  // A denied call also gets its one tool_end, with ok false.
  ASSERT_EQ(ends.size(), 1u) << diag();
  EXPECT_EQ(ends[0]["ok"], allow);
  EXPECT_EQ(fs::exists(fs::path(dirs_.work()) / "out.txt"), allow);
  auto resolved = events_->kinds("permission_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["decision"], allow ? "allow" : "deny");
}

INSTANTIATE_TEST_SUITE_P(AllowAndDeny, ClaudeDaemonApproval, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Allow" : "Deny"; });

// Aborts while the permission request is still open, so no decision is given. The absent file
// shows that the waiting command did not run.
TEST_F(ClaudeDaemon, InterruptWhileAskingAbortsTheTurn) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([
    {"blocks": [{"type": "tool_use", "id": "toolu_d2", "name": "Bash", "input": {"command": "echo hi > out.txt"}}]},
    {"text": "unused"}])"));
  auto sid = create("ask");
  prompt(sid, "Please write");
  ASSERT_TRUE(events_->wait(kind_is("permission_request"))) << diag();
  auto r = request("session.abort", {{"session_id", sid}});
  ASSERT_TRUE(r) << r.error();
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "aborted") << diag();
  EXPECT_FALSE(fs::exists(fs::path(dirs_.work()) / "out.txt"));
}

TEST_F(ClaudeDaemon, InvalidKeyRetriesWithTheCliLogin) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"status": 401}, {"text": "unused"}])"));
  auto sid = create("ask");
  prompt(sid, "Say pong");
  // The kind is tested first, so message is read only from retrying events; operator[] on a const
  // json requires the key to exist.
  auto retry = events_->wait([](const json& e) {
    return e["kind"] == "retrying" && e["message"].get<std::string>().find("API key rejected") != std::string::npos;
  });
  ASSERT_TRUE(retry) << diag();
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  // The retry runs without the key and base URL, so it never reaches the fake API again.
  EXPECT_EQ(api_->model_requests().size(), 1u);
  EXPECT_TRUE(fs::exists(home_.home / "state.json"));
}

// A resume id that claude does not know must not fail the turn: an error event reports it, the
// prompt is answered in a new conversation, and native_id differs from the requested id.
TEST_F(ClaudeDaemon, UnknownResumeIdFallsBackToANewConversation) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "fresh start"}])"));
  auto sid = create("ask", {{"resume", "00000000-0000-4000-8000-000000000000"}});
  prompt(sid, "hello");
  auto fallback = events_->wait([](const json& e) {
    return e["kind"] == "error" && e["message"].get<std::string>().find("not found") != std::string::npos;
  });
  ASSERT_TRUE(fallback) << diag();
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  EXPECT_EQ((*ended)["text"], "fresh start");
  auto meta = request("session.get", {{"session_id", sid}});
  ASSERT_TRUE(meta);
  EXPECT_NE((*meta)["native_id"], "00000000-0000-4000-8000-000000000000");
}

TEST_F(ClaudeDaemon, EveryAccessModeRunsATurn) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "a"}, {"text": "b"}, {"text": "c"}, {"text": "d"}])"));
  // Index of the first event the next wait may match. All four sessions share one event list, so
  // each pass moves it past the turn_ended just found: a match at index 12 makes the next search
  // start at 13. Without this, a later pass would find the first session's event again.
  size_t from = 0;
  for (const char* access : {"full", "edit", "read_only", "ask"}) {
    auto sid = create(access);
    prompt(sid, "Say something");
    size_t at = 0;
    auto ended = events_->wait(kind_is("turn_ended"), 60s, &at, from);
    ASSERT_TRUE(ended) << access << "\n" << diag();
    EXPECT_EQ((*ended)["outcome"], "completed") << access << "\n" << diag();
    from = at + 1;
  }
}

// The exact argv of each access mode, seen by the scripted fake through the daemon.
TEST_F(ClaudeDaemon, AccessModeArgvThroughTheDaemon) {
  CORVANE_RUN_TEST_OFFLINE();
  auto fake = corvane_testing::fake_binary("fake-claude");
  ASSERT_FALSE(fake.empty());
  auto script = dirs_.root() + "/script.json";
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before the fake is started.
  std::ofstream(script) << R"({"turns": [[{"text": "ok"}]]})";
  extra_agent_env_["FAKE_CLAUDE_SCRIPT"] = script;
  extra_agent_env_["FAKE_CLAUDE_LOG"] = dirs_.root() + "/fake.jsonl";
  // The API gets no replies because the fake takes its turns from script.json; the second argument
  // makes setup use the fake instead of the installed CLI.
  SETUP_OR_SKIP(json::array(), fake);
  struct Case { const char* access; std::vector<std::string> want; };
  const Case cases[] = {
      {"full", {"--dangerously-skip-permissions"}},
      {"edit", {"--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio"}},
      {"read_only", {"--permission-mode", "dontAsk", "--allowedTools", "Read,Grep,Glob,LS,WebSearch,WebFetch,TodoWrite,NotebookRead"}},
      {"ask", {"--permission-mode", "default", "--permission-prompt-tool", "stdio"}},
  };
  size_t from = 0;
  for (const auto& c : cases) {
    // Removing the log makes its first line belong to this case's start. On the first pass there
    // is no file yet, which fs::remove accepts.
    fs::remove(dirs_.root() + "/fake.jsonl");
    auto sid = create(c.access);
    prompt(sid, "hi");
    size_t at = 0;
    ASSERT_TRUE(events_->wait(kind_is("turn_ended"), 30s, &at, from)) << diag();
    from = at + 1;
    std::ifstream in(dirs_.root() + "/fake.jsonl");
    std::string first;
    std::getline(in, first);
    auto argv = json::parse(first)["argv"].get<std::vector<std::string>>();
    // The wanted arguments must stand side by side and in this order, so a flag followed by
    // another mode's value does not match.
    EXPECT_NE(std::search(argv.begin(), argv.end(), c.want.begin(), c.want.end()), argv.end())
        << c.access << ": " << json(argv).dump();
    auto sess = std::find(argv.begin(), argv.end(), "--session-id");
    EXPECT_NE(sess, argv.end()) << c.access;
  }
}

}  // namespace
