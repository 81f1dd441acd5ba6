// The ACP driver against our scripted agent on the ACP SDK
// (testing/peers/agents/fake-acp-agent.mjs): session setup, turns, approvals,
// cancels and odd stop reasons. What every driver does is in driver_contract_test.cpp.
#include "runner/drivers/acp.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runner/agents/shellenv.h"
#include "runner/drivers/tests/driver_harness.h"
#include "testing/support/prerequisite.h"

namespace runner::drivers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::AgentEvent;
using namespace std::chrono_literals;

const std::string kAgentScript = std::string(CORVANE_PEERS_DIR) + "/agents/fake-acp-agent.mjs";

// Drives the driver inside the test process against a real agent process. Each test has its own
// directory, holding the script the agent plays and the log it writes; `h_` runs the event loop
// and collects the driver's messages.
class AcpDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVIK_NO_LOGIN_SHELL", "1", 1);
    // Comes after the variable is set, so that the reload already runs with it.
    agents::shellenv::reload();
    if (!corvane_testing::program_on_path("node")) CORVANE_PREREQUISITE_MISSING("node is not installed (scripts/setup.sh installs it)");
  }

  // Builds a launch of node with the agent script as its argument; `script` reaches the agent
  // through a file named in its environment. Calling it again in one test overwrites that file.
  LaunchSpec spec(json script, std::string access = "ask") {
    auto file = dir_.write("script.json", script.dump());
    LaunchSpec s;
    s.def.id = "fake-acp";
    s.def.name = "Fake ACP";
    s.def.bins = {"node"};
    s.def.args = {kAgentScript};
    s.def.env = {{"FAKE_ACP_SCRIPT", file.string()}, {"FAKE_ACP_LOG", (dir_.path() / "log.jsonl").string()}};
    s.def.protocol = Protocol::Acp;
    s.cwd = dir_.path().string();
    s.access = std::move(access);
    s.tool_output_limit = 16384;
    // An arbitrary value that can be recognised: PlainTurnWithToolAndUsage checks that the
    // driver's messages carry it back.
    s.generation = 3;
    return s;
  }

  // The namespace is spelled out because this method hides the free `start`. The lambda may refer
  // to `s`, since `call` hands back the finished result before `s` goes out of scope.
  base::Result<Driver> start(LaunchSpec s) { return h_.call([&] { return drivers::start(s, h_.tx); }); }
  // A failed start is recorded and an empty driver returned, as ASSERT cannot be used in a
  // function that returns a value. Callers therefore check the driver before using it.
  Driver started(LaunchSpec s) {
    auto d = start(std::move(s));
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(*d) : Driver();
  }

  // Every request and notification the agent received, in order.
  std::vector<json> log() const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  // Lists requests only: the agent logs a notification under "notification" and a permission
  // outcome under "permission", so neither shows up here.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& l : log())
      if (l.contains("method")) out.push_back(l["method"]);
    return out;
  }
  // Gives the params of the first match; for a method sent twice, such as
  // session/set_config_option, go through `log` instead.
  std::optional<json> request_of(const std::string& method) const {
    for (const auto& l : log())
      if (l.value("method", "") == method) return l["params"];
    return std::nullopt;
  }
  // Waits until the agent logged a line for which `pred` holds.
  bool logged(const std::function<bool(const json&)>& pred) {
    // The agent writes its log in another process, so there is no event to wait for. The file is
    // read again about every 10 ms, for 10 seconds at most.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : log())
        if (pred(l)) return true;
      // An io_context that ran out of work stays stopped, and `run_for` would return at once
      // without this. Running it between reads lets the driver's own tasks go on.
      h_.io.restart();
      h_.io.run_for(10ms);
    }
    return false;
  }
  void close(Driver& d) {
    h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
  }
  base::Result<void> call(Driver& d, const std::function<boost::asio::awaitable<base::Result<void>>()>& op) {
    return h_.call(op);
  }

  // Declared before the harness and so destroyed after it: the script and log outlive whatever the
  // harness still holds.
  testutil::TempDir dir_;
  testutil::DriverHarness h_;
};

TEST_F(AcpDriver, PlainTurnWithToolAndUsage) {
  auto d = started(spec(json::parse(R"({"turns": [[
      {"text": "Working on it."},
      {"update": {"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "Write", "kind": "edit",
                  "rawInput": {"path": "a"}}},
      {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "c1", "status": "completed",
                  "content": [{"type": "content", "content": {"type": "text", "text": "wrote a"}}]}},
      {"update": {"sessionUpdate": "usage_update", "used": 10}},
      {"text": "Done."},
      {"usage": {"total": 99}}]]})")));
  ASSERT_TRUE(d);
  auto native = h_.wait_kind<DriverMsg::NativeId>();
  ASSERT_TRUE(native);
  EXPECT_EQ(native->native_id, "fake-session-1");
  ASSERT_TRUE(call(d, [&] { return d.turn("hello"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  // The script reports usage twice, as an update with 10 used and at the end of the turn with a
  // total of 99; only the former may be kept.
  EXPECT_EQ(done->usage, (json{{"sessionUpdate", "usage_update"}, {"used", 10}})) << "the update wins over the reply";
  std::string text;
  for (const auto& t : h_.events<AgentEvent::TextDelta>()) text += t.text;
  // The blank line is in neither scripted text. Text before and after a tool call belongs to
  // separate paragraphs, and without the break it would read "it.Done."
  EXPECT_EQ(text, "Working on it.\n\nDone.");
  auto starts = h_.events<AgentEvent::ToolStart>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].input, (json{{"path", "a"}}));
  auto ends = h_.events<AgentEvent::ToolEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].ok);
  EXPECT_EQ(ends[0].output, "wrote a");
  // Each message must carry the generation given in `spec`.
  for (auto g : h_.generations) EXPECT_EQ(g, 3u);
  auto init = request_of("initialize");
  ASSERT_TRUE(init);
  // The driver must not claim abilities it lacks, or the agent could rely on terminals that nobody
  // serves.
  EXPECT_EQ((*init)["clientCapabilities"]["terminal"], false);
  EXPECT_EQ((*init)["clientInfo"]["name"], "tavik");
  close(d);
  EXPECT_TRUE(h_.wait_kind<DriverMsg::Exited>());
}

// Covers the choice of reopening request: load when only that is offered, resume when both are,
// and a new session with a visible error when neither is.
TEST_F(AcpDriver, ResumeUsesLoadOrResumeAndFallsBackToANewSession) {
  struct Case {
    json caps;
    const char* method;  // the request that reopens the session, or nullptr for a new one
  };
  const Case cases[] = {
      {{{"loadSession", true}}, "session/load"},
      {{{"loadSession", true}, {"sessionCapabilities", {{"resume", json::object()}}}}, "session/resume"},
      {{{"loadSession", false}}, nullptr},
  };
  for (const auto& c : cases) {
    // The log and the seen messages are cleared for each case; otherwise a session id or error
    // from an earlier case could satisfy, or break, the checks of this one.
    fs::remove(dir_.path() / "log.jsonl");
    h_.seen.clear();
    auto s = spec({{"capabilities", c.caps}});
    s.resume = "old-conv";
    auto d = started(s);
    ASSERT_TRUE(d);
    // Info marks the session as set up, so the native id must already be among the seen messages
    // and is looked up without further waiting.
    auto info = h_.wait_for([](const DriverMsg& m) {
      auto* e = m.get<DriverMsg::Event>();
      return e && e->event.get<AgentEvent::Info>();
    });
    ASSERT_TRUE(info);
    auto native = h_.wait_kind<DriverMsg::NativeId>(0ms);
    std::string want = c.method ? "old-conv" : "fake-session-1";
    std::optional<std::string> got;
    // The last id wins, so an id reported early and then replaced would be judged by its final
    // value.
    for (const auto& m : h_.seen)
      if (auto* n = m.get<DriverMsg::NativeId>()) got = n->native_id;
    EXPECT_EQ(got, want) << c.caps.dump();
    auto ms = methods();
    if (c.method) {
      EXPECT_NE(std::find(ms.begin(), ms.end(), c.method), ms.end()) << c.caps.dump();
      EXPECT_EQ(std::find(ms.begin(), ms.end(), "session/new"), ms.end());
      EXPECT_EQ((*request_of(c.method))["sessionId"], "old-conv");
      // History replayed while loading never reaches the session.
      EXPECT_TRUE(h_.events<AgentEvent::TextDelta>().empty());
    } else {
      // Losing the old conversation is not a failed start: the driver is usable, and exactly one
      // error event tells the person why the history is gone.
      auto errors = h_.events<AgentEvent::Error>();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message,
                "could not resume old-conv (agent cannot resume sessions); started a new conversation");
    }
    close(d);
  }
}

// The ids "mdl" and "think" are deliberately unlike their categories, so the driver can find the
// options only by category. The models also sit inside a group, which it has to look into.
TEST_F(AcpDriver, ModeModelAndEffortFromTheSessionReply) {
  json session = json::parse(R"({
    "modes": {"currentModeId": "default", "availableModes": [{"id": "default"}, {"id": "auto"}, {"id": "acceptEdits"}]},
    "configOptions": [
      {"id": "mdl", "category": "model", "currentValue": "small",
       "options": [{"group": "g", "options": [{"value": "small", "name": "Small"}, {"value": "big", "name": "Big"}]}]},
      {"id": "think", "category": "thought_level", "currentValue": "low",
       "options": [{"value": "low"}, {"value": "mid"}, {"value": "high"}]}]})");
  // Access "edit" has to pick "acceptEdits" from the modes offered, though the session starts in
  // "default" and "auto" is there too.
  auto s = spec({{"session", session}}, "edit");
  s.model = "big";
  // Not among the offered low, mid and high; the driver is expected to settle for "high", the
  // strongest on offer, instead of failing.
  s.effort = "max";
  auto d = started(s);
  ASSERT_TRUE(d);
  auto ms = methods();
  // Compares the whole list, so an extra request or another order fails as well: mode first, then
  // model, then effort.
  EXPECT_EQ(ms, (std::vector<std::string>{"initialize", "session/new", "session/set_mode", "session/set_config_option",
                                          "session/set_config_option"}));
  std::vector<json> sets;
  for (const auto& l : log())
    if (l.value("method", "").starts_with("session/set_")) sets.push_back(l["params"]);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]["modeId"], "acceptEdits");
  EXPECT_EQ(sets[1]["configId"], "mdl");
  EXPECT_EQ(sets[1]["value"], "big");
  EXPECT_EQ(sets[2]["configId"], "think");
  EXPECT_EQ(sets[2]["value"], "high");
  auto info = h_.wait_for([](const DriverMsg& m) {
    auto* e = m.get<DriverMsg::Event>();
    return e && e->event.get<AgentEvent::Info>();
  });
  ASSERT_TRUE(info);
  // The session reply named "small" as current; Info has to report the model set afterwards.
  EXPECT_EQ(info->get<DriverMsg::Event>()->event.get<AgentEvent::Info>()->model, "big");
  close(d);
}

TEST_F(AcpDriver, RejectedModelFailsTheStartAndLeavesNoProcess) {
  auto s = spec({{"fail", {{"session/set_config_option", "no such model"}}}});
  s.model = "huge";
  // Uses `start`, not `started`, because the failure is the expected result.
  auto d = start(s);
  ASSERT_FALSE(d);
  // Each layer adds its part: the driver names the agent and the model, the peer puts its own name
  // and the method before the error, and "no such model" is the agent's text.
  EXPECT_EQ(d.error().chain(), "fake-acp rejected model `huge`: acp session/set_config_option: no such model");
  // No driver was returned that could be closed, so the failed start itself must have ended the
  // agent.
  EXPECT_TRUE(h_.wait_kind<DriverMsg::Exited>()) << "the agent's output ends with its process";
}

TEST_F(AcpDriver, UnansweredInitializeIsBounded) {
  // 60 s in the driver; here only that the failure names the step.
  auto s = spec({{"fail", {{"initialize", "boom"}}}});
  auto d = start(s);
  ASSERT_FALSE(d);
  // The first part is the driver's step, the second the peer's "name method: error" text, hence
  // the repeated word.
  EXPECT_EQ(d.error().chain(), "fake-acp ACP initialize: acp initialize: boom");
}

// A scripted step that asks leave to run `ls`; the agent goes on to its next step once it has an
// answer.
json ask(json options) {
  return {{"ask", {{"toolCall", {{"toolCallId", "c1"}, {"title", "Run ls"}, {"kind", "execute"}, {"rawInput", {{"command", "ls"}}}}},
                   {"options", std::move(options)}}}};
}

TEST_F(AcpDriver, AllowOnceIsNeverTurnedIntoAStandingGrant) {
  json only_always = json::array({{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}},
                                  {{"optionId", "no"}, {"name", "No"}, {"kind", "reject_once"}}});
  auto d = started(spec({{"turns", json::array({json::array({ask(only_always), {{"text", "ran"}}})})}}));
  ASSERT_TRUE(d);
  ASSERT_TRUE(call(d, [&] { return d.turn("go"); }));
  auto perm = h_.wait_kind<DriverMsg::Permission>();
  ASSERT_TRUE(perm);
  EXPECT_EQ(perm->options, (std::vector<std::string>{"allow_session", "deny"}));
  EXPECT_EQ(perm->tool, "execute");
  EXPECT_EQ(perm->input, (json{{"command", "ls"}}));
  // Allow means this one time, and the agent offers nothing of that kind. The driver must return
  // an error naming allow_always instead of quietly choosing it.
  auto once = call(d, [&] { return d.approve(perm->id, Decision::Allow); });
  ASSERT_FALSE(once);
  EXPECT_NE(once.error().message().find("allow_always"), std::string::npos) << once.error();
  // Still pending: the person can still decide.
  ASSERT_TRUE(call(d, [&] { return d.approve(perm->id, Decision::AllowSession); }));
  // The answer may be written before the agent has logged it, so the test polls before reading the
  // log.
  ASSERT_TRUE(logged([](const json& l) { return l.contains("permission"); }));
  // Checks every logged outcome, so an answer wrongly sent by the refused Allow would be caught
  // too.
  for (const auto& l : log())
    if (l.contains("permission")) {
      EXPECT_EQ(l["permission"]["outcome"]["optionId"], "always");
    }
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  close(d);
}

// Counterpart of the previous test: the same lone allow_always option, but access "full". There a
// plain Allow may select it, as the session already permits everything the grant would.
TEST_F(AcpDriver, FullSessionPolicyMayUseTheStandingGrant) {
  json only_always = json::array({{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}}});
  auto d = started(spec({{"turns", json::array({json::array({ask(only_always)})})}}, "full"));
  ASSERT_TRUE(d);
  ASSERT_TRUE(call(d, [&] { return d.turn("go"); }));
  auto perm = h_.wait_kind<DriverMsg::Permission>();
  ASSERT_TRUE(perm);
  ASSERT_TRUE(call(d, [&] { return d.approve(perm->id, Decision::Allow); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  close(d);
}

// An interrupt has to settle the open question as well as the turn: the request is withdrawn under
// its own id, and the turn ends as aborted, not failed.
TEST_F(AcpDriver, CancelWhileAskingAbortsTheTurn) {
  json options = json::array({{{"optionId", "y"}, {"kind", "allow_once"}}, {{"optionId", "n"}, {"kind", "reject_once"}}});
  auto d = started(spec({{"turns", json::array({json::array({ask(options), {{"text", "never"}}})})}}));
  ASSERT_TRUE(d);
  ASSERT_TRUE(call(d, [&] { return d.turn("go"); }));
  auto perm = h_.wait_kind<DriverMsg::Permission>();
  ASSERT_TRUE(perm);
  ASSERT_TRUE(call(d, [&] { return d.interrupt(); }));
  auto cancelled = h_.wait_kind<DriverMsg::PermissionCancelled>();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id, perm->id);
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "aborted");
  // The scripted "never" follows the question, so any text would mean that the agent carried on as
  // if it had been answered.
  EXPECT_TRUE(h_.events<AgentEvent::TextDelta>().empty());
  EXPECT_TRUE(logged([](const json& l) { return l.value("notification", "") == "session/cancel"; }));
  // Approving the cancelled request afterwards writes nothing and succeeds.
  EXPECT_TRUE(call(d, [&] { return d.approve(perm->id, Decision::Allow); }));
  close(d);
}

// One agent plays all cases as successive turns of one session, which also shows that a failed
// turn leaves the driver able to take the next.
TEST_F(AcpDriver, HowEachTurnEnds) {
  struct Case {
    json steps;
    const char* outcome;
    std::optional<std::string> error;
  };
  // In the third case the backslashes are really part of the text, since it is a raw string. The
  // driver must dig "quota gone" out of escaped JSON embedded in a sentence.
  const Case cases[] = {
      {json::array({{{"stop", "max_tokens"}}}), "failed", "stopped: max_tokens"},
      {json::array({{{"stop", "refusal"}}}), "failed", "stopped: refusal"},
      {json::array({{{"error", R"(upstream said {\"error\":{\"message\":\"quota gone\"}})"}}}), "failed", "quota gone"},
      {json::array({{{"wait_cancel", true}}}), "aborted", std::nullopt},
  };
  json turns = json::array();
  // Turns are scripted in table order, so the n-th prompt below plays the n-th case.
  for (const auto& c : cases) turns.push_back(c.steps);
  auto d = started(spec({{"turns", turns}}));
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    ASSERT_TRUE(call(d, [&] { return d.turn("go"); }));
    // Only this case needs help to end: its script waits for a cancel, while the others stop by
    // themselves.
    if (std::string(c.outcome) == "aborted") {
      ASSERT_TRUE(logged([](const json& l) { return l.value("method", "") == "session/prompt"; }));
      ASSERT_TRUE(call(d, [&] { return d.interrupt(); }));
    }
    auto done = h_.wait_kind<DriverMsg::TurnDone>();
    ASSERT_TRUE(done) << c.steps.dump();
    EXPECT_EQ(done->outcome, c.outcome) << c.steps.dump();
    EXPECT_EQ(done->error, c.error) << c.steps.dump();
  }
  close(d);
}

TEST_F(AcpDriver, AgentRequestsOtherThanPermissionAreRefused) {
  // The agent asks for a file; the driver says it does not serve files.
  auto d = started(spec(json::parse(R"({"turns": [[
      {"request": {"method": "fs/read_text_file", "params": {"path": "/etc/passwd"}}}, {"text": "ok"}]]})")));
  ASSERT_TRUE(d);
  ASSERT_TRUE(call(d, [&] { return d.turn("go"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  // The refusal must reach the agent as an ordinary error reply that it can get past; left
  // unanswered, the request would hold up the turn.
  EXPECT_EQ(done->outcome, "completed");
  std::optional<json> refusal;
  for (const auto& l : log())
    if (l.contains("request_error")) refusal = l["request_error"];
  ASSERT_TRUE(refusal);
  // The JSON-RPC 2.0 code for "method not found", which tells the agent that the call is
  // unsupported, not that the file could not be read.
  EXPECT_EQ((*refusal)["code"], -32601);
  EXPECT_EQ((*refusal)["message"], "not supported by tavik");
  // The request must not turn into a question to the person either.
  for (const auto& m : h_.seen) EXPECT_FALSE(m.get<DriverMsg::Permission>());
  close(d);
}

}  // namespace
}  // namespace runner::drivers
