// End to end: the real `corvane-host daemon` runs the scripted one-shot agent as
// a custom agent of the cursor protocol; one process per turn, the agent's
// session id carried from one turn to the next.
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

#include "runner/agents/tests/daemon_harness.h"
#include "testing/support/prerequisite.h"

namespace runner::drivers::e2e {

using namespace agents::e2e;

namespace {

namespace fs = std::filesystem;

const std::string kFake = std::string(CORVANE_PEERS_DIR) + "/agents/fake-oneshot.mjs";

class OneShotDaemon : public DaemonFixture {
 protected:
  void SetUp() override {
    if (!corvane_testing::program_on_path("node")) CORVANE_PREREQUISITE_MISSING("node is not installed (scripts/setup.sh installs it)");
  }
  bool setup(json script, const std::string& protocol = "cursor") {
    std::ofstream(dirs_.root() + "/script.json") << script.dump();
    for (const auto& kv : corvane_testing::hermetic_env(dirs_)) {
      auto eq = kv.find('=');
      daemon_env_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    json env = {{"FAKE_ONESHOT_SCRIPT", dirs_.root() + "/script.json"}, {"FAKE_ONESHOT_LOG", dirs_.root() + "/log.jsonl"}};
    return start_daemon(json::array({{{"id", "cursor"}, {"name", "Cursor (scripted)"}, {"command", kFake},
                                      {"protocol", protocol}, {"env", env}}}));
  }
  std::vector<json> log() {
    std::vector<json> out;
    std::ifstream in(dirs_.root() + "/log.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
};

TEST_F(OneShotDaemon, TurnsCarryTheAgentsSessionAndAnAbortStopsAHangingRun) {
  ASSERT_TRUE(setup(json::parse(R"({"turns": [
      [{"line": {"type": "system", "session_id": "cur-42", "model": "m"}},
       {"line": {"type": "assistant", "timestamp_ms": 1, "message": {"content": [{"text": "first"}]}}},
       {"line": {"type": "result", "result": "first", "usage": {"n": 1}}}],
      [{"line": {"type": "assistant", "message": {"content": [{"text": "second"}]}}},
       {"line": {"type": "result", "result": "second"}}],
      [{"line": {"type": "assistant", "timestamp_ms": 2, "message": {"content": [{"text": "stuck"}]}}},
       {"close_stdout": true}]]})")));
  auto sid = create("cursor", "edit");
  ASSERT_TRUE(prompt(sid, "one"));
  size_t at = 0;
  auto first = events_->wait(kind_is("turn_ended"), 30s, &at);
  ASSERT_TRUE(first) << diag();
  EXPECT_EQ((*first)["outcome"], "completed") << diag();
  ASSERT_TRUE(prompt(sid, "two"));
  auto second = events_->wait(kind_is("turn_ended"), 30s, &at, at + 1);
  ASSERT_TRUE(second) << diag();
  EXPECT_EQ((*second)["outcome"], "completed") << diag();
  EXPECT_EQ((*second)["text"], "second") << diag();
  auto meta = request("session.get", {{"session_id", sid}});
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["native_id"], "cur-42");
  auto l = log();
  ASSERT_GE(l.size(), 2u);
  auto argv = l[1]["argv"].get<std::vector<std::string>>();
  auto r = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(r, argv.end());
  EXPECT_EQ(*(r + 1), "cur-42");
  EXPECT_EQ(argv.back(), "two");

  // A run that closed its output and runs on: the abort ends the turn promptly.
  ASSERT_TRUE(prompt(sid, "three"));
  ASSERT_TRUE(events_->wait([](const json& e) { return e["kind"] == "text_delta" && e["text"] == "stuck"; }, 30s))
      << diag();
  ASSERT_TRUE(request("session.abort", {{"session_id", sid}}));
  auto third = events_->wait(kind_is("turn_ended"), 20s, nullptr, at + 1);
  ASSERT_TRUE(third) << diag();
  EXPECT_EQ((*third)["outcome"], "aborted") << diag();
}

// A pi run that never reads its stdin, with a prompt far larger than a pipe
// holds: the prompt write is stuck, and the abort still ends the child and the turn.
TEST_F(OneShotDaemon, AbortKillsARunThatHasNotReadItsPrompt) {
  ASSERT_TRUE(setup(json::parse(R"({"no_stdin": true, "turns": [[{"hang": true}]]})"), "pi"));
  auto sid = create("cursor", "edit");
  std::string big(3u << 20, 'p');
  std::thread sender([&] { (void)prompt(sid, big); });
  std::optional<int> pid;
  corvane_testing::eventually(
      [&] {
        auto l = log();
        if (!l.empty()) pid = l.back()["pid"].get<int>();
        return pid.has_value();
      },
      20s);
  ASSERT_TRUE(pid) << diag();
  ASSERT_TRUE(request("session.abort", {{"session_id", sid}})) << diag();
  auto ended = events_->wait(kind_is("turn_ended"), 20s);
  sender.join();
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "aborted") << diag();
  EXPECT_TRUE(corvane_testing::eventually([&] { return ::kill(*pid, 0) != 0 && errno == ESRCH; }, 10s))
      << "the agent outlived the abort";
}

}  // namespace
}  // namespace runner::drivers::e2e
