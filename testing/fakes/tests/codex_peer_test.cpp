// The real `codex app-server` from npm against FakeModelApi's Responses endpoint,
// both inside one network namespace with only `lo`.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/prerequisite.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/fakes/peer_process.h"
#include "testing/fakes/peers.h"
#include "testing/netns/offline.h"

namespace corvane_testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A response carries the request's id and no `method`. The `method` test keeps out a request sent
// by the server that happens to use the same number.
auto reply_to(int id) {
  return [id](const json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); };
}

// Fixture for one app-server process talking to one in-process fake. start() fills the members and
// has to succeed before start_turn() or dump() is used, since both dereference `p_`.
class CodexPeer : public ::testing::Test {
 protected:
  // Starts the fake and `codex app-server`, then initialize and thread/start.
  // Returns false when the test should stop (skipped, or a failure was recorded).
  bool start(const json& script) {
    // `codex_` stays empty when no binary is found. START_OR_SKIP reads it afterwards to tell a
    // missing install from a failure already recorded.
    codex_ = peer_binary("codex");
    if (codex_.empty()) return false;
    // ASSERT_* returns void and does not compile in a function returning bool. So a check that
    // must stop the setup is an EXPECT_* followed by a plain `if` on the same condition.
    EXPECT_TRUE(isolated_here()) << isolation_problem_here();  // never start the CLI otherwise
    if (!isolated_here()) return false;
    api_ = std::make_unique<FakeModelApi>(script);
    // The order matters: base_url() goes into the config, so the fake starts first, and the config
    // is on disk before the CLI is launched.
    api_->start();
    write_codex_config(dirs_, api_->base_url());
    p_ = std::make_unique<PeerProcess>(PeerSpec{{codex_, "app-server"}, codex_env(dirs_), dirs_.work()});

    // Codex's own dialect of JSON-RPC: no "jsonrpc" member.
    p_->write_json({{"id", 1}, {"method", "initialize"},
                    {"params", {{"clientInfo", {{"name", "corvane-tests"}, {"title", "Corvane tests"}, {"version", "0.0.1"}}},
                                {"capabilities", {{"experimentalApi", false}}}}}});
    // The handshake is sequential: the initialize reply is awaited before `initialized` and
    // thread/start go out. Lines that are not the reply are passed over.
    auto init = p_->read_json_until(reply_to(1), 30s);
    EXPECT_TRUE(init && init->contains("result")) << dump();
    if (!init || !init->contains("result")) return false;
    // Shows that the CLI took its home from the test's own directories. A mismatch is recorded but
    // does not stop the setup.
    EXPECT_EQ((*init)["result"]["codexHome"], dirs_.codex_home());
    // A notification has no id, so there is no reply to wait for.
    p_->write_json({{"method", "initialized"}});

    // With approvals set to `never`, the tests do not have to answer approval requests in the
    // middle of a turn.
    p_->write_json({{"id", 2}, {"method", "thread/start"},
                    {"params", {{"cwd", dirs_.work()}, {"approvalPolicy", "never"}, {"sandbox", "workspace-write"}}}});
    auto thread = p_->read_json_until(reply_to(2), 30s);
    EXPECT_TRUE(thread && thread->contains("result")) << dump();
    if (!thread || !thread->contains("result")) return false;
    thread_id_ = (*thread)["result"]["thread"]["id"];
    return !thread_id_.empty();
  }

  // Sends the prompt and returns without reading the reply; the tests wait for `turn/completed`
  // and the reply to id 3 goes by on the way. The id is fixed, so a second turn in one test would
  // reuse it.
  void start_turn(const std::string& text) {
    p_->write_json({{"id", 3}, {"method", "turn/start"},
                    {"params", {{"threadId", thread_id_},
                                {"input", json::array({{{"type", "text"}, {"text", text}, {"text_elements", json::array()}}})}}}});
  }

  // Failure text for the assertions: the transcript with lines cut to 300 bytes, then stderr in
  // full.
  std::string dump() const {
    std::string out;
    for (const auto& l : p_->transcript()) out += l.substr(0, 300) + "\n";
    return out + "stderr: " + p_->stderr_text();
  }

  // Members are destroyed in reverse order, so the process handle goes before the fake it talks
  // to, and the directories go last.
  PeerDirs dirs_;
  std::string codex_, thread_id_;
  std::unique_ptr<FakeModelApi> api_;
  std::unique_ptr<PeerProcess> p_;
};

// This is a macro because its `return` has to leave the test body, which a helper function could
// not do. The do/while makes it a single statement.
#define START_OR_SKIP(script)                                                              \
  do {                                                                                     \
    if (!start(script)) {                                                                  \
      if (codex_.empty()) CORVANE_PREREQUISITE_MISSING("codex not installed: run scripts/setup.sh");     \
      return;                                                                              \
    }                                                                                      \
  } while (0)

TEST_F(CodexPeer, AppServerTextTurnStreamsDeltasAndCompletes) {
  CORVANE_RUN_TEST_OFFLINE();
  START_OR_SKIP(json::array({{{"text", "pong from the local model"}}}));
  start_turn("Say pong");
  std::string deltas;
  // The predicate also collects: it sees the messages that come before the end of the turn, so the
  // deltas are joined in arrival order. Replies without a `method` read as "" and match neither
  // name.
  auto done = p_->read_json_until([&](const json& m) {
    const std::string method = m.value("method", "");
    if (method == "item/agentMessage/delta") deltas += m["params"]["delta"].get<std::string>();
    return method == "turn/completed";
  }, 30s);
  ASSERT_TRUE(done) << dump();
  EXPECT_EQ(deltas, "pong from the local model");
  EXPECT_EQ((*done)["params"]["threadId"], thread_id_);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "completed") << done->dump();

  auto calls = api_->model_requests();
  // One text turn costs one model call. This is an ASSERT because calls[0] is indexed below.
  ASSERT_EQ(calls.size(), 1u) << dump();
  EXPECT_EQ(calls[0]["path"], "/v1/responses");
  EXPECT_EQ(calls[0]["body"]["stream"], true);
  EXPECT_NE(calls[0]["body"]["input"].dump().find("Say pong"), std::string::npos);
  // End of input is the request to shut down, and a clean exit is expected.
  p_->close_stdin();
  EXPECT_EQ(p_->wait(10s), 0) << dump();
}

TEST_F(CodexPeer, ScriptedUnauthorizedFailsTheTurnAndTheServerStaysUp) {
  CORVANE_RUN_TEST_OFFLINE();
  START_OR_SKIP(json::array({{{"status", 401}}}));
  start_turn("Say pong");
  bool saw_error = false;
  // Reading stops at `turn/completed`, so the `error` notification has to arrive before it to be
  // seen.
  auto done = p_->read_json_until([&](const json& m) {
    if (m.value("method", "") == "error") saw_error = true;
    return m.value("method", "") == "turn/completed";
  }, 30s);
  ASSERT_TRUE(done) << dump();
  EXPECT_TRUE(saw_error) << dump();
  EXPECT_EQ((*done)["params"]["turn"]["status"], "failed") << done->dump();
  EXPECT_NE((*done)["params"]["turn"]["error"].dump().find("401"), std::string::npos) << done->dump();
  EXPECT_EQ(api_->model_requests().size(), 1u) << "request_max_retries = 0 means no retry";
  // nullopt means still running after 100 ms. Stdin is still open here, so end of input cannot
  // explain an exit.
  EXPECT_EQ(p_->wait(100ms), std::nullopt) << "app-server exited after a failed turn";
}

}  // namespace
}  // namespace corvane_testing
