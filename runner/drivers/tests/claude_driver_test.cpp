// The claude driver against the scripted fake CLI: argv, lines written, the
// mapping of what it prints, approvals, questions, interrupts and exits.
#include "runner/drivers/claude.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runner/agents/processes.h"
#include "runner/agents/registry.h"
#include "runner/agents/shellenv.h"
#include "runner/drivers/tests/driver_harness.h"
#include "testing/fakes/peers.h"

namespace runner::drivers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::AgentEvent;
using namespace std::chrono_literals;

// Starts the driver directly, without a daemon, on a scripted fake CLI. A test gives the script,
// calls the driver through the harness h_ and then checks two sides: the messages the driver sent,
// and the log in which the fake records its argv and each line it read.
class ClaudeDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable has to be set before the reload, so that the reloaded environment is made
    // without running a login shell.
    env_scope_.set("TAVIK_NO_LOGIN_SHELL", "1");
    agents::shellenv::reload();
    fake_ = corvane_testing::fake_binary("fake-claude");
    ASSERT_FALSE(fake_.empty());
    // This override makes the driver run the fake in place of an installed claude.
    env_scope_.set("TAVIK_CLAUDE_BIN", fake_.c_str());
    env_scope_.set("FAKE_CLAUDE_LOG", (dir_.path() / "log.jsonl").c_str());
  }

  LaunchSpec spec(std::string access = "ask") {
    LaunchSpec s;
    s.def = *agents::find_def(config::Config{}, "claude");
    s.cwd = dir_.path().string();
    s.access = std::move(access);
    s.tool_output_limit = 16384;
    // A number other than a likely default, so a test can tell that messages carry the generation
    // of this launch.
    s.generation = 7;
    return s;
  }

  Driver start(json script, LaunchSpec s) {
    // The script must be written and its path set before the start, since the fake inherits the
    // environment when it is spawned.
    auto file = dir_.write("script.json", script.dump());
    env_scope_.set("FAKE_CLAUDE_SCRIPT", file.c_str());
    auto d = h_.call([&] { return drivers::start(s, h_.tx); });
    EXPECT_TRUE(d) << d.error();
    // A failed start is recorded and gives an empty Driver, so tests need to assert on what they
    // do next.
    return d ? std::move(*d) : Driver();
  }
  Driver start(json script) { return start(std::move(script), spec()); }

  // The fake's log so far; a last line it is still writing is left out.
  std::vector<json> log() const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // getline still succeeds on a last line without a line break, but then the stream is at its
      // end. Parsing such a half-written line could throw.
      if (in.eof()) break;  // no newline yet
      out.push_back(json::parse(line));
    }
    return out;
  }
  // Waits until the fake has logged its argv, which is the first entry of the log. If that doesn't
  // happen in time the result is empty, and the caller's checks fail.
  std::vector<std::string> argv() const {
    std::vector<std::string> got;
    testutil::eventually([&] {
      auto l = log();
      if (l.empty() || !l[0].contains("argv")) return false;
      got = l[0]["argv"].get<std::vector<std::string>>();
      return true;
    });
    return got;
  }
  // Every line the fake read from its stdin.
  std::vector<json> stdin_lines() const {
    std::vector<json> out;
    for (const auto& l : log())
      if (l.contains("stdin")) out.push_back(l["stdin"]);
    return out;
  }
  // The fake logs what it reads after the driver wrote it: wait (bounded) until
  // `pred` holds for the lines read so far, and return them.
  template <class P>
  std::vector<json> stdin_lines_once(P pred) const {
    // The lines that satisfied the predicate are the ones returned, so the caller checks the same
    // state and not a later reading. After a timeout it gets the last reading.
    std::vector<json> lines;
    EXPECT_TRUE(testutil::eventually([&] {
      lines = stdin_lines();
      return pred(lines);
    }, 10s)) << "the fake's stdin log never showed what the test waits for";
    return lines;
  }
  void close(Driver& d) {
    h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
  }

  // Members are destroyed in reverse order, so the harness goes before the directory, the
  // environment and the home that its driver uses.
  testutil::TempHome home_;
  corvane_testing::EnvScope env_scope_;
  testutil::TempDir dir_{"claude-driver"};
  testutil::DriverHarness h_;
  std::string fake_;
};

// True if seq appears in argv as one unbroken run, which also ties each flag to the value behind
// it.
bool has_seq(const std::vector<std::string>& argv, const std::vector<std::string>& seq) {
  return std::search(argv.begin(), argv.end(), seq.begin(), seq.end()) != argv.end();
}

// Each access word is checked for the flags it must give and for those it must not. The last two
// rows matter most: an empty word and "Full" with a capital aren't known, and both fall back to
// asking instead of skipping permissions.
TEST_F(ClaudeDriver, ArgvOfEveryAccessMode) {
  struct Case { const char* access; std::vector<std::string> want; std::vector<std::string> absent; };
  const Case cases[] = {
      {"full", {"--dangerously-skip-permissions"}, {"--permission-mode", "--permission-prompt-tool"}},
      {"edit", {"--permission-mode", "acceptEdits", "--permission-prompt-tool", "stdio"}, {"--dangerously-skip-permissions"}},
      {"read_only", {"--permission-mode", "dontAsk", "--allowedTools", "Read,Grep,Glob,LS,WebSearch,WebFetch,TodoWrite,NotebookRead"},
       {"--permission-prompt-tool"}},
      {"ask", {"--permission-mode", "default", "--permission-prompt-tool", "stdio"}, {}},
      {"", {"--permission-mode", "default", "--permission-prompt-tool", "stdio"}, {}},
      {"Full", {"--permission-mode", "default", "--permission-prompt-tool", "stdio"}, {"--dangerously-skip-permissions"}},
  };
  for (const auto& c : cases) {
    // Removing the log makes argv() wait for the process of this case; otherwise it would return
    // the previous one's arguments.
    fs::remove(dir_.path() / "log.jsonl");
    auto d = start(json{{"turns", json::array()}}, spec(c.access));
    auto a = argv();
    ASSERT_FALSE(a.empty()) << c.access;
    EXPECT_TRUE(has_seq(a, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                            "--include-partial-messages"}))
        << c.access;
    EXPECT_TRUE(has_seq(a, c.want)) << c.access;
    for (const auto& x : c.absent) EXPECT_EQ(std::count(a.begin(), a.end(), x), 0) << c.access << " " << x;
    close(d);
  }
}

// A new conversation is started with an id the driver chose itself and reports as NativeId. A
// resumed one reports the id it was given and must not pass --session-id as well.
TEST_F(ClaudeDriver, SessionIdResumeAndOptions) {
  auto s = spec();
  s.model = "opus";
  s.effort = "high";
  s.ephemeral = true;
  s.extra_args = {"--x", "y"};
  auto d = start(json{{"turns", json::array()}}, s);
  auto id = h_.wait_kind<DriverMsg::NativeId>();
  ASSERT_TRUE(id);
  auto a = argv();
  // One run covers the whole order: the extra arguments come behind the driver's own flags.
  EXPECT_TRUE(has_seq(a, {"--model", "opus", "--effort", "high", "--session-id", id->native_id,
                          "--no-session-persistence", "--x", "y"}));
  EXPECT_EQ(std::count(a.begin(), a.end(), "--resume"), 0);
  // 36 is the length of a UUID written with its hyphens.
  EXPECT_EQ(id->native_id.size(), 36u);
  EXPECT_EQ(h_.generations.front(), 7u);
  close(d);

  fs::remove(dir_.path() / "log.jsonl");
  auto r = spec();
  r.resume = "0f2b7c1e-1111-4222-8333-444455556666";
  auto d2 = start(json{{"turns", json::array()}}, r);
  auto id2 = h_.wait_kind<DriverMsg::NativeId>();
  ASSERT_TRUE(id2);
  EXPECT_EQ(id2->native_id, *r.resume);
  auto a2 = argv();
  EXPECT_TRUE(has_seq(a2, {"--resume", *r.resume}));
  EXPECT_EQ(std::count(a2.begin(), a2.end(), "--session-id"), 0);
  close(d2);
}

TEST_F(ClaudeDriver, InstructionsGoToAPrivateFileFromVersion2_1) {
  auto s = spec();
  s.instructions = "Be brief.";
  s.resume = "../../etc/passwd";  // never a file name
  auto d = start(json{{"version", "2.1.3 (Claude Code)"}, {"turns", json::array()}}, s);
  auto a = argv();
  auto it = std::find(a.begin(), a.end(), "--append-system-prompt-file");
  ASSERT_NE(it, a.end());
  fs::path file = *(it + 1);
  // The resume id above contains path steps, so these checks show that it has no influence on
  // where the file lands or what it is called.
  EXPECT_EQ(file.parent_path(), home_.path() / "run");
  EXPECT_EQ(file.filename().string().rfind("claude-", 0), 0u);
  EXPECT_EQ(file.filename().string().find(".."), std::string::npos);
  EXPECT_EQ(testutil::read_file(file), "Be brief.");
  // Only the owner may read or write the file, and only the owner may enter its directory.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home_.path() / "run").permissions() & fs::perms::all, fs::perms::owner_all);
  close(d);
  EXPECT_FALSE(fs::exists(file)) << "deleted with the driver";

  // Two versions below 2.1 and an empty answer, which is treated like an old version.
  for (const char* v : {"2.0.76", "1.9", ""}) {
    fs::remove(dir_.path() / "log.jsonl");
    auto s2 = spec();
    s2.instructions = "Inline please.";
    // A new executable path each time, so the cached answer does not apply.
    auto exe = dir_.path() / (std::string("claude-") + (v[0] ? v : "none"));
    fs::copy_file(fake_, exe, fs::copy_options::overwrite_existing);
    env_scope_.set("TAVIK_CLAUDE_BIN", exe.c_str());
    auto d2 = start(json{{"version", v}, {"turns", json::array()}}, s2);
    EXPECT_TRUE(has_seq(argv(), {"--append-system-prompt", "Inline please."})) << v;
    close(d2);
  }
  // The parts are compared as numbers: 10 is above 2, although as text it would sort before it.
  // "3" passes without a minor part, and a leading "v" is ignored.
  EXPECT_TRUE(claude::at_least_2_1("3"));
  EXPECT_TRUE(claude::at_least_2_1("10.0"));
  EXPECT_FALSE(claude::at_least_2_1("2.0"));
  EXPECT_FALSE(claude::at_least_2_1(""));
  EXPECT_TRUE(claude::at_least_2_1("v2.1.352"));
}

// Follows a turn without tools on both sides: the text that comes out, and the lines that went in.
TEST_F(ClaudeDriver, PlainTurnStreamsTextAndEnds) {
  auto d = start(json::parse(R"({"turns":[[{"text":"pong from the fake"}]]})"));
  ASSERT_TRUE(h_.call([&] { return d.turn("Say pong"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  EXPECT_EQ(done->text, "pong from the fake");
  std::string streamed;
  for (const auto& t : h_.events<AgentEvent::TextDelta>()) streamed += t.text;
  // The pieces joined must equal the final text, so nothing is lost or sent twice.
  EXPECT_EQ(streamed, "pong from the fake");
  EXPECT_EQ(h_.events<AgentEvent::Info>().size(), 1u);
  auto in = stdin_lines();
  ASSERT_GE(in.size(), 2u);
  // The initialize request has to be the first line written, ahead of the first user message.
  EXPECT_EQ(in[0], json::parse(R"({"type":"control_request","request_id":"tavik-init","request":{"subtype":"initialize","hooks":null}})"));
  EXPECT_EQ(in[1]["type"], "user");
  EXPECT_EQ(in[1]["message"], json::parse(R"({"role":"user","content":[{"type":"text","text":"Say pong"}]})"));
  EXPECT_EQ(in[1]["uuid"].get<std::string>().size(), 36u);
  ASSERT_TRUE(h_.call([&] { return claude::send_user_message(*d.impl(), "steer"); }));
  close(d);
}

// Repeats the same permission exchange for each decision the person can make.
class ClaudeDriverApproval : public ClaudeDriver, public ::testing::WithParamInterface<Decision> {};

// The fake asks before it runs the tool and goes on only after the answer. The decision must reach
// it exactly once, in the form the CLI expects.
TEST_P(ClaudeDriverApproval, PermissionWaitsForTheDecision) {
  auto d = start(json::parse(R"({"turns":[[{"tool":{"name":"Bash","id":"toolu_1","input":{"command":"ls"}},
      "description":"List files","output":"a b"},{"text":"tool finished"}]]})"));
  ASSERT_TRUE(h_.call([&] { return d.turn("run ls"); }));
  auto ask = h_.wait_kind<DriverMsg::Permission>();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->tool, "Bash");
  // The title is the description sent with the request, not the name of the tool.
  EXPECT_EQ(ask->title, "List files");
  EXPECT_EQ(ask->options, (std::vector<std::string>{"allow", "allow_session", "deny"}));
  EXPECT_EQ(ask->input, json({{"command", "ls"}}));
  ASSERT_TRUE(h_.call([&] { return d.approve(ask->id, GetParam()); }));
  // The request is no longer pending after the first answer. The second call still succeeds, so a
  // late or doubled click isn't an error.
  ASSERT_TRUE(h_.call([&] { return d.approve(ask->id, GetParam()); })) << "a second answer writes nothing";
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  auto ends = h_.events<AgentEvent::ToolEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].call_id, "toolu_1");
  // Allow and AllowSession give the CLI the same answer; nothing in the line tells them apart.
  bool allowed = GetParam() != Decision::Deny;
  EXPECT_EQ(ends[0].ok, allowed);
  int answers = 0;
  for (const auto& l : stdin_lines()) {
    if (l.value("type", "") != "control_response") continue;
    ++answers;
    const auto& resp = l["response"];
    EXPECT_EQ(resp["request_id"], ask->id);
    // An allowed call has to carry its input again as updatedInput, here unchanged.
    if (allowed) EXPECT_EQ(resp["response"], json({{"behavior", "allow"}, {"updatedInput", {{"command", "ls"}}}}));
    else EXPECT_EQ(resp["response"], json({{"behavior", "deny"}, {"message", "The user denied this action."}}));
  }
  // Two approvals were made, but just one response may be in the log.
  EXPECT_EQ(answers, 1);
  close(d);
}

INSTANTIATE_TEST_SUITE_P(Decisions, ClaudeDriverApproval,
                         ::testing::Values(Decision::Allow, Decision::AllowSession, Decision::Deny),
                         [](const auto& info) {
                           // Gives each case a readable name in the test output in place of its
                           // index.
                           return info.param == Decision::Allow ? "Allow"
                                  : info.param == Decision::AllowSession ? "AllowSession" : "Deny";
                         });

// An interrupt while a question is open must withdraw that question, so no client is left with a
// prompt that has no effect.
TEST_F(ClaudeDriver, InterruptWhileAskingWithdrawsThePermission) {
  auto d = start(json::parse(R"({"turns":[[{"tool":{"name":"Bash","id":"t","input":{"command":"ls"}}}]]})"));
  ASSERT_TRUE(h_.call([&] { return d.turn("go"); }));
  auto ask = h_.wait_kind<DriverMsg::Permission>();
  ASSERT_TRUE(ask);
  ASSERT_TRUE(h_.call([&] { return d.interrupt(); }));
  auto cancelled = h_.wait_kind<DriverMsg::PermissionCancelled>();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id, ask->id);
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "failed");
  // The approval comes after the withdrawal. It must succeed quietly, because the person may have
  // answered just before hearing of it.
  ASSERT_TRUE(h_.call([&] { return d.approve(ask->id, Decision::Allow); })) << "withdrawn: succeeds, writes nothing";
  ASSERT_TRUE(h_.call([&] { return d.interrupt(); }));
  std::vector<std::string> ids;
  for (const auto& l : stdin_lines()) {
    // No response may appear at all: the interrupt itself doesn't answer the request, and the late
    // approval writes nothing.
    EXPECT_NE(l.value("type", ""), "control_response");
    if (l.value("type", "") == "control_request") ids.push_back(l["request_id"]);
  }
  // The fake may have exited after the turn; the second interrupt is then only written if it could be.
  ASSERT_GE(ids.size(), 2u);
  // The first id belongs to the initialize request, so the first interrupt is the second entry,
  // and its number starts at 1.
  EXPECT_EQ(ids[1], "tavik-int-1");
  EXPECT_EQ(json(ids[1]), json::parse(R"("tavik-int-1")"));
  close(d);
}

// The fake sends three control lines in one turn: a hook callback, a question and the cancelling
// of a request that was never made. The first is refused, the second reaches the person, and the
// third has no effect.
TEST_F(ClaudeDriver, ControlRequestsTheDriverDoesNotKnowAreRefused) {
  json ask_q = json::parse(R"J({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool",
      "tool_name":"AskUserQuestion","input":{"questions":[{"question":" Which? ","header":" H ",
      "options":[{"label":"A (Recommended)"},{"label":" "},{"label":"B","recommended":false}]}]}}})J");
  json hook = json::parse(R"({"type":"control_request","request_id":"h1","request":{"subtype":"hook_callback"}})");
  json cancel = json::parse(R"({"type":"control_cancel_request","request_id":"nobody"})");
  json steps = json::array();
  steps.push_back({{"emit", hook}});
  steps.push_back({{"emit", ask_q}});
  steps.push_back({{"emit", cancel}});
  // Keeps the turn open for a while, which leaves time to answer the question before the turn
  // ends.
  steps.push_back({{"sleep_ms", 300}});
  json script;
  script["turns"] = json::array({steps});
  auto d = start(script);
  ASSERT_TRUE(h_.call([&] { return d.turn("q"); }));
  auto q = h_.wait_kind<DriverMsg::Question>();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, "q1");
  ASSERT_EQ(q->questions.size(), 1u);
  // The question's own text, trimmed, serves as its id, and the answers are matched by it.
  EXPECT_EQ(q->questions[0].id, "Which?");
  EXPECT_EQ(q->questions[0].header, "H");
  // Three options were sent, but the one with a blank label is dropped. The first counts as
  // recommended because its label says so.
  ASSERT_EQ(q->questions[0].options.size(), 2u);
  EXPECT_TRUE(q->questions[0].options[0].recommended);
  EXPECT_FALSE(q->questions[0].options[1].recommended);
  Answers answers{{"Which?", {"A (Recommended)", "B"}}};
  ASSERT_TRUE(h_.call([&] { return d.answer_question("q1", answers); }));
  ASSERT_TRUE(h_.wait_kind<DriverMsg::TurnDone>());
  auto response_count = [](const std::vector<json>& lines) {
    size_t n = 0;
    for (const auto& l : lines) n += l.value("type", "") == "control_response";
    return n;
  };
  bool refused = false, answered = false;
  // Waits until both responses are logged, since the fake may read them a little after the driver
  // has written them.
  for (const auto& l : stdin_lines_once([&](const std::vector<json>& ls) { return response_count(ls) >= 2; })) {
    if (l.value("type", "") != "control_response") continue;
    const auto& r = l["response"];
    if (r["request_id"] == "h1") {
      refused = true;
      // An unknown request is answered with an error and not ignored, so the CLI doesn't wait for
      // a reply.
      EXPECT_EQ(r, json({{"subtype", "error"}, {"request_id", "h1"}, {"error", "not supported by tavik"}}));
    }
    if (r["request_id"] == "q1") {
      answered = true;
      EXPECT_EQ(r["response"]["behavior"], "allow");
      // Several chosen labels are joined with a comma and a space into one string. The original
      // questions stay beside the answers.
      EXPECT_EQ(r["response"]["updatedInput"]["answers"], json({{"Which?", "A (Recommended), B"}}));
      EXPECT_TRUE(r["response"]["updatedInput"].contains("questions"));
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(answered);
  // Cancelling the unknown id "nobody" must not withdraw anything, neither a permission nor a
  // question.
  for (const auto& m : h_.seen) EXPECT_FALSE(m.get<DriverMsg::PermissionCancelled>() || m.get<DriverMsg::QuestionCancelled>());
  close(d);
}

// What the agent wrote to stderr before it died becomes the detail of the Exited message.
TEST_F(ClaudeDriver, ExitReportsTheStderrTailOnce) {
  auto d = start(json::parse(R"({"turns":[[{"text":"partial"},{"stderr_bytes":[98,97,100,32,255,10]},
      {"stderr":"fatal: the fake crashed"},{"exit":3}]]})"));
  ASSERT_TRUE(h_.call([&] { return d.turn("go"); }));
  auto exited = h_.wait_kind<DriverMsg::Exited>();
  ASSERT_TRUE(exited);
  // The byte 255 can't occur in UTF-8, so it is replaced, and the detail stays valid text that can
  // be sent as JSON.
  EXPECT_EQ(exited->detail, "bad \xEF\xBF\xBD\nfatal: the fake crashed");
  // Waits 300 ms for a second message, which must not come.
  EXPECT_FALSE(h_.wait_kind<DriverMsg::Exited>(300ms)) << "exactly one Exited";
  EXPECT_FALSE(h_.call([&] { return d.turn("again"); })) << "writing to a gone agent fails";
  close(d);
}

// The agent hangs in the middle of a turn, so only close can end it.
TEST_F(ClaudeDriver, CloseStopsTheProcessAndItsPidFile) {
  auto d = start(json::parse(R"({"turns":[[{"text":"working"},{"hang":true}]]})"));
  ASSERT_TRUE(h_.call([&] { return d.turn("go"); }));
  // Once text has arrived the process is surely running and busy, which makes the checks after
  // close meaningful.
  ASSERT_TRUE(h_.wait_for([](const DriverMsg& m) {
    auto* e = m.get<DriverMsg::Event>();
    return e && e->event.is<AgentEvent::TextDelta>();
  }));
  std::vector<fs::path> pid_files;
  for (const auto& e : fs::directory_iterator(agents::pids_dir())) pid_files.push_back(e.path());
  ASSERT_EQ(pid_files.size(), 1u);
  // The file is named after the process id, so its name tells which process to look for.
  auto pid = std::stoi(pid_files[0].filename().string());
  close(d);
  EXPECT_FALSE(fs::exists(pid_files[0]));
  // Signal 0 only tests whether the process exists. It still succeeds for a child that has ended
  // but hasn't been waited for, so a failure shows that it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0) << "reaped and gone";
  EXPECT_TRUE(h_.wait_kind<DriverMsg::Exited>());
}

// Covers two ways a start can fail: a configured path that doesn't exist, and no known name found
// on PATH.
TEST_F(ClaudeDriver, MissingExecutableAndSpawnFailure) {
  env_scope_.set("TAVIK_CLAUDE_BIN", "/no/such/claude");
  // The path from the override is used as it stands, so the failure appears only when the process
  // is spawned, and the error names that path.
  auto r = h_.call([&] { return drivers::start(spec(), h_.tx); });
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "spawn /no/such/claude: No such file or directory");
  env_scope_.unset("TAVIK_CLAUDE_BIN");
  auto s = spec();
  s.def.bins = {"claude-not-installed-xyz", "other-xyz"};
  auto r2 = h_.call([&] { return drivers::start(s, h_.tx); });
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "agent `claude` is not installed (looked for claude-not-installed-xyz, other-xyz on PATH)");
  // The failure is the return value alone. An additional Exited message would report an agent that
  // never ran.
  EXPECT_TRUE(h_.seen.empty() && !h_.rx.try_recv()) << "nothing sent on a failed start";
}

}  // namespace
}  // namespace runner::drivers

namespace runner::drivers {
namespace {

// One line of 2 MiB must pass through the reader whole. The line after it isn't JSON and must be
// skipped without ending the turn.
TEST_F(ClaudeDriver, AHugeLineArrivesWholeAndTheTurnGoesOn) {
  auto d = start(json::parse(R"({"turns":[[{"huge_line":2097152},{"raw":"not json at all"},{"result":"done"}]]})"));
  ASSERT_TRUE(h_.call([&] { return d.turn("big"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "done");
  // Looking at the longest piece shows that the text came as one delta. The tool output limit of
  // 16384 doesn't apply to it.
  size_t longest = 0;
  for (const auto& t : h_.events<AgentEvent::TextDelta>()) longest = std::max(longest, t.text.size());
  EXPECT_EQ(longest, 2097152u);
  close(d);
}

}  // namespace
}  // namespace runner::drivers
