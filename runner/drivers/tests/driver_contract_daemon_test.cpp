// One contract for every agent driver, run through the real `corvane-host
// daemon` as a client does: the real `claude` and `codex` CLIs from npm
// against our fake model API (each test offline, in a network namespace with
// only loopback), our scripted ACP agent and the scripted one-shot agent. A
// scenario is written once, in the agent's terms only through `Peer`; what
// only one agent does stays in that agent's own file.
#include <filesystem>
#include <fstream>
#include <memory>

#include "runner/agents/tests/daemon_harness.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/netns/offline.h"
#include "testing/support/prerequisite.h"

namespace runner::drivers::e2e {

using namespace agents::e2e;

namespace {

namespace fs = std::filesystem;

// One turn of a script: the agent first asks to run `command` (when set),
// then answers `text`; with `crash` it exits with status 3 after the text.
struct Turn {
  std::optional<std::string> command;
  std::string text;
  bool crash = false;
};

class DriverContract;

// One agent under the contract.
class Peer {
 public:
  virtual ~Peer() = default;
  // The custom agent's id in the daemon's configuration.
  virtual std::string id() const = 0;
  // A real CLI runs each test offline.
  virtual bool real() const { return false; }
  // Why the agent cannot run here; empty when it can.
  virtual std::string missing() = 0;
  // Sets the agent up to play `turns` and gives its custom-agent definition.
  virtual json define(DriverContract& f, const std::vector<Turn>& turns) = 0;
  // The tool a command request names.
  virtual std::string command_tool() const { return ""; }
  // What else the agent's request to run `command` shows.
  virtual void expect_request(const json& ask, const std::string& command) {}
  // After a restart and a second turn: the agent took up its conversation
  // `native`, the first turn included.
  virtual void expect_resumed(DriverContract& f, const std::string& native) = 0;
  // After a command request answered `allow` or not.
  virtual void expect_command_outcome(DriverContract& f, bool allowed) = 0;
};

class DriverContract : public DaemonFixture {
 public:
  using DaemonFixture::claude_agent;
  corvane_testing::PeerDirs& dirs() { return dirs_; }
  std::map<std::string, std::optional<std::string>>& daemon_env() { return daemon_env_; }
  Events& events() { return *events_; }
  std::string diagnosis() { return diag(); }
  fs::path out_file() const { return fs::path(dirs_.work()) / "out.txt"; }
  std::vector<json> log_of(const std::string& file) {
    std::vector<json> out;
    std::ifstream in(dirs_.root() + "/" + file);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  std::unique_ptr<corvane_testing::FakeModelApi> api;

 protected:
  // False when the test is to return: the agent is missing (a failure under
  // the test command) or the daemon did not start.
  bool setup(Peer& peer, const std::vector<Turn>& turns) {
    if (auto why = peer.missing(); !why.empty()) {
      [&] { CORVANE_PREREQUISITE_MISSING(why); }();
      return false;
    }
    if (peer.real()) {
      EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
      if (!corvane_testing::isolated_here()) return false;
    }
    return start_daemon(json::array({peer.define(*this, turns)}));
  }
  std::string create_session(Peer& peer) { return create(peer.id(), "ask"); }
  // The next `turn_ended` from event `from` on; its index goes to `at`.
  std::optional<json> turn_ended(size_t from = 0, size_t* at = nullptr) {
    return events_->wait(kind_is("turn_ended"), 60s, at, from);
  }
};

// The fake model API's script for `turns`, with `call` the model's way of asking for a command.
json model_script(const std::vector<Turn>& turns, const std::function<json(const std::string&)>& call) {
  json s = json::array();
  for (const auto& t : turns) {
    if (t.command) s.push_back(call(*t.command));
    s.push_back({{"text", t.text}});
  }
  return s;
}

// A real CLI from npm against the fake model API: the command really runs
// when allowed, and the model's second request carries what came before.
class CliPeer : public Peer {
 public:
  std::string id() const override { return name_; }
  bool real() const override { return true; }
  std::string missing() override {
    exe_ = corvane_testing::peer_binary(name_);
    return exe_.empty() ? name_ + " not installed: run scripts/setup.sh" : "";
  }
  json define(DriverContract& f, const std::vector<Turn>& turns) override {
    f.api = std::make_unique<corvane_testing::FakeModelApi>(
        model_script(turns, [this](const std::string& cmd) { return json{{"blocks", json::array({tool_use(cmd)})}}; }));
    f.api->start();
    return agent(f);
  }
  void expect_resumed(DriverContract& f, const std::string&) override {
    auto calls = f.api->model_requests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1]["body"][history_].dump().find("pong through the daemon"), std::string::npos);
  }
  void expect_command_outcome(DriverContract& f, bool allowed) override {
    auto ends = f.events().kinds("tool_end");
    ASSERT_EQ(ends.size(), 1u) << f.diagnosis();
    EXPECT_EQ(ends[0]["ok"], allowed) << f.diagnosis();
    EXPECT_EQ(fs::exists(f.out_file()), allowed);
  }

 protected:
  CliPeer(std::string name, std::string history) : name_(std::move(name)), history_(std::move(history)) {}
  // The model's request to run `cmd`, in the CLI's own tool.
  virtual json tool_use(const std::string& cmd) const = 0;
  // The custom agent, with what the CLI needs around it.
  virtual json agent(DriverContract& f) = 0;
  std::string exe_;

 private:
  std::string name_;
  std::string history_;  // the request member that holds the conversation
};

class ClaudePeer final : public CliPeer {
 public:
  ClaudePeer() : CliPeer("claude", "messages") {}
  std::string command_tool() const override { return "Bash"; }
  void expect_request(const json& ask, const std::string& command) override {
    EXPECT_EQ(ask["input"]["command"], command);
  }

 private:
  json tool_use(const std::string& cmd) const override {
    return {{"type", "tool_use"}, {"id", "toolu_d1"}, {"name", "Bash"},
            {"input", {{"command", cmd}, {"description", "Run it"}}}};
  }
  json agent(DriverContract& f) override { return f.claude_agent(exe_, f.api->base_url()); }
};

class CodexPeer final : public CliPeer {
 public:
  CodexPeer() : CliPeer("codex", "input") {}
  std::string command_tool() const override { return "shell"; }
  void expect_request(const json& ask, const std::string& command) override {
    EXPECT_NE(ask["title"].get<std::string>().find(command), std::string::npos) << ask.dump();
  }
  void expect_command_outcome(DriverContract& f, bool allowed) override {
    CliPeer::expect_command_outcome(f, allowed);
    auto calls = f.api->model_requests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1]["body"]["input"].dump().find("function_call_output"), std::string::npos);
  }

 private:
  json tool_use(const std::string& cmd) const override {
    return {{"type", "tool_use"}, {"id", "call_fake_1"}, {"name", "exec_command"}, {"input", {{"cmd", cmd}}}};
  }
  json agent(DriverContract& f) override {
    corvane_testing::write_codex_config(f.dirs(), f.api->base_url());
    json env = json::object();
    for (const auto& kv : corvane_testing::codex_env(f.dirs())) {
      auto eq = kv.find('=');
      auto k = kv.substr(0, eq), v = kv.substr(eq + 1);
      if (k == "PATH" || k == "HOME" || k == "TMPDIR" || k == "LANG") f.daemon_env()[k] = v;
      else env[k] = v;
    }
    return {{"id", "codex"}, {"name", "Codex"}, {"command", exe_}, {"protocol", "codex"}, {"env", env}};
  }
};

// Puts the agents' own environment under the test's folders, as for a real CLI.
void hermetic_daemon(DriverContract& f) {
  for (const auto& kv : corvane_testing::hermetic_env(f.dirs())) {
    auto eq = kv.find('=');
    f.daemon_env()[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
}

std::string node_missing() {
  return corvane_testing::program_on_path("node") ? "" : "node is not installed (scripts/setup.sh installs it)";
}

const std::string kPeers = CORVANE_PEERS_DIR;

// Our scripted ACP agent: it runs no command, it records the option chosen.
class AcpPeer final : public Peer {
 public:
  std::string id() const override { return "fake-acp"; }
  std::string missing() override { return node_missing(); }
  json define(DriverContract& f, const std::vector<Turn>& turns) override {
    json options = json::parse(R"([{"optionId": "once", "name": "Allow", "kind": "allow_once"},
                                   {"optionId": "no", "name": "Reject", "kind": "reject_once"}])");
    json script_turns = json::array();
    for (const auto& t : turns) {
      json steps = json::array();
      if (t.command) {
        json call = {{"toolCallId", "c1"}, {"title", "Run it"}, {"kind", "execute"},
                     {"rawInput", {{"command", *t.command}}}};
        json started = call;
        started["sessionUpdate"] = "tool_call";
        steps.push_back({{"update", started}});
        steps.push_back({{"ask", {{"toolCall", call}, {"options", options}}}});
        steps.push_back({{"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"},
                                     {"status", "completed"}, {"content", "ran it"}}}});
      }
      steps.push_back({{"text", t.text}});
      if (t.crash) steps.push_back({{"exit", 3}});
      script_turns.push_back(steps);
    }
    json script = {{"capabilities", {{"loadSession", true}}}, {"turns", script_turns},
                   {"turns_across_processes", true}};
    std::ofstream(f.dirs().root() + "/script.json") << script.dump();
    hermetic_daemon(f);
    json env = {{"FAKE_ACP_SCRIPT", f.dirs().root() + "/script.json"},
                {"FAKE_ACP_LOG", f.dirs().root() + "/log.jsonl"}};
    return {{"id", "fake-acp"}, {"name", "Fake ACP"}, {"command", *corvane_testing::program_on_path("node")},
            {"args", json::array({kPeers + "/agents/fake-acp-agent.mjs"})}, {"protocol", "acp"}, {"env", env}};
  }
  std::string command_tool() const override { return "execute"; }
  void expect_request(const json& ask, const std::string& command) override {
    EXPECT_EQ(ask["input"], (json{{"command", command}}));
  }
  void expect_resumed(DriverContract& f, const std::string& native) override {
    bool loaded = false;
    for (const auto& l : f.log_of("log.jsonl"))
      if (l.value("method", "") == "session/load" && l["params"]["sessionId"] == native) loaded = true;
    EXPECT_TRUE(loaded);
    for (const auto& d : f.events().kinds("text_delta")) EXPECT_NE(d["text"], "replayed history");
  }
  void expect_command_outcome(DriverContract& f, bool allowed) override {
    std::vector<std::string> chosen;
    for (const auto& l : f.log_of("log.jsonl"))
      if (l.contains("permission")) chosen.push_back(l["permission"]["outcome"].value("optionId", "cancelled"));
    EXPECT_EQ(chosen, std::vector<std::string>{allowed ? "once" : "no"});
  }
};

// The scripted one-shot agent as a cursor agent: one process per turn.
class OneShotPeer final : public Peer {
 public:
  std::string id() const override { return "cursor"; }
  std::string missing() override { return node_missing(); }
  json define(DriverContract& f, const std::vector<Turn>& turns) override {
    json script_turns = json::array();
    for (const auto& t : turns) {
      json steps = json::array(
          {{{"line", {{"type", "system"}, {"session_id", "cur-42"}, {"model", "m"}}}},
           {{"line", {{"type", "assistant"}, {"timestamp_ms", 1}, {"message", {{"content", {{{"text", t.text}}}}}}}}}});
      if (t.crash) steps.push_back({{"exit", 3}});
      else steps.push_back({{"line", {{"type", "result"}, {"result", t.text}}}});
      script_turns.push_back(steps);
    }
    std::ofstream(f.dirs().root() + "/script.json") << json{{"turns", script_turns}}.dump();
    hermetic_daemon(f);
    json env = {{"FAKE_ONESHOT_SCRIPT", f.dirs().root() + "/script.json"},
                {"FAKE_ONESHOT_LOG", f.dirs().root() + "/log.jsonl"}};
    return {{"id", "cursor"}, {"name", "Cursor (scripted)"}, {"command", kPeers + "/agents/fake-oneshot.mjs"},
            {"protocol", "cursor"}, {"env", env}};
  }
  void expect_resumed(DriverContract& f, const std::string& native) override {
    EXPECT_EQ(native, "cur-42");
    auto l = f.log_of("log.jsonl");
    ASSERT_EQ(l.size(), 2u);
    auto argv = l[1]["argv"].get<std::vector<std::string>>();
    auto r = std::find(argv.begin(), argv.end(), "--resume");
    ASSERT_NE(r, argv.end());
    EXPECT_EQ(*(r + 1), "cur-42");
    EXPECT_EQ(argv.back(), "And again");
  }
  void expect_command_outcome(DriverContract&, bool) override { FAIL() << "a one-shot agent asks nothing"; }
};

std::unique_ptr<Peer> make_peer(const std::string& name) {
  if (name == "Claude") return std::make_unique<ClaudePeer>();
  if (name == "Codex") return std::make_unique<CodexPeer>();
  if (name == "Acp") return std::make_unique<AcpPeer>();
  return std::make_unique<OneShotPeer>();
}

// A real CLI's test runs again inside its own network namespace.
#define CONTRACT_OFFLINE_FOR(peer)                     \
  do {                                                 \
    if ((peer).real()) CORVANE_RUN_TEST_OFFLINE();     \
  } while (0)

class Turns : public DriverContract, public ::testing::WithParamInterface<std::string> {};

TEST_P(Turns, TextTurnThenResumeAfterADaemonRestart) {
  auto peer = make_peer(GetParam());
  CONTRACT_OFFLINE_FOR(*peer);
  if (!setup(*peer, {{std::nullopt, "pong through the daemon"}, {std::nullopt, "second answer"}})) return;
  auto sid = create_session(*peer);
  ASSERT_TRUE(prompt(sid, "Say pong"));
  size_t at = 0;
  auto ended = turn_ended(0, &at);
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

  // A new daemon on the same home takes up the same conversation.
  ASSERT_TRUE(stop_daemon()) << daemon_->err();
  ASSERT_TRUE(restart_daemon());
  ASSERT_TRUE(prompt(sid, "And again"));
  auto again = turn_ended();
  ASSERT_TRUE(again) << diag();
  EXPECT_EQ((*again)["outcome"], "completed") << diag();
  EXPECT_EQ((*again)["text"], "second answer");
  auto meta2 = request("session.get", {{"session_id", sid}});
  ASSERT_TRUE(meta2);
  EXPECT_EQ((*meta2)["native_id"], native);
  peer->expect_resumed(*this, native);
}

INSTANTIATE_TEST_SUITE_P(Agents, Turns, ::testing::Values("Claude", "Codex", "Acp", "OneShot"),
                         [](const auto& info) { return info.param; });

// The scripted agents, which can be made to die on cue.
class Crashing : public DriverContract, public ::testing::WithParamInterface<std::string> {};

// An agent that dies mid-turn: the turn fails, and the next one starts it again.
TEST_P(Crashing, AnAgentThatExitsMidTurnFailsTheTurnAndTheSessionGoesOn) {
  auto peer = make_peer(GetParam());
  if (!setup(*peer, {{std::nullopt, "partial", true}, {std::nullopt, "back again"}})) return;
  auto sid = create_session(*peer);
  ASSERT_TRUE(prompt(sid, "go"));
  size_t at = 0;
  auto ended = turn_ended(0, &at);
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "failed") << diag();
  auto deltas = events_->kinds("text_delta");
  ASSERT_FALSE(deltas.empty()) << diag();
  EXPECT_EQ(deltas[0]["text"], "partial");
  ASSERT_TRUE(prompt(sid, "again"));
  auto next = turn_ended(at + 1);
  ASSERT_TRUE(next) << diag();
  EXPECT_EQ((*next)["outcome"], "completed") << diag();
  EXPECT_EQ((*next)["text"], "back again") << diag();
}

INSTANTIATE_TEST_SUITE_P(Agents, Crashing, ::testing::Values("Acp", "OneShot"),
                         [](const auto& info) { return info.param; });

// The agents that ask before they run a command.
class Asking : public DriverContract, public ::testing::WithParamInterface<std::tuple<std::string, bool>> {};

TEST_P(Asking, ACommandWaitsForAPerson) {
  auto peer = make_peer(std::get<0>(GetParam()));
  const bool allow = std::get<1>(GetParam());
  CONTRACT_OFFLINE_FOR(*peer);
  if (!setup(*peer, {{"echo hello > out.txt", "all done"}})) return;
  auto sid = create_session(*peer);
  ASSERT_TRUE(prompt(sid, "Please write hello to out.txt"));
  auto ask = events_->wait(kind_is("permission_request"));
  ASSERT_TRUE(ask) << diag();
  EXPECT_EQ((*ask)["tool"], peer->command_tool());
  EXPECT_NE((*ask).dump().find("echo hello > out.txt"), std::string::npos) << ask->dump();
  peer->expect_request(*ask, "echo hello > out.txt");
  EXPECT_FALSE(fs::exists(out_file())) << "nothing runs before the person answers";
  auto r = approve(sid, *ask, allow ? "allow" : "deny");
  ASSERT_TRUE(r) << r.error();
  auto ended = turn_ended();
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "completed") << diag();
  EXPECT_EQ((*ended)["text"], "all done") << diag();
  auto resolved = events_->kinds("permission_resolved");
  ASSERT_EQ(resolved.size(), 1u) << diag();
  EXPECT_EQ(resolved[0]["decision"], allow ? "allow" : "deny");
  peer->expect_command_outcome(*this, allow);
}

INSTANTIATE_TEST_SUITE_P(Agents, Asking,
                         ::testing::Combine(::testing::Values("Claude", "Codex", "Acp"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) + (std::get<1>(info.param) ? "Allow" : "Deny");
                         });

class Aborting : public DriverContract, public ::testing::WithParamInterface<std::string> {};

TEST_P(Aborting, AnAbortWhileAskingEndsTheTurn) {
  auto peer = make_peer(GetParam());
  CONTRACT_OFFLINE_FOR(*peer);
  if (!setup(*peer, {{"echo hi > out.txt", "unused"}})) return;
  auto sid = create_session(*peer);
  ASSERT_TRUE(prompt(sid, "Please write"));
  ASSERT_TRUE(events_->wait(kind_is("permission_request"))) << diag();
  auto r = request("session.abort", {{"session_id", sid}});
  ASSERT_TRUE(r) << r.error();
  auto ended = turn_ended();
  ASSERT_TRUE(ended) << diag();
  EXPECT_EQ((*ended)["outcome"], "aborted") << diag();
  EXPECT_FALSE(fs::exists(out_file()));
}

INSTANTIATE_TEST_SUITE_P(Agents, Aborting, ::testing::Values("Claude", "Codex", "Acp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace runner::drivers::e2e
