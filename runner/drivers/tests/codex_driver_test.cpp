// The codex driver against a scripted app server
// (testing/peers/agents/fake-codex-app-server.mjs): resume retries, thread ids,
// questions, withdrawn and automatic requests, the process-wide handshake.
#include "runner/drivers/codex.h"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "runner/agents/registry.h"
#include "runner/agents/shellenv.h"
#include "runner/drivers/tests/driver_harness.h"
#include "testing/support/prerequisite.h"

namespace runner::drivers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::AgentEvent;
using namespace std::chrono_literals;

// Gives each launch a JSON script that tells the fake server how to behave, and a log in which the
// fake records what it read from the driver. A test therefore sees both sides: the driver's
// messages in the harness, and the driver's writes through log, sent and reply_to. The fake is put
// in codex's place by an environment variable set before each test. Driver coroutines advance only
// while the harness's io context runs, so code that waits for the log has to keep running it.
const std::string kFake = std::string(CORVANE_PEERS_DIR) + "/agents/fake-codex-app-server.mjs";

// Files are told apart by the name given to spec, so two sessions in one test need two names.
class CodexDriver : public ::testing::Test {
 protected:
  // The environment is set before reload so that the reload sees it. Without node the script
  // cannot run, which is reported as a missing prerequisite.
  void SetUp() override {
    ::setenv("TAVIK_NO_LOGIN_SHELL", "1", 1);
    agents::shellenv::reload();
    if (!corvane_testing::program_on_path("node")) CORVANE_PREREQUISITE_MISSING("node is not installed (scripts/setup.sh installs it)");
    ::setenv("TAVIK_CODEX_BIN", kFake.c_str(), 1);
  }
  // Removes the path of the fake, so that tests run later in this process do not start it by
  // mistake.
  void TearDown() override { ::unsetenv("TAVIK_CODEX_BIN"); }

  // Writes the script to name.json and points the fake's log at name.jsonl in the same directory.
  // The assignment to env replaces whatever the definition held.
  LaunchSpec spec(json script, const std::string& name = "a") {
    auto file = dir_.write(name + ".json", script.dump());
    LaunchSpec s;
    s.def = *agents::find_def(config::Config{}, "codex");
    s.def.env = {{"FAKE_CODEX_SCRIPT", file.string()}, {"FAKE_CODEX_LOG", (dir_.path() / (name + ".jsonl")).string()}};
    s.cwd = dir_.path().string();
    s.access = "ask";
    s.tool_output_limit = 4096;
    s.generation = 9;
    return s;
  }
  // Hands back the result unchecked, because some tests expect the start to fail.
  base::Result<Driver> start(LaunchSpec s) { return h_.call([&] { return drivers::start(s, h_.tx); }); }
  // Reads the file afresh at each call. A log that does not exist yet gives an empty list, which
  // lets reply_to poll from the beginning.
  std::vector<json> log(const std::string& name = "a") const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / (name + ".jsonl"));
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  // The client's replies have no method, so they count as "" and do not match a real method name.
  std::vector<json> sent(const std::string& method, const std::string& name = "a") const {
    std::vector<json> out;
    for (const auto& l : log(name))
      if (l["msg"].value("method", "") == method) out.push_back(l["msg"]);
    return out;
  }
  // The client's replies to the server's requests, by request id.
  std::optional<json> reply_to(int id) {
    // Looks for up to 10 seconds, as the reply is written by a coroutine and then logged by
    // another process.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : log()) {
        const auto& m = l["msg"];
        // Client and server number their requests separately, so an id alone is ambiguous; a reply
        // is the message that has the id and no method. The default -1 stands for no id.
        if (!m.contains("method") && m.value("id", -1) == id) return m;
      }
      // An io context that ran out of work stays stopped, and run_for would return at once without
      // the restart. Running it here is what lets the driver write the reply.
      h_.io.restart();
      h_.io.run_for(10ms);
    }
    return std::nullopt;
  }
  void close(Driver& d) {
    h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
  }

  testutil::TempDir dir_;
  testutil::DriverHarness h_;
};

TEST_F(CodexDriver, ResumeRetriesWhileTheRolloutIsBusy) {
  // Three busy answers and then success make four resume requests. The waits between them add up
  // to 3 s, and the bound of 2900 ms leaves 100 ms for timer error.
  auto s = spec({{"resume_busy", 3}});
  s.resume = "old-thread";
  // Set to show that it is left out of a resume, as checked below.
  s.ephemeral = true;
  auto started_at = std::chrono::steady_clock::now();
  auto d = start(s);
  ASSERT_TRUE(d) << d.error();
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 2900ms) << "waits of 0.5, 1 and 1.5 s";
  auto resumes = sent("thread/resume");
  ASSERT_EQ(resumes.size(), 4u);
  EXPECT_EQ(resumes[0]["params"]["threadId"], "old-thread");
  EXPECT_EQ(resumes[0]["params"]["excludeTurns"], true);
  EXPECT_FALSE(resumes[0]["params"].contains("ephemeral"));
  auto native = h_.wait_kind<DriverMsg::NativeId>();
  ASSERT_TRUE(native);
  EXPECT_EQ(native->native_id, "old-thread");
  close(*d);
}

TEST_F(CodexDriver, ResumeFailuresEndTheStart) {
  struct Case {
    json script;
    std::string error;
  };
  // Four busy answers are one more than the driver rides out, so the start fails with the server's
  // message. In the second case the resume succeeds but names another thread, and that must be an
  // error too, or turns would go to the wrong conversation.
  const Case cases[] = {
      {{{"resume_busy", 4}}, "resume codex thread old-thread: codex thread/resume: thread is held by an active writer"},
      {{{"resume_thread", "someone-else"}}, "codex resumed a different thread than old-thread"},
  };
  for (const auto& c : cases) {
    auto s = spec(c.script);
    s.resume = "old-thread";
    auto d = start(s);
    ASSERT_FALSE(d) << c.script.dump();
    EXPECT_EQ(d.error().chain(), c.error);
  }
  // Without resume the driver opens a new thread, and a reply that lacks the id ends the start.
  auto fresh = start(spec({{"no_thread_id", true}}));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().chain(), "codex returned no thread id");
}

TEST_F(CodexDriver, QuestionsWithdrawnRequestsAndAutomaticReplies) {
  // The fake numbers its requests from 0 in this order: the question is 0, the file change 1, the
  // time 2, the unknown method 3, the form 4 and the question without options 5. The checks below
  // use these ids.
  json steps = json::parse(R"([
      {"request": {"method": "item/tool/requestUserInput",
                   "params": {"questions": [{"question": "Which colour?", "options": [{"label": "red"}, {"label": "blue"}]}]}}},
      {"ask": {"method": "item/fileChange/requestApproval", "params": {"reason": "edit a.txt"}}},
      {"resolve": 1},
      {"request": {"method": "currentTime/read", "params": {}}},
      {"request": {"method": "fs/whatever", "params": {}}},
      {"request": {"method": "mcpServer/elicitation/request",
                   "params": {"requestedSchema": {"properties": {"name": {"type": "string"}}}}}},
      {"request": {"method": "item/tool/requestUserInput", "params": {"questions": [{"question": "no options"}]}}},
      {"notify": {"method": "item/agentMessage/delta", "params": {"itemId": "m", "delta": "done"}}}])");
  auto d = start(spec({{"turns", json::array({steps})}}));
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(h_.call([&] { return d->turn("ask me"); }));
  auto q = h_.wait_kind<DriverMsg::Question>();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, "0");
  ASSERT_EQ(q->questions.size(), 1u);
  // The question came without an id, so it is named by its position, counted from 1.
  EXPECT_EQ(q->questions[0].id, "q1");
  ASSERT_TRUE(h_.call([&] { return d->answer_question(q->id, Answers{{"q1", {"blue"}}}); }));
  auto answered = reply_to(0);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["result"], json::parse(R"({"answers":{"q1":{"answers":["blue"]}}})"));
  auto perm = h_.wait_kind<DriverMsg::Permission>();
  ASSERT_TRUE(perm);
  EXPECT_EQ(perm->tool, "edit");
  EXPECT_EQ(perm->title, "edit a.txt");
  auto withdrawn = h_.wait_kind<DriverMsg::PermissionCancelled>();
  ASSERT_TRUE(withdrawn);
  // Permission ids are the request id written as text, so request 1 is "1".
  EXPECT_EQ(withdrawn->id, "1");
  // A decision after the server withdrew the request writes nothing.
  ASSERT_TRUE(h_.call([&] { return d->approve("1", Decision::Allow); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  auto time = reply_to(2);
  ASSERT_TRUE(time);
  EXPECT_GT((*time)["result"]["currentTimeAt"].get<std::int64_t>(), 1700000000);
  auto unknown = reply_to(3);
  ASSERT_TRUE(unknown);
  // In JSON-RPC this code means the method was not found. The server gets an error at once and is
  // not left waiting.
  EXPECT_EQ((*unknown)["error"]["code"], -32601);
  EXPECT_EQ((*unknown)["error"]["message"], "unsupported headless request");
  // The form wants a field filled in, which an allow or deny cannot supply, so it is declined
  // without asking.
  EXPECT_EQ((*reply_to(4))["result"], json::parse(R"({"action":"decline","content":null})"));
  EXPECT_EQ((*reply_to(5))["result"], json::parse(R"({"answers":{}})"));
  // Every later request was answered by now; the withdrawn one never was.
  for (const auto& l : log()) EXPECT_FALSE(!l["msg"].contains("method") && l["msg"].value("id", -1) == 1) << l.dump();
  int questions = 0;
  // Adds 1 for each question seen, as the comparison yields 0 or 1.
  for (const auto& m : h_.seen) questions += m.get<DriverMsg::Question>() != nullptr;
  EXPECT_EQ(questions, 1) << "a question without options is answered at once, never asked";
  close(*d);
}

TEST_F(CodexDriver, SteerAndInterruptNeedARunningTurn) {
  // The turn's only step waits for an interrupt, so the turn stays open while it is steered.
  auto d = start(spec({{"turns", json::array({json::array({{{"wait_interrupt", true}}})})}}));
  ASSERT_TRUE(d) << d.error();
  // Refused inside the driver: the count of turn/interrupt at the end shows that nothing was sent
  // for it.
  auto early = h_.call([&] { return d->interrupt(); });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "no active turn");
  EXPECT_FALSE(h_.call([&] { return d->steer("more"); }));
  ASSERT_TRUE(h_.call([&] { return d->turn("go"); }));
  ASSERT_TRUE(h_.call([&] { return d->steer("more"); }));
  ASSERT_TRUE(h_.call([&] { return d->interrupt(); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "aborted");
  auto steer = sent("turn/steer");
  ASSERT_EQ(steer.size(), 1u);
  // The steer names the turn it is meant for, taken from the turn that is running.
  EXPECT_EQ(steer[0]["params"]["expectedTurnId"], "turn-1");
  auto late = h_.call([&] { return d->interrupt(); });
  EXPECT_FALSE(late) << "the turn ended: nothing to interrupt";
  // Three calls to interrupt, one request: the first and the last found no turn.
  EXPECT_EQ(sent("turn/interrupt").size(), 1u);
  close(*d);
}

TEST_F(CodexDriver, OneHandshakeAtATimeAcrossSessions) {
  // The outer optional is empty until its start has finished, the inner result says how it went.
  std::optional<base::Result<Driver>> a, b;
  auto sa = spec({{"init_delay_ms", 300}}, "a");
  auto sb = spec({{"init_delay_ms", 300}}, "b");
  // Spawned side by side, since h_.call runs one start to its end and the two would never compete.
  // The specs and results are captured by reference and have to outlive both coroutines.
  boost::asio::co_spawn(h_.io, [&]() -> boost::asio::awaitable<void> { a.emplace(co_await drivers::start(sa, h_.tx)); },
                        boost::asio::detached);
  boost::asio::co_spawn(h_.io, [&]() -> boost::asio::awaitable<void> { b.emplace(co_await drivers::start(sb, h_.tx)); },
                        boost::asio::detached);
  auto end = std::chrono::steady_clock::now() + 20s;
  // Runs the loop in short slices so that the condition and the 20 s limit are looked at between
  // them.
  while ((!a || !b) && std::chrono::steady_clock::now() < end) {
    h_.io.restart();
    h_.io.run_for(10ms);
  }
  ASSERT_TRUE(a && *a) << (a ? a->error().chain() : "a not started");
  ASSERT_TRUE(b && *b) << (b ? b->error().chain() : "b not started");
  // Gives the stamp of the first message with that method, or -1 if it was not logged.
  auto time_of = [&](const std::string& name, const std::string& method) -> std::int64_t {
    for (const auto& l : log(name))
      if (l["msg"].value("method", "") == method) return l["t"].get<std::int64_t>();
    return -1;
  };
  auto a_init = time_of("a", "initialize"), a_done = time_of("a", "initialized");
  auto b_init = time_of("b", "initialize"), b_done = time_of("b", "initialized");
  ASSERT_TRUE(a_init >= 0 && a_done >= 0 && b_init >= 0 && b_done >= 0);
  // The two fakes stamp what they read in separate processes, so their stamps can
  // cross by the scheduling of a millisecond: what shows one handshake at a time is
  // that the second initialize waits out the first one's 300 ms answer.
  bool a_first = a_init <= b_init;
  // If a's initialize is stamped 1000, b's may come at 1290 at the earliest: the 300 ms delay less
  // 10 ms for the difference between the two stamps. Overlapping handshakes would put them almost
  // together.
  if (a_first) EXPECT_GE(b_init, a_init + 290) << "b's initialize came before a's handshake ended";
  else EXPECT_GE(a_init, b_init + 290) << "a's initialize came before b's handshake ended";
  EXPECT_GE(a_done, a_init);
  EXPECT_GE(b_done, b_init);
  close(**a);
  close(**b);
}

}  // namespace
}  // namespace runner::drivers
