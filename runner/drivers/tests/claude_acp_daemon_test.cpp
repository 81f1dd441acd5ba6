// End to end with a second, real ACP agent: `claude-code-acp` (over the real
// `claude` CLI) as a custom agent of the real daemon, against FakeModelApi's
// Messages endpoint, all in one network namespace with only loopback.
#include <filesystem>

#include "testing/support/prerequisite.h"
#include "runner/agents/tests/daemon_harness.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/netns/offline.h"

namespace runner::drivers::e2e {

using namespace agents::e2e;

namespace {

namespace fs = std::filesystem;

// Starts the daemon with the ACP adapter as a custom agent whose model calls go to the fake API. A
// test passes the model's scripted replies to setup, then drives the session through the base
// fixture.
class ClaudeAcpDaemon : public DaemonFixture {
 protected:
  // Returns false when a binary is absent, when the network isn't isolated or when the daemon
  // doesn't start. Missing isolation is also recorded as a failure, so such a test can't end
  // quietly.
  bool setup(json script) {
    bin_ = corvane_testing::peer_binary("claude-code-acp");
    claude_ = corvane_testing::peer_binary("claude");
    if (bin_.empty() || claude_.empty()) return false;
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    if (!corvane_testing::isolated_here()) return false;
    api_ = std::make_unique<corvane_testing::FakeModelApi>(script);
    api_->start();
    json env = json::object();
    for (const auto& kv : corvane_testing::claude_env(dirs_, api_->base_url())) {
      // Splitting at the first equals sign keeps any later ones in the value.
      auto eq = kv.find('=');
      auto k = kv.substr(0, eq), v = kv.substr(eq + 1);
      // These variables go into the daemon's own environment and not into the agent's definition,
      // so the agent gets them only as far as the daemon passes them on. All the others are set
      // for this agent alone.
      if (k.rfind("ANTHROPIC_", 0) == 0 || k == "PATH" || k == "HOME" || k == "TMPDIR") daemon_env_[k] = v;
      else env[k] = v;
    }
    env["IS_SANDBOX"] = "1";
    // Points the adapter at the same claude binary that setup looked for.
    env["CLAUDE_CODE_EXECUTABLE"] = claude_;
    return start_daemon(json::array({{{"id", "claude-acp"}, {"name", "Claude Code over ACP"}, {"command", bin_},
                                      {"protocol", "acp"}, {"env", env}}}));
  }
  std::string bin_, claude_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
};

// A macro and not a function, because its return has to leave the test body. Only an absent binary
// is reported as a missing prerequisite.
#define SETUP_OR_SKIP(...)                                                                       \
  do {                                                                                           \
    if (!setup(__VA_ARGS__)) {                                                                   \
      if (bin_.empty() || claude_.empty()) CORVANE_PREREQUISITE_MISSING("peers not installed: run scripts/setup.sh"); \
      return;                                                                                    \
    }                                                                                            \
  } while (0)

TEST_F(ClaudeAcpDaemon, ToolCallKeepsItsInputAndWaitsForAPerson) {
  CORVANE_RUN_TEST_OFFLINE();
  // The model's two replies in order: first the Bash call, then the closing text once the tool
  // result is in.
  SETUP_OR_SKIP(json::parse(R"([
    {"blocks": [{"type": "tool_use", "id": "toolu_a1", "name": "Bash",
                 "input": {"command": "echo hello > out.txt", "description": "Write hello to out.txt"}}]},
    {"text": "all done"}])"));
  auto sid = create("claude-acp", "ask");
  ASSERT_TRUE(prompt(sid, "Please write hello to out.txt"));
  auto ask = events_->wait(kind_is("permission_request"), 90s);
  ASSERT_TRUE(ask) << diag();
  // While the question is open the command must not have run, so the file can't exist yet.
  EXPECT_FALSE(fs::exists(fs::path(dirs_.work()) / "out.txt"));
  auto r = approve(sid, *ask, "allow");
  ASSERT_TRUE(r) << r.error() << "\n" << diag();
  auto ended = events_->wait(kind_is("turn_ended"), 90s);
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  EXPECT_TRUE(fs::exists(fs::path(dirs_.work()) / "out.txt")) << diag();
  auto starts = events_->kinds("tool_start");
  // Exactly one start is expected, with the command in its input, however often the adapter
  // announces the call.
  ASSERT_EQ(starts.size(), 1u) << diag();
  EXPECT_EQ(starts[0]["input"]["command"], "echo hello > out.txt") << diag();
  std::string text;
  // The text may arrive in several pieces, so they are joined before the search.
  for (const auto& d : events_->kinds("text_delta")) text += d["text"].get<std::string>();
  EXPECT_NE(text.find("all done"), std::string::npos) << diag();
}

}  // namespace
}  // namespace runner::drivers::e2e
