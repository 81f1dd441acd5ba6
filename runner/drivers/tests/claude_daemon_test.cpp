// End to end: the real `corvane-host daemon` runs the real `claude` CLI (or the
// scripted fake) against a fake model API, all in one network namespace with only
// loopback; the test talks to the daemon over its WebSocket as a client does.
// What every agent does (turns, resume, approvals, aborts) is in
// driver_contract_daemon_test.cpp; here what only claude does.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/prerequisite.h"
#include "runner/client/client.h"
#include "runner/agents/tests/daemon_harness.h"
#include "runner/daemon/tests/support.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/fakes/peers.h"
#include "testing/netns/offline.h"

namespace {

using runner::agents::e2e::kind_is;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using runner::protocol::EventEnvelope;

// Runs the daemon with one claude agent, which is either the installed CLI or a given executable,
// and a fake model API that plays the script of the test.
class ClaudeDaemon : public runner::agents::e2e::DaemonFixture {
 protected:
  // Returns false (the test should return) when the CLI is absent or isolation is missing.
  bool setup(json script, const std::string& command = "") {
    // A given command replaces the installed CLI, which then need not be present.
    claude_ = command.empty() ? corvane_testing::peer_binary("claude") : command;
    if (claude_.empty()) return false;
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    if (!corvane_testing::isolated_here()) return false;
    api_ = std::make_unique<corvane_testing::FakeModelApi>(script);
    api_->start();
    // The extra variables are read here, so a test has to fill extra_agent_env_ before it calls
    // setup.
    return start_daemon(json::array({claude_agent(claude_, api_->base_url(), extra_agent_env_)}));
  }

  std::string create(const std::string& access, json extra = json::object()) {
    return DaemonFixture::create("claude", access, std::move(extra));
  }
  // The assertion returns only from this helper. The failure is recorded, but the calling test
  // goes on to its next wait.
  void prompt(const std::string& sid, const std::string& text) {
    auto r = DaemonFixture::prompt(sid, text);
    ASSERT_TRUE(r) << r.error();
  }

  std::string claude_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
  std::map<std::string, std::string> extra_agent_env_;
};

// Has to be a macro so that the return leaves the test itself. A missing CLI is reported as a
// prerequisite; other reasons for a false result just end the test.
#define SETUP_OR_SKIP(...)                                                               \
  do {                                                                                   \
    if (!setup(__VA_ARGS__)) {                                                           \
      if (claude_.empty()) CORVANE_PREREQUISITE_MISSING("claude not installed: run scripts/setup.sh"); \
      return;                                                                            \
    }                                                                                    \
  } while (0)

TEST_F(ClaudeDaemon, InvalidKeyRetriesWithTheCliLogin) {
  CORVANE_RUN_TEST_OFFLINE();
  // The first model request is refused with 401. The second reply is there only to show that
  // nobody asks for it.
  SETUP_OR_SKIP(json::parse(R"([{"status": 401}, {"text": "unused"}])"));
  auto sid = create("ask");
  prompt(sid, "Say pong");
  // The message is compared as well as the kind, so a retry for another reason doesn't satisfy the
  // wait.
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

TEST_F(ClaudeDaemon, UnknownResumeIdFallsBackToANewConversation) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "fresh start"}])"));
  // The id has the form of a real one but belongs to no conversation, so the CLI can't resume it.
  auto sid = create("ask", {{"resume", "00000000-0000-4000-8000-000000000000"}});
  prompt(sid, "hello");
  // The fallback is announced as an error event, and the turn still completes afterwards.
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
  // The session must now hold the id of the new conversation; keeping the unknown one would make
  // the next resume fail again.
  EXPECT_NE((*meta)["native_id"], "00000000-0000-4000-8000-000000000000");
}

TEST_F(ClaudeDaemon, EveryAccessModeRunsATurn) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "a"}, {"text": "b"}, {"text": "c"}, {"text": "d"}])"));
  // Events of all sessions gather in one list. Each wait starts behind the previous turn's end, or
  // it would find that old event again at once.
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
  // An absent fake fails the test, unlike an absent CLI, which counts as a missing prerequisite.
  auto fake = corvane_testing::fake_binary("fake-claude");
  ASSERT_FALSE(fake.empty());
  auto script = dirs_.root() + "/script.json";
  std::ofstream(script) << R"({"turns": [[{"text": "ok"}]]})";
  extra_agent_env_["FAKE_CLAUDE_SCRIPT"] = script;
  extra_agent_env_["FAKE_CLAUDE_LOG"] = dirs_.root() + "/fake.jsonl";
  // The fake takes its turns from its own script file, so the model API gets an empty one.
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
    // With the old log gone, the first line is the argv of the process started for this mode.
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
    // Searches for an unbroken run, so each flag must stand directly before its value.
    EXPECT_NE(std::search(argv.begin(), argv.end(), c.want.begin(), c.want.end()), argv.end())
        << c.access << ": " << json(argv).dump();
    auto sess = std::find(argv.begin(), argv.end(), "--session-id");
    // A new conversation gets its id from the caller in every mode.
    EXPECT_NE(sess, argv.end()) << c.access;
  }
}

}  // namespace
