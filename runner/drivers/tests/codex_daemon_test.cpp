// End to end: the real `corvane-host daemon` drives the real `codex app-server`
// against FakeModelApi's Responses endpoint, all in one network namespace with
// only loopback; the test is a WebSocket client of the daemon. What every
// agent does (turns, resume, approvals, aborts) is in driver_contract_daemon_test.cpp;
// here what only codex does.
#include <filesystem>

#include "testing/support/prerequisite.h"
#include "runner/agents/tests/daemon_harness.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/netns/offline.h"

namespace runner::drivers::e2e {

using namespace agents::e2e;

namespace {

namespace fs = std::filesystem;

// Starts the daemon with codex as its one agent, sends it prompts and requests as a client, and
// checks both the events the daemon reports and the requests codex made to the fake model API.
// setup has to succeed before a test creates a session, since it starts the API first and passes
// its address to the agent's definition. After that a test prompts, waits in events_ for the kind
// of event it needs, and reads the recorded model requests once the turn has ended.
class CodexDaemon : public DaemonFixture {
 protected:
  bool setup(json script) {
    codex_ = corvane_testing::peer_binary("codex");
    if (codex_.empty()) return false;
    // Missing isolation counts as a failure, while a missing CLI, handled just above, is left to
    // SETUP_OR_SKIP to report.
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    if (!corvane_testing::isolated_here()) return false;
    api_ = std::make_unique<corvane_testing::FakeModelApi>(script);
    api_->start();
    return start_daemon(json::array({codex_agent(codex_, api_->base_url())}));
  }
  std::string answer_of(const json& ended) { return ended.value("text", std::string()); }

  std::string codex_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
};

// Variadic, because the preprocessor splits arguments at commas inside braces; the pieces are
// joined again in the call to setup.
#define SETUP_OR_SKIP(...)                                                             \
  do {                                                                                 \
    if (!setup(__VA_ARGS__)) {                                                         \
      if (codex_.empty()) CORVANE_PREREQUISITE_MISSING("codex not installed: run scripts/setup.sh"); \
      return;                                                                          \
    }                                                                                  \
  } while (0)

TEST_F(CodexDaemon, SteeringReachesTheRunningTurn) {
  CORVANE_RUN_TEST_OFFLINE();
  // The first reply is held back for 1500 ms, which leaves the turn running long enough for the
  // steering prompt to arrive.
  SETUP_OR_SKIP(json::parse(R"([{"text": "first part", "delay_ms": 1500}, {"text": "steered answer"}])"));
  auto sid = create("codex", "ask");
  ASSERT_TRUE(prompt(sid, "Start something"));
  // Once the model has been asked, the turn is certainly running. Steering before that could find
  // no turn to join.
  ASSERT_TRUE(api_->wait_for_model_requests(1, 30s)) << diag();
  auto r = prompt(sid, "Also mention cats", {{"mode", "steer"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(events_->wait(kind_is("steered"))) << diag();
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  auto calls = api_->model_requests();
  // One turn made both requests: the one that was waiting, and a second one that carries the
  // steered text.
  ASSERT_EQ(calls.size(), 2u) << diag();
  EXPECT_NE(calls[1]["body"]["input"].dump().find("Also mention cats"), std::string::npos);
  // The prompt joined the running turn; had it been put off to a turn of its own, a "queued" event
  // would show here.
  EXPECT_TRUE(events_->kinds("queued").empty());
}

TEST_F(CodexDaemon, UnauthorizedFailsTheTurnAndTheSessionGoesOn) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"status": 401}, {"text": "back again"}])"));
  auto sid = create("codex", "ask");
  ASSERT_TRUE(prompt(sid, "Say pong"));
  // Receives the position of the matching event. The later wait begins at at + 1, as otherwise it
  // would find the first turn_ended again.
  size_t at = 0;
  auto ended = events_->wait(kind_is("turn_ended"), 60s, &at);
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "failed") << diag();
  // Searches the dumped JSON, so the check holds whether the error is a plain string or an object.
  EXPECT_NE((*ended)["error"].dump().find("401"), std::string::npos) << ended->dump();
  ASSERT_TRUE(prompt(sid, "Try again"));
  auto next = events_->wait(kind_is("turn_ended"), 60s, nullptr, at + 1);
  ASSERT_TRUE(next) << diag();
  EXPECT_EQ((*next)["outcome"], "completed") << diag();
  EXPECT_EQ((*next)["text"], "back again");
}

TEST_F(CodexDaemon, ModelListFromTheAppServerThenFromTheCache) {
  CORVANE_RUN_TEST_OFFLINE();
  // No scripted replies, since listing models runs no turn.
  SETUP_OR_SKIP(json::array());
  auto first = request("agents.models", {{"agent", "codex"}});
  ASSERT_TRUE(first) << first.error() << "\n" << diag();
  EXPECT_EQ((*first)["cached"], false) << first->dump();
  ASSERT_TRUE((*first)["models"].is_array());
  ASSERT_FALSE((*first)["models"].empty()) << first->dump();
  for (const auto& m : (*first)["models"]) {
    EXPECT_TRUE(m["id"].is_string()) << m.dump();
    // The key has to be present, but its value is left open.
    EXPECT_TRUE(m.contains("efforts")) << m.dump();
  }
  auto second = request("agents.models", {{"agent", "codex"}});
  ASSERT_TRUE(second) << second.error();
  // The same request again must be served from the cache, with a list equal to the first one.
  EXPECT_EQ((*second)["cached"], true);
  EXPECT_EQ((*second)["models"], (*first)["models"]);
  EXPECT_TRUE(fs::exists(home_.home / "models-cache.json"));
  // An unknown agent is refused with an error that names it, even though a cache now exists.
  auto unknown = request("agents.models", {{"agent", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().chain().find("unknown agent `nope`"), std::string::npos) << unknown.error();
}

}  // namespace
}  // namespace runner::drivers::e2e
