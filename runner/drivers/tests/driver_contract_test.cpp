// One contract for every driver, run against each protocol's scripted agent:
// fake-claude (testing/fakes) and the node fakes of testing/peers/agents for
// codex's app server, ACP and the one-shot CLIs. A scenario is written once in
// abstract steps; `Peer` turns them into its agent's script and states what
// its driver reports where protocols differ by design. What only one driver
// does stays in that driver's own file.
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "runner/drivers/frame_reader.h"
#include "runner/agents/registry.h"
#include "runner/agents/shellenv.h"
#include "runner/drivers/tests/driver_harness.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/fakes/peers.h"
#include "testing/netns/offline.h"
#include "testing/support/prerequisite.h"

namespace runner::drivers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::AgentEvent;
using namespace std::chrono_literals;

// One step of a scripted turn.
struct Step {
  enum Kind { Text, Ask, HugeLine, Crash } kind;
  std::string text;  // Text: the words; Crash: the last stderr line
};

const std::string kPeers = CORVANE_PEERS_DIR;
constexpr const char* kCommand = "echo hello > out.txt";

class Peer {
 public:
  virtual ~Peer() = default;
  // Why the agent cannot run here; empty when it can.
  virtual std::string missing() const { return corvane_testing::program_on_path("node") ? "" : "node is not installed"; }
  // The spec that starts the agent on `turns` (one list of steps per turn), its files in `dir`.
  virtual LaunchSpec spec(const std::vector<std::vector<Step>>& turns, testutil::TempDir& dir,
                          corvane_testing::EnvScope& env) = 0;
  // A process per turn (the one-shot CLIs) rather than one for the session.
  virtual bool per_turn() const { return false; }
  // A real CLI runs each test offline, in a network namespace of its own.
  virtual bool real() const { return false; }
  // The tool a request to run `kCommand` names.
  virtual std::string command_tool() const { return "Bash"; }
  // How a turn interrupted while asking ends.
  virtual std::string interrupted_outcome() const { return "failed"; }
  // After a decision on running `kCommand` (`denied`: refused by the person, not
  // withdrawn): whether it ran, where the agent really runs commands.
  virtual void expect_ran(const testutil::DriverHarness&, bool ran, bool denied) {}

 protected:
  // The agent's own steps for a text or a request, appended to `steps`.
  virtual void add_own(json& steps, const Step& s) = 0;
  // Every fake takes the same steps for a huge line and a crash.
  void add(json& steps, const Step& s) {
    if (s.kind == Step::HugeLine) {
      steps.push_back({{"huge_line", kFrameLimitBytes}});
    } else if (s.kind == Step::Crash) {
      steps.push_back({{"stderr", s.text}});
      steps.push_back({{"exit", 3}});
    } else {
      add_own(steps, s);
    }
  }
  // Every turn in the agent's own steps.
  json turns_of(const std::vector<std::vector<Step>>& turns) {
    json out = json::array();
    for (const auto& t : turns) {
      json steps = json::array();
      for (const auto& s : t) add(steps, s);
      out.push_back(steps);
    }
    return out;
  }
};

LaunchSpec base_spec(LaunchSpec s, testutil::TempDir& dir) {
  s.cwd = dir.path().string();
  s.access = "ask";
  s.tool_output_limit = 16384;
  s.generation = 11;
  return s;
}

class ClaudePeer final : public Peer {
 public:
  std::string missing() const override {
    return corvane_testing::fake_binary("fake-claude").empty() ? "fake-claude is not built" : "";
  }
  LaunchSpec spec(const std::vector<std::vector<Step>>& turns, testutil::TempDir& dir,
                  corvane_testing::EnvScope& env) override {
    json script_turns = turns_of(turns);
    auto file = dir.write("claude-script.json", json{{"turns", script_turns}}.dump());
    env.set("TAVIK_CLAUDE_BIN", corvane_testing::fake_binary("fake-claude").c_str());
    env.set("FAKE_CLAUDE_SCRIPT", file.c_str());
    LaunchSpec s;
    s.def = *agents::find_def(config::Config{}, "claude");
    return base_spec(std::move(s), dir);
  }

 private:
  void add_own(json& steps, const Step& s) override {
    switch (s.kind) {
      case Step::Text: steps.push_back({{"text", s.text}}); break;
      case Step::Ask:
        steps.push_back({{"tool", {{"name", "Bash"}, {"id", "toolu_1"}, {"input", {{"command", kCommand}}}}},
                         {"description", "List files"}, {"output", "a b"}});
        break;
      default: break;
    }
  }
};

class CodexPeer final : public Peer {
 public:
  std::string command_tool() const override { return "shell"; }
  LaunchSpec spec(const std::vector<std::vector<Step>>& turns, testutil::TempDir& dir,
                  corvane_testing::EnvScope& env) override {
    json script_turns = turns_of(turns);
    auto file = dir.write("codex-script.json", json{{"turns", script_turns}}.dump());
    env.set("TAVIK_CODEX_BIN", (kPeers + "/agents/fake-codex-app-server.mjs").c_str());
    LaunchSpec s;
    s.def = *agents::find_def(config::Config{}, "codex");
    s.def.env = {{"FAKE_CODEX_SCRIPT", file.string()}};
    return base_spec(std::move(s), dir);
  }

 private:
  void add_own(json& steps, const Step& s) override {
    switch (s.kind) {
      case Step::Text:
        steps.push_back(
            {{"notify", {{"method", "item/agentMessage/delta"}, {"params", {{"itemId", "m"}, {"delta", s.text}}}}}});
        break;
      case Step::Ask:
        steps.push_back({{"request", {{"method", "item/commandExecution/requestApproval"},
                                      {"params", {{"command", kCommand}, {"itemId", "c"}}}}}});
        break;
      default: break;
    }
  }
};

class AcpPeer final : public Peer {
 public:
  std::string command_tool() const override { return "execute"; }
  std::string interrupted_outcome() const override { return "aborted"; }
  LaunchSpec spec(const std::vector<std::vector<Step>>& turns, testutil::TempDir& dir,
                  corvane_testing::EnvScope&) override {
    json script_turns = turns_of(turns);
    auto file = dir.write("acp-script.json", json{{"turns", script_turns}}.dump());
    LaunchSpec s;
    s.def.id = "fake-acp";
    s.def.name = "Fake ACP";
    s.def.bins = {"node"};
    s.def.args = {kPeers + "/agents/fake-acp-agent.mjs"};
    s.def.env = {{"FAKE_ACP_SCRIPT", file.string()}};
    s.def.protocol = Protocol::Acp;
    return base_spec(std::move(s), dir);
  }

 private:
  void add_own(json& steps, const Step& s) override {
    switch (s.kind) {
      case Step::Text: steps.push_back({{"text", s.text}}); break;
      case Step::Ask:
        steps.push_back({{"ask", {{"toolCall", {{"toolCallId", "c1"}, {"title", "List files"}, {"kind", "execute"},
                                                {"rawInput", {{"command", kCommand}}}}},
                                  {"options", json::parse(R"([{"optionId": "y", "kind": "allow_once"},
                                                              {"optionId": "n", "kind": "reject_once"}])")}}}});
        break;
      default: break;
    }
  }
};

// cursor-agent's stream JSON; a turn that does not crash ends with its result line.
class OneShotPeer final : public Peer {
 public:
  bool per_turn() const override { return true; }
  LaunchSpec spec(const std::vector<std::vector<Step>>& turns, testutil::TempDir& dir,
                  corvane_testing::EnvScope& env) override {
    json script_turns = json::array();
    for (const auto& t : turns) {
      json steps = json::array({{{"line", {{"type", "system"}, {"session_id", "cur-1"}}}}});
      std::string answer;
      bool crashed = false;
      for (const auto& s : t) {
        if (s.kind == Step::Text) answer += s.text;
        crashed = crashed || s.kind == Step::Crash;
        add(steps, s);
      }
      if (!crashed) steps.push_back({{"line", {{"type", "result"}, {"result", answer}}}});
      script_turns.push_back(steps);
    }
    auto file = dir.write("oneshot-script.json", json{{"turns", script_turns}}.dump());
    env.set("TAVIK_CURSOR_BIN", (kPeers + "/agents/fake-oneshot.mjs").c_str());
    env.set("FAKE_ONESHOT_SCRIPT", file.c_str());
    env.set("FAKE_ONESHOT_LOG", (dir.path() / "oneshot-log.jsonl").c_str());
    LaunchSpec s;
    s.def.id = "cursor";
    s.def.bins = {"cursor-agent"};
    s.def.protocol = Protocol::Cursor;
    return base_spec(std::move(s), dir);
  }

 private:
  void add_own(json& steps, const Step& s) override {
    switch (s.kind) {
      case Step::Text:
        steps.push_back({{"line", {{"type", "assistant"}, {"timestamp_ms", 1},
                                   {"message", {{"content", {{{"type", "text"}, {"text", s.text}}}}}}}}});
        break;
      case Step::Ask: ADD_FAILURE() << "a one-shot agent asks nothing"; break;
      default: break;
    }
  }
};

// The real `claude` from npm against the fake model API: commands really run,
// in a working folder of its own.
class RealClaudePeer final : public Peer {
 public:
  bool real() const override { return true; }
  std::string missing() const override {
    return corvane_testing::peer_binary("claude").empty() ? "claude not installed: run scripts/setup.sh" : "";
  }
  LaunchSpec spec(const std::vector<std::vector<Step>>& turns, testutil::TempDir& dir,
                  corvane_testing::EnvScope& env) override {
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    json answers = json::array();
    for (const auto& t : turns) {
      for (const auto& s : t) {
        if (s.kind == Step::Text) answers.push_back({{"text", s.text}});
        else if (s.kind == Step::Ask)
          answers.push_back({{"blocks", json::array({{{"type", "tool_use"}, {"id", "toolu_real_1"}, {"name", "Bash"},
                                                      {"input", {{"command", kCommand}, {"description", "Write it"}}}}})}});
        else ADD_FAILURE() << "the real CLI cannot be made to do that on cue";
      }
    }
    api_ = std::make_unique<corvane_testing::FakeModelApi>(answers);
    api_->start();
    LaunchSpec s;
    s.def = *agents::find_def(config::Config{}, "claude");
    env.set("TAVIK_CLAUDE_BIN", corvane_testing::peer_binary("claude").c_str());
    // The daemon withholds CLAUDE_CODE_* of its own environment from agents, so the
    // switches that keep claude quiet travel as the agent definition's variables.
    for (const auto& kv : corvane_testing::claude_env(dirs_, api_->base_url())) {
      auto eq = kv.find('=');
      s.def.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      if (kv.rfind("PATH=", 0) == 0 || kv.rfind("HOME=", 0) == 0)
        env.set(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
    agents::shellenv::reload();
    s = base_spec(std::move(s), dir);
    s.cwd = dirs_.work();
    return s;
  }
  void expect_ran(const testutil::DriverHarness& h, bool ran, bool denied) override {
    EXPECT_EQ(fs::exists(fs::path(dirs_.work()) / "out.txt"), ran);
    auto ends = h.events<AgentEvent::ToolEnd>();
    if (ends.empty()) return;  // not decided yet, or withdrawn before it started
    ASSERT_EQ(ends.size(), 1u);
    auto starts = h.events<AgentEvent::ToolStart>();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].call_id, "toolu_real_1");
    EXPECT_EQ(ends[0].call_id, "toolu_real_1");
    EXPECT_EQ(ends[0].ok, ran);
    if (denied) {
      EXPECT_NE(ends[0].output.find("The user denied this action."), std::string::npos) << ends[0].output;
    }
  }

 private:
  void add_own(json&, const Step&) override {}
  corvane_testing::PeerDirs dirs_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
};

std::unique_ptr<Peer> make_peer(const std::string& name) {
  if (name == "RealClaude") return std::make_unique<RealClaudePeer>();
  if (name == "Claude") return std::make_unique<ClaudePeer>();
  if (name == "Codex") return std::make_unique<CodexPeer>();
  if (name == "Acp") return std::make_unique<AcpPeer>();
  return std::make_unique<OneShotPeer>();
}

class Contract : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TAVIK_NO_LOGIN_SHELL", "1");
    agents::shellenv::reload();
  }
  // A started driver, or none (the test then fails, or skips by hand, with the reason).
  std::optional<Driver> start(const std::string& name, const std::vector<std::vector<Step>>& turns) {
    peer_ = make_peer(name);
    if (auto why = peer_->missing(); !why.empty()) {
      [&] { CORVANE_PREREQUISITE_MISSING(why); }();
      return std::nullopt;
    }
    auto s = peer_->spec(turns, dir_, env_);
    auto d = h_.call([&] { return drivers::start(s, h_.tx); });
    EXPECT_TRUE(d) << d.error();
    if (!d) return std::nullopt;
    return std::move(*d);
  }
  base::Result<void> op(const std::function<boost::asio::awaitable<base::Result<void>>()>& f) { return h_.call(f); }
  void close(Driver& d) {
    h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
  }
  std::string streamed() const {
    std::string s;
    for (const auto& t : h_.events<AgentEvent::TextDelta>()) s += t.text;
    return s;
  }

  testutil::TempHome home_;
  corvane_testing::EnvScope env_;
  testutil::TempDir dir_{"driver-contract"};
  testutil::DriverHarness h_;
  std::unique_ptr<Peer> peer_;
};

// A real CLI's test runs again inside its own network namespace, first thing.
#define CONTRACT_OFFLINE_FOR(name)                              \
  do {                                                          \
    if (make_peer(name)->real()) CORVANE_RUN_TEST_OFFLINE();    \
  } while (0)

class EveryDriver : public Contract, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryDriver, ATextTurnStreamsItsTextAndEnds) {
  CONTRACT_OFFLINE_FOR(GetParam());
  auto d = start(GetParam(), {{{Step::Text, "pong from the agent"}}});
  if (!d) return;
  ASSERT_TRUE(op([&] { return d->turn("Say pong"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>(60s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  EXPECT_EQ(streamed(), "pong from the agent");
  auto native = h_.events<AgentEvent::Info>();
  ASSERT_FALSE(native.empty()) << "the agent's conversation is named";
  EXPECT_TRUE(native[0].native_id && !native[0].native_id->empty());
  for (auto g : h_.generations) EXPECT_EQ(g, 11u) << "every message carries the start's generation";
  close(*d);
}

INSTANTIATE_TEST_SUITE_P(Drivers, EveryDriver, ::testing::Values("RealClaude", "Claude", "Codex", "Acp", "OneShot"),
                         [](const auto& info) { return info.param; });

// The scripted agents, which can be made to print and die on cue.
class ScriptedDriver : public Contract, public ::testing::WithParamInterface<std::string> {};

// A line past the bound (here a text of the bound's size in the protocol's
// frame) is dropped whole; the lines after it still count.
TEST_P(ScriptedDriver, AnOverLongLineIsDroppedAndTheTurnGoesOn) {
  auto d = start(GetParam(), {{{Step::Text, "before"}, {Step::HugeLine, ""}, {Step::Text, "after"}}});
  if (!d) return;
  ASSERT_TRUE(op([&] { return d->turn("big"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>(60s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  auto text = streamed();
  ASSERT_LT(text.size(), 100u) << "the over-long line reached the session";
  EXPECT_EQ(text.find("x"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("before", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("after")) << text;
  for (const auto& m : h_.seen) EXPECT_FALSE(m.get<DriverMsg::Exited>()) << "the agent lives on";
  close(*d);
}

// An agent that dies mid-turn is reported once, with its last words: a
// session's agent by `Exited` (its turn ends with it), a one-shot run by its
// turn failing.
TEST_P(ScriptedDriver, AnAgentThatDiesMidTurnIsReportedOnceWithItsStderr) {
  auto d = start(GetParam(), {{{Step::Text, "partial"}, {Step::Crash, "fatal: the agent crashed"}}});
  if (!d) return;
  ASSERT_TRUE(op([&] { return d->turn("go"); }));
  if (peer_->per_turn()) {
    auto done = h_.wait_kind<DriverMsg::TurnDone>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->outcome, "failed");
    EXPECT_EQ(done->error, "fatal: the agent crashed");
    EXPECT_FALSE(h_.wait_kind<DriverMsg::TurnDone>(300ms)) << "exactly one end";
  } else {
    auto exited = h_.wait_kind<DriverMsg::Exited>();
    ASSERT_TRUE(exited);
    EXPECT_NE(exited->detail.find("fatal: the agent crashed"), std::string::npos) << exited->detail;
    EXPECT_FALSE(h_.wait_kind<DriverMsg::Exited>(300ms)) << "exactly one Exited";
    for (const auto& m : h_.seen) EXPECT_FALSE(m.get<DriverMsg::TurnDone>()) << "the exit ends the turn";
  }
  EXPECT_EQ(streamed(), "partial");
  close(*d);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ScriptedDriver, ::testing::Values("Claude", "Codex", "Acp", "OneShot"),
                         [](const auto& info) { return info.param; });


// The drivers whose agents ask before they act.
class AskingDriver : public Contract, public ::testing::WithParamInterface<std::tuple<std::string, Decision>> {};

TEST_P(AskingDriver, APermissionWaitsForTheDecision) {
  auto [name, decision] = GetParam();
  CONTRACT_OFFLINE_FOR(name);
  auto d = start(name, {{{Step::Ask, ""}, {Step::Text, "finished"}}});
  if (!d) return;
  ASSERT_TRUE(op([&] { return d->turn("Please write hello to out.txt"); }));
  auto ask = h_.wait_kind<DriverMsg::Permission>(60s);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->tool, peer_->command_tool());
  EXPECT_NE(ask->input.dump().find(kCommand), std::string::npos) << ask->input.dump();
  EXPECT_FALSE(h_.wait_kind<DriverMsg::TurnDone>(300ms)) << "the turn waits for the person";
  peer_->expect_ran(h_, false, false);
  ASSERT_TRUE(op([&] { return d->approve(ask->id, decision); }));
  ASSERT_TRUE(op([&] { return d->approve(ask->id, decision); })) << "a second answer succeeds and writes nothing";
  auto done = h_.wait_kind<DriverMsg::TurnDone>(60s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  EXPECT_NE(streamed().find("finished"), std::string::npos) << streamed();
  peer_->expect_ran(h_, decision == Decision::Allow, decision == Decision::Deny);
  close(*d);
}

INSTANTIATE_TEST_SUITE_P(Drivers, AskingDriver,
                         ::testing::Combine(::testing::Values("RealClaude", "Claude", "Codex", "Acp"),
                                            ::testing::Values(Decision::Allow, Decision::Deny)),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) == Decision::Allow ? "Allow" : "Deny");
                         });

// The drivers that withdraw an open request themselves when the turn is interrupted.
class WithdrawingDriver : public Contract, public ::testing::WithParamInterface<std::string> {};

TEST_P(WithdrawingDriver, AnInterruptWhileAskingWithdrawsTheRequest) {
  CONTRACT_OFFLINE_FOR(GetParam());
  auto d = start(GetParam(), {{{Step::Ask, ""}, {Step::Text, "never"}}});
  if (!d) return;
  ASSERT_TRUE(op([&] { return d->turn("go"); }));
  auto ask = h_.wait_kind<DriverMsg::Permission>(60s);
  ASSERT_TRUE(ask);
  ASSERT_TRUE(op([&] { return d->interrupt(); }));
  auto cancelled = h_.wait_kind<DriverMsg::PermissionCancelled>(30s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id, ask->id);
  auto done = h_.wait_kind<DriverMsg::TurnDone>(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, peer_->interrupted_outcome());
  EXPECT_EQ(streamed().find("never"), std::string::npos);
  peer_->expect_ran(h_, false, false);
  EXPECT_TRUE(op([&] { return d->approve(ask->id, Decision::Allow); })) << "withdrawn: succeeds, writes nothing";
  close(*d);
}

INSTANTIATE_TEST_SUITE_P(Drivers, WithdrawingDriver, ::testing::Values("RealClaude", "Claude", "Acp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace runner::drivers
