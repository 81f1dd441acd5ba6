// End to end: the real `corvane-host daemon` runs our scripted ACP agent (on the
// ACP SDK) registered as a custom agent; the test is a WebSocket client. What
// every agent does (turns, resume, approvals, aborts, a crash) is in
// driver_contract_daemon_test.cpp; here what only ACP agents do.
#include <filesystem>
#include <fstream>

#include "runner/agents/tests/daemon_harness.h"
#include "testing/support/prerequisite.h"

namespace runner::drivers::e2e {

using namespace agents::e2e;

namespace {

namespace fs = std::filesystem;

const std::string kAgentScript = std::string(CORVANE_PEERS_DIR) + "/agents/fake-acp-agent.mjs";

// Registers the scripted agent with the daemon as "fake-acp". The script goes in through a file
// named in the agent's environment, and what the agent saw comes back through `log`.
class AcpDaemon : public DaemonFixture {
 protected:
  void SetUp() override {
    auto node = corvane_testing::program_on_path("node");
    if (!node) CORVANE_PREREQUISITE_MISSING("node is not installed (scripts/setup.sh installs it)");
    node_ = node->string();
  }
  bool setup(json script) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the daemon can start the agent.
    std::ofstream(dirs_.root() + "/script.json") << script.dump();
    for (const auto& kv : corvane_testing::hermetic_env(dirs_)) {
      // Splits at the first '=' only, so "A=b=c" gives the key "A" and the value "b=c". The
      // environment has to be filled before `start_daemon`.
      auto eq = kv.find('=');
      daemon_env_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    json env = {{"FAKE_ACP_SCRIPT", dirs_.root() + "/script.json"}, {"FAKE_ACP_LOG", dirs_.root() + "/log.jsonl"}};
    return start_daemon(json::array({{{"id", "fake-acp"}, {"name", "Fake ACP"}, {"command", node_},
                                      {"args", json::array({kAgentScript})}, {"protocol", "acp"}, {"env", env}}}));
  }
  // Reads the file afresh on each call, one JSON value a line; with no file yet the list is empty.
  std::vector<json> log() {
    std::vector<json> out;
    std::ifstream in(dirs_.root() + "/log.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  std::string node_;
};

// Variadic because the commas in a braced script would otherwise split it into several macro
// arguments. As a macro, its assertion also ends the test itself, not just a helper.
#define SETUP(...) ASSERT_TRUE(setup(__VA_ARGS__))

// One scripted step in which the agent asks permission for a command, offering exactly `options`.
json ask_step(json options) {
  return {{"ask", {{"toolCall", {{"toolCallId", "c1"}, {"title", "Write hello"}, {"kind", "execute"},
                                 {"rawInput", {{"command", "echo hello > out.txt"}}}}},
                   {"options", std::move(options)}}}};
}

const json kOnceOrReject = json::parse(R"([{"optionId": "once", "name": "Allow", "kind": "allow_once"},
                                           {"optionId": "no", "name": "Reject", "kind": "reject_once"}])");

TEST_F(AcpDaemon, OneAllowDoesNotBecomeAStandingGrant) {
  json only_always = json::parse(R"([{"optionId": "always", "name": "Always", "kind": "allow_always"},
                                      {"optionId": "no", "name": "Reject", "kind": "reject_once"}])");
  SETUP({{"turns", json::array({json::array({ask_step(only_always), {{"text", "ran"}}})})}});
  auto sid = create("fake-acp", "ask");
  ASSERT_TRUE(prompt(sid, "go"));
  auto ask = events_->wait(kind_is("permission_request"));
  ASSERT_TRUE(ask) << diag();
  // The choices follow what the agent offered: allow_always appears as "allow_session" and
  // reject_once as "deny". No allow_once was offered, so there is no "allow".
  EXPECT_EQ((*ask)["options"], (json{"allow_session", "deny"}));
  auto once = approve(sid, *ask, "allow");
  ASSERT_FALSE(once) << "a single allow must not pick allow_always";
  EXPECT_NE(once.error().chain().find("allow_always"), std::string::npos) << once.error();
  // The refused answer must not be announced as a decision, or clients would drop a request that
  // is still open.
  EXPECT_TRUE(events_->kinds("permission_resolved").empty());
  // The request is still open: the person decides again.
  ASSERT_TRUE(approve(sid, *ask, "deny"));
  auto ended = events_->wait(kind_is("turn_ended"));
  ASSERT_TRUE(ended) << diag();
  // The agent's own log shows what reached it: a single outcome, "no". Had the refused allow been
  // sent too, a second entry would stand before it.
  std::vector<std::string> chosen;
  for (const auto& l : log())
    if (l.contains("permission")) chosen.push_back(l["permission"]["outcome"].value("optionId", "cancelled"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"no"}));
}

TEST_F(AcpDaemon, ModelsFromASessionReply) {
  // The option of category "model" supplies the models, and the values of the "thought_level"
  // option become the efforts of both, as neither is tied to one model.
  SETUP(json::parse(R"({"capabilities": {"sessionCapabilities": {"close": {}}},
    "session": {"configOptions": [
      {"id": "model", "category": "model", "currentValue": "m1",
       "options": [{"value": "m1", "name": "Model One"}, {"value": "m2", "name": "Model Two"}]},
      {"id": "effort", "category": "thought_level", "options": [{"value": "low"}, {"value": "high"}]}]}})"));
  auto r = request("agents.models", {{"agent", "fake-acp"}, {"force", true}});
  ASSERT_TRUE(r) << r.error() << "\n" << diag();
  EXPECT_EQ((*r)["models"], json::parse(R"([{"id":"m1","name":"Model One","efforts":["low","high"]},
                                            {"id":"m2","name":"Model Two","efforts":["low","high"]}])"));
  // The log is read once, right after the reply, so the close must have reached the agent by then.
  bool closed = false;
  for (const auto& l : log())
    if (l.value("method", "") == "session/close") closed = true;
  EXPECT_TRUE(closed) << "the probe's session is closed when the agent offers that";
}

}  // namespace
}  // namespace runner::drivers::e2e
