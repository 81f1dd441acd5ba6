/*
 * Launches the fake-claude executable with a scripted conversation and checks the JSON lines it
 * prints, its exit code, its stderr and the log it writes. The fixture supplies the directories,
 * command line and environment; a test then writes JSON lines to stdin and reads ahead until a
 * line of the wanted type turns up. Reading uses lines up, so the order of the waits in a test is
 * also the order in which the fake has to print. The log is read back only after the process has
 * exited.
 */
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/support.h"

#include "testing/fakes/peer_process.h"
#include "testing/fakes/peers.h"

namespace corvane_testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string script_path(const std::string& name) { return std::string(CORVANE_FAKES_SCRIPTS_DIR) + "/" + name; }

// One user message with its content as a list holding a single text block, which is why the log
// test finds the text under `content[0]`.
json user_line(const std::string& text) {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// Captures the name by value, so the predicate does not depend on the caller's string staying
// alive. A line without `type` reads as "" and does not match.
auto type_is(const std::string& type) {
  return [type](const json& v) { return v.value("type", "") == type; };
}

// fake-claude with a script file, claude's usual arguments and a log.
class FakeClaude : public ::testing::Test {
 protected:
  // Has to be declared before `log`, whose initializer calls dirs.root(); members are initialized
  // in declaration order.
  PeerDirs dirs;
  std::string log = dirs.root() + "/fake-claude.jsonl";

  std::unique_ptr<PeerProcess> start(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {fake_binary("fake-claude"), "-p", "--input-format", "stream-json",
                                     "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                                     "--permission-mode", "default", "--permission-prompt-tool", "stdio"};
    // Extra arguments go last, so `-p` stays at argv[1], where the log test looks for it.
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto env = hermetic_env(dirs);
    env.push_back("FAKE_CLAUDE_SCRIPT=" + script);
    env.push_back("FAKE_CLAUDE_LOG=" + log);
    // A recognisable value planted for the log test, which expects the log to show "<set>" in its
    // place.
    env.push_back("ANTHROPIC_API_KEY=sk-should-not-be-logged");
    return std::make_unique<PeerProcess>(PeerSpec{argv, env, dirs.work()});
  }

  // Call this once the process has exited: a half-written last line would make json::parse throw
  // and fail the test. If the file cannot be opened the result is empty.
  std::vector<json> log_lines() {
    std::vector<json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST_F(FakeClaude, TextTurnLooksLikeClaudeAndIsLogged) {
  auto p = start(script_path("text-turn.json"), {"--session-id", "11111111-2222-4333-8444-555555555555"});
  EXPECT_FALSE(p->read_line(100ms)) << "prints nothing before its first input line";
  // The control handshake comes before the first user line, and its answer carries the same
  // request_id so that the two can be paired.
  ASSERT_TRUE(p->write_json({{"type", "control_request"}, {"request_id", "tavik-init"}, {"request", {{"subtype", "initialize"}, {"hooks", nullptr}}}}));
  auto init = p->read_json_until(type_is("control_response"), 5s);
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["response"]["request_id"], "tavik-init");
  // The outer `response` is the envelope with the request_id; the inner one is the payload of the
  // initialize answer.
  EXPECT_EQ((*init)["response"]["response"]["models"][0]["value"], "default");

  ASSERT_TRUE(p->write_json(user_line("hello")));
  // The init line is looked for after the user line has been sent. It has to repeat the id given
  // with --session-id.
  auto sys = p->read_json_until(type_is("system"), 5s);
  ASSERT_TRUE(sys);
  EXPECT_EQ((*sys)["subtype"], "init");
  EXPECT_EQ((*sys)["session_id"], "11111111-2222-4333-8444-555555555555");
  std::string streamed;
  // Joins the text deltas while waiting for the result. The joined text and the final `result`
  // must be the same string.
  auto result = p->read_json_until([&](const json& v) {
    if (v.value("type", "") == "stream_event" && v["event"]["type"] == "content_block_delta")
      streamed += v["event"]["delta"]["text"].get<std::string>();
    return v.value("type", "") == "result";
  }, 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(streamed, "pong from the fake");
  EXPECT_EQ((*result)["result"], "pong from the fake");
  EXPECT_EQ((*result)["is_error"], false);
  // Closing stdin ends the process, and waiting for the exit comes before the log is read.
  p->close_stdin();
  EXPECT_EQ(p->wait(5s), 0);

  auto lines = log_lines();
  // One startup record with argv, cwd and env, then one record for each of the two stdin lines:
  // the initialize request is lines[1] and the user message lines[2].
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["argv"][1], "-p");
  EXPECT_EQ(lines[0]["cwd"], dirs.work());
  EXPECT_EQ(lines[0]["env"]["ANTHROPIC_API_KEY"], "<set>");
  EXPECT_EQ(lines[2]["stdin"]["message"]["content"][0]["text"], "hello");
}

// The parameter is the answer to give: true allows the tool, false denies it.
class FakeClaudeApproval : public FakeClaude, public ::testing::WithParamInterface<bool> {};

TEST_P(FakeClaudeApproval, CanUseToolAnswerDecidesTheToolResult) {
  const bool allow = GetParam();
  auto p = start(script_path("tool-approval.json"));
  p->write_json(user_line("write hello"));
  auto ask = p->read_json_until(type_is("control_request"), 5s);
  ASSERT_TRUE(ask);
  EXPECT_EQ((*ask)["request"]["subtype"], "can_use_tool");
  EXPECT_EQ((*ask)["request"]["tool_name"], "Bash");
  EXPECT_EQ((*ask)["request"]["input"]["command"], "echo hello > out.txt");
  // Allowing sends the proposed input back unchanged as `updatedInput`; denying sends a message,
  // which has to come back as the content of the tool result.
  json behaviour = allow ? json{{"behavior", "allow"}, {"updatedInput", (*ask)["request"]["input"]}}
                         : json{{"behavior", "deny"}, {"message", "refused by the test"}};
  // The request_id is copied from the question, so the fake can tell which request is being
  // answered.
  p->write_json({{"type", "control_response"},
                 {"response", {{"subtype", "success"}, {"request_id", (*ask)["request_id"]}, {"response", behaviour}}}});
  auto tool_result = p->read_json_until(type_is("user"), 5s);
  ASSERT_TRUE(tool_result);
  const json& block = (*tool_result)["message"]["content"][0];
  EXPECT_EQ(block["tool_use_id"], "toolu_fake_1");
  // With allow = false, is_error must be true and the content is the refusal text; with allow =
  // true, is_error is false and the content is the tool's own output.
  EXPECT_EQ(block["is_error"], !allow);
  EXPECT_EQ(block["content"], allow ? "(Bash completed with no output)" : "refused by the test");
  auto result = p->read_json_until(type_is("result"), 5s);
  ASSERT_TRUE(result);
  // A refusal does not end the turn: the script runs on to the same final text for both answers.
  EXPECT_EQ((*result)["result"], "tool finished");
}

// Bool() yields false and true, so the test runs once for each answer.
INSTANTIATE_TEST_SUITE_P(AllowAndDeny, FakeClaudeApproval, ::testing::Bool());

TEST_F(FakeClaude, InterruptWhileAskingWithdrawsTheRequestAndEndsTheTurn) {
  auto p = start(script_path("tool-approval.json"));
  p->write_json(user_line("write hello"));
  auto ask = p->read_json_until(type_is("control_request"), 5s);
  ASSERT_TRUE(ask);
  // Sent in place of an answer to the open question. Two ids are now in play: the cancel below
  // must name the question's id, and the control_response the id of this interrupt.
  p->write_json({{"type", "control_request"}, {"request_id", "tavik-int-1"}, {"request", {{"subtype", "interrupt"}}}});
  auto cancel = p->read_json_until(type_is("control_cancel_request"), 5s);
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["request_id"], (*ask)["request_id"]);
  auto answer = p->read_json_until(type_is("control_response"), 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["response"]["request_id"], "tavik-int-1");
  // Last in the required order of cancel, acknowledgement, result. A result printed earlier would
  // have been skipped by the waits above, and this one would time out.
  auto result = p->read_json_until(type_is("result"), 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["subtype"], "error_during_execution");
  EXPECT_EQ((*result)["is_error"], true);
}

TEST_F(FakeClaude, SteeringLineDuringATurnBecomesTheNextTurn) {
  std::string script = dirs.root() + "/two.json";
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the process starts.
  std::ofstream(script) << R"({"turns": [[{"wait_interrupt": true}], [{"text": "second turn"}]]})";
  auto p = start(script);
  p->write_json(user_line("first"));
  // The init line shows that the first turn has begun, so "steer" arrives during it and not before
  // it.
  ASSERT_TRUE(p->read_json_until(type_is("system"), 5s));
  p->write_json(user_line("steer"));  // queued while the turn waits
  p->write_json({{"type", "control_request"}, {"request_id", "i1"}, {"request", {{"subtype", "interrupt"}}}});
  // The interrupt ends the first turn with an error result. The queued line then starts the second
  // turn without further input, and its result is the next one read.
  auto first = p->read_json_until(type_is("result"), 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["subtype"], "error_during_execution");
  auto second = p->read_json_until(type_is("result"), 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["result"], "second turn");
  // A turn beyond the script is an error result, not silence.
  p->write_json(user_line("third"));
  auto third = p->read_json_until(type_is("result"), 5s);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["is_error"], true);
  EXPECT_NE((*third)["result"].get<std::string>().find("no scripted turn 3"), std::string::npos);
}

// The failure shapes the real CLI cannot be made to show on demand.
TEST_F(FakeClaude, ScriptedFailureShapes) {
  struct Case {
    std::string script;
    std::optional<int> exit;         // nullopt: still running after the turn's lines
    // `stdout_has` is searched for in the re-serialized JSON lines. An empty `stderr_has` skips
    // the stderr check.
    std::string stdout_has, stderr_has;
    bool result_is_error;
    bool has_result;
  } cases[] = {
      {"resume-unknown.json", 1, "No conversation found with session ID: 0000aaaa-0000-4000-8000-000000000000",
       "No conversation found with session ID: 0000aaaa-0000-4000-8000-000000000000", true, true},
      {"invalid-api-key.json", 1, "Invalid API key · Fix external API key", "", true, true},
      {"exit-mid-turn.json", 3, "partial answer", "fatal: the fake crashed", false, false},
      {"non-utf8-stderr.json", std::nullopt, "still fine", "bad \xff\xfe bytes\nafter the bad line", false, true},
      {"hang.json", std::nullopt, "working", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The --resume id is passed in each case, but only the first one expects to find it in the
    // output.
    auto p = start(script_path(c.script), {"--resume", "0000aaaa-0000-4000-8000-000000000000"});
    p->write_json(user_line("go"));
    std::string out;
    auto result = p->read_json_until([&](const json& v) {
      out += v.dump(-1, ' ', false);
      // Where no result is due, this wait is expected to come back empty, so it gets 300 ms and
      // not 5 s. The lines read meanwhile are still in `out`.
      return v.value("type", "") == "result";
    }, c.has_result ? 5s : 300ms);
    EXPECT_EQ(result.has_value(), c.has_result);
    if (result) {
      EXPECT_EQ((*result)["is_error"], c.result_is_error);
    }
    EXPECT_NE(out.find(c.stdout_has), std::string::npos) << out;
    if (c.exit) {
      EXPECT_EQ(p->wait(5s), c.exit);
    } else {
      // nullopt means still running after 50 ms. Stdin is closed only after this check, so end of
      // input cannot be what stopped the process.
      EXPECT_EQ(p->wait(50ms), std::nullopt);
    }
    p->close_stdin();
    // Stderr is gathered separately from stdout, so the text may turn up a little after the exit;
    // hence the polling. The comparison is on raw bytes, so the invalid UTF-8 has to come through
    // unchanged.
    if (!c.stderr_has.empty()) {
      p->wait(2s);
      EXPECT_TRUE(eventually([&] { return p->stderr_text().find(c.stderr_has) != std::string::npos; }, 2s))
          << p->stderr_text();
    }
  }
}

TEST_F(FakeClaude, HugeLineArrivesWholeAndValid) {
  auto p = start(script_path("huge-line.json"));
  p->write_json(user_line("go"));
  auto big = p->read_json_until([](const json& v) { return v.value("type", "") == "stream_event"; }, 10s);
  ASSERT_TRUE(big);
  // 2097152 is 2 * 1024 * 1024 bytes of text in one line. A line cut short on the way would not
  // parse as JSON.
  EXPECT_EQ((*big)["event"]["delta"]["text"].get<std::string>().size(), 2097152u);
  // The next line still reads normally, so the reader has not lost its place after the large one.
  EXPECT_TRUE(p->read_json_until(type_is("result"), 5s));
}

TEST_F(FakeClaude, VersionAndMissingScript) {
  // --version wins over the script: one line is printed and the process exits without having been
  // sent input.
  auto p = start(script_path("text-turn.json"), {"--version"});
  auto line = p->read_line(5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "2.1.352 (Claude Code)");
  EXPECT_EQ(p->wait(5s), 0);

  // Built by hand because start() would set FAKE_CLAUDE_SCRIPT, and its absence is what is tested
  // here.
  PeerProcess bare({{fake_binary("fake-claude"), "-p"}, hermetic_env(dirs), ""});
  EXPECT_EQ(bare.wait(5s), 2);
  // stderr is drained by a background thread
  EXPECT_TRUE(eventually([&] { return bare.stderr_text().find("no script") != std::string::npos; }, 2s))
      << bare.stderr_text();
}

}  // namespace
}  // namespace corvane_testing
