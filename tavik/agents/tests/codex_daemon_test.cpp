// End to end: the real `corvane-host daemon` drives the real `codex app-server`
// against FakeModelApi's Responses endpoint, all in one network namespace with
// only loopback; the test is a WebSocket client of the daemon.
#include <filesystem>

#include "testing/support/prerequisite.h"
#include "tavik/agents/tests/daemon_harness.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/netns/offline.h"

namespace tavik::agents::e2e {
namespace {

namespace fs = std::filesystem;

// Fixture that points the real codex at a fake model API through a written config and environment,
// then starts a daemon with codex as its one configured agent.
class CodexDaemon : public DaemonFixture {
 protected:
  bool setup(json script) {
    codex_ = corvane_testing::peer_binary("codex");
    if (codex_.empty()) return false;
    // EXPECT is used because ASSERT needs a void function; the failure is recorded with its
    // explanation, and the next line does the return.
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    if (!corvane_testing::isolated_here()) return false;
    api_ = std::make_unique<corvane_testing::FakeModelApi>(script);
    api_->start();
    // The config names the fake API's URL, so it is written after the API has started and before
    // the daemon can launch codex.
    corvane_testing::write_codex_config(dirs_, api_->base_url());
    json env = json::object();
    for (const auto& kv : corvane_testing::codex_env(dirs_)) {
      // Splits at the first '=' only, so a value may contain more of them: "A=b=c" gives the key A
      // and the value b=c.
      auto eq = kv.find('=');
      auto k = kv.substr(0, eq), v = kv.substr(eq + 1);
      // These four go to the daemon's own environment, the rest into the agent's env entry. Both
      // must be filled before start_daemon below.
      if (k == "PATH" || k == "HOME" || k == "TMPDIR" || k == "LANG") daemon_env_[k] = v;
      else env[k] = v;
    }
    return start_daemon(json::array({{{"id", "codex"}, {"name", "Codex"}, {"command", codex_},
                                      {"protocol", "codex"}, {"env", env}}}));
  }
  std::string answer_of(const json& ended) { return ended.value("text", std::string()); }

  std::string codex_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
};

// The return has to leave the test body, which a function could not do. An empty codex_ marks the
// missing CLI; other setup failures just return.
#define SETUP_OR_SKIP(...)                                                             \
  do {                                                                                 \
    if (!setup(__VA_ARGS__)) {                                                         \
      if (codex_.empty()) CORVANE_PREREQUISITE_MISSING("codex not installed: run scripts/setup.sh"); \
      return;                                                                          \
    }                                                                                  \
  } while (0)

// Scripted model reply that asks for a shell command. Its relative path resolves in the session's
// working directory, where the tests look for out.txt.
const char* kShellCall = R"({"blocks": [{"type": "tool_use", "id": "call_fake_1", "name": "exec_command",
                                         "input": {"cmd": "echo hello > out.txt"}}]})";

TEST_F(CodexDaemon, TextTurnThenResumeAfterADaemonRestart) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "pong through the daemon"}, {"text": "second answer"}])"));
  auto sid = create("codex", "ask");
  ASSERT_TRUE(prompt(sid, "Say pong"));
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  EXPECT_EQ((*ended)["text"], "pong through the daemon");
  std::string streamed;
  for (const auto& d : events_->kinds("text_delta")) streamed += d["text"].get<std::string>();
  EXPECT_EQ(streamed, "pong through the daemon");
  auto meta = request("session.get", {{"session_id", sid}});
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->contains("native_id")) << meta->dump();
  auto native = (*meta)["native_id"].get<std::string>();

  // The first daemon is stopped completely before another one starts, so the second turn can know
  // the first only through what was stored.
  ASSERT_TRUE(stop_daemon()) << daemon_->err();
  ASSERT_TRUE(restart_daemon());
  ASSERT_TRUE(prompt(sid, "And again"));
  auto again = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(again) << diag();
  EXPECT_EQ((*again)["outcome"], "completed") << diag();
  EXPECT_EQ((*again)["text"], "second answer");
  auto calls = api_->model_requests();
  ASSERT_EQ(calls.size(), 2u);
  // The resumed thread carries the first turn to the model.
  EXPECT_NE(calls[1]["body"]["input"].dump().find("pong through the daemon"), std::string::npos);
  auto meta2 = request("session.get", {{"session_id", sid}});
  // The same native_id as before the restart: the thread was resumed, not replaced.
  EXPECT_EQ((*meta2)["native_id"], native);
}

class CodexDaemonApproval : public CodexDaemon, public ::testing::WithParamInterface<bool> {};

TEST_P(CodexDaemonApproval, CommandWaitsForAPerson) {
  CORVANE_RUN_TEST_OFFLINE();
  // The inner braces hold one key and value pair, which the JSON library turns into an object, so
  // the script is two replies: the command, then the closing text.
  SETUP_OR_SKIP(json::array({json::parse(kShellCall), {{"text", "all done"}}}));
  const bool allow = GetParam();
  auto sid = create("codex", "ask");
  ASSERT_TRUE(prompt(sid, "Please write hello to out.txt"));
  auto ask = events_->wait(kind_is("permission_request"));
  ASSERT_TRUE(ask) << diag();
  // The model calls the tool exec_command, but the event names it shell; the title must show the
  // command the person is deciding on.
  EXPECT_EQ((*ask)["tool"], "shell");
  EXPECT_NE((*ask)["title"].get<std::string>().find("echo hello > out.txt"), std::string::npos) << ask->dump();
  EXPECT_FALSE(fs::exists(fs::path(dirs_.work()) / "out.txt"));
  auto r = approve(sid, *ask, allow ? "allow" : "deny");
  ASSERT_TRUE(r) << r.error();
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  EXPECT_EQ((*ended)["text"], "all done");
  auto ends = events_->kinds("tool_end");
  ASSERT_EQ(ends.size(), 1u) << diag();
  EXPECT_EQ(ends[0]["ok"], allow) << diag();
  EXPECT_EQ(fs::exists(fs::path(dirs_.work()) / "out.txt"), allow);
  // Two requests for allow and deny alike: the outcome of the command goes back to the model as a
  // function_call_output, and the model then gives the closing text.
  auto calls = api_->model_requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1]["body"]["input"].dump().find("function_call_output"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AllowAndDeny, CodexDaemonApproval, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Allow" : "Deny"; });

// The abort arrives while the command still waits for a decision. The turn must end as aborted
// instead of hanging, and the command must leave no file.
TEST_F(CodexDaemon, InterruptWhileAskingAbortsTheTurn) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::array({json::parse(kShellCall), {{"text", "unused"}}}));
  auto sid = create("codex", "ask");
  ASSERT_TRUE(prompt(sid, "Please write"));
  ASSERT_TRUE(events_->wait(kind_is("permission_request"))) << diag();
  auto r = request("session.abort", {{"session_id", sid}});
  ASSERT_TRUE(r) << r.error();
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "aborted") << diag();
  EXPECT_FALSE(fs::exists(fs::path(dirs_.work()) / "out.txt"));
}

// A steered message must join the turn in progress. The first reply is held back for 1500 ms to
// keep that turn open while the message is sent.
TEST_F(CodexDaemon, SteeringReachesTheRunningTurn) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "first part", "delay_ms": 1500}, {"text": "steered answer"}])"));
  auto sid = create("codex", "ask");
  ASSERT_TRUE(prompt(sid, "Start something"));
  // Waiting for the first model request makes sure the turn is really running; a message sent
  // earlier might not find a turn to steer.
  ASSERT_TRUE(api_->wait_for_model_requests(1, 30s)) << diag();
  auto r = prompt(sid, "Also mention cats", {{"mode", "steer"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(events_->wait(kind_is("steered"))) << diag();
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  auto calls = api_->model_requests();
  // One turn but two model requests, the second carrying the steered text. The absence of queued
  // events shows that the message was not put off to a later turn.
  ASSERT_EQ(calls.size(), 2u) << diag();
  EXPECT_NE(calls[1]["body"]["input"].dump().find("Also mention cats"), std::string::npos);
  EXPECT_TRUE(events_->kinds("queued").empty());
}

TEST_F(CodexDaemon, UnauthorizedFailsTheTurnAndTheSessionGoesOn) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"status": 401}, {"text": "back again"}])"));
  auto sid = create("codex", "ask");
  ASSERT_TRUE(prompt(sid, "Say pong"));
  // Receives the index of the failed turn's event. The second wait starts one past it, or it would
  // return the failed turn again instead of the new one.
  size_t at = 0;
  auto ended = events_->wait(kind_is("turn_ended"), 60s, &at);
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "failed") << diag();
  EXPECT_NE((*ended)["error"].dump().find("401"), std::string::npos) << ended->dump();
  ASSERT_TRUE(prompt(sid, "Try again"));
  auto next = events_->wait(kind_is("turn_ended"), 60s, nullptr, at + 1);
  ASSERT_TRUE(next) << diag();
  EXPECT_EQ((*next)["outcome"], "completed") << diag();
  EXPECT_EQ((*next)["text"], "back again");
}

TEST_F(CodexDaemon, ModelListFromTheAppServerThenFromTheCache) {
  CORVANE_RUN_TEST_OFFLINE();
  // No replies are scripted, as listing models takes no model turn.
  SETUP_OR_SKIP(json::array());
  auto first = request("agents.models", {{"agent", "codex"}});
  ASSERT_TRUE(first) << first.error() << "\n" << diag();
  EXPECT_EQ((*first)["cached"], false) << first->dump();
  ASSERT_TRUE((*first)["models"].is_array());
  ASSERT_FALSE((*first)["models"].empty()) << first->dump();
  for (const auto& m : (*first)["models"]) {
    EXPECT_TRUE(m["id"].is_string()) << m.dump();
    EXPECT_TRUE(m.contains("efforts")) << m.dump();
  }
  // The same request again must be answered from the cache, with an identical list.
  auto second = request("agents.models", {{"agent", "codex"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["cached"], true);
  EXPECT_EQ((*second)["models"], (*first)["models"]);
  EXPECT_TRUE(fs::exists(home_.home / "models-cache.json"));
  // An unknown agent gives an error that names the id, not an empty list.
  auto unknown = request("agents.models", {{"agent", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().chain().find("unknown agent `nope`"), std::string::npos) << unknown.error();
}

}  // namespace
}  // namespace tavik::agents::e2e
