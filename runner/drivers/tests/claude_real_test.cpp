// The claude driver against the real `claude` CLI from npm and a fake model
// API, both inside a network namespace with only loopback. Approvals and an
// interrupt while asking are in driver_contract_test.cpp, run against every driver.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/prerequisite.h"
#include "runner/drivers/claude.h"
#include "runner/agents/registry.h"
#include "runner/agents/shellenv.h"
#include "runner/drivers/tests/driver_harness.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/fakes/peers.h"
#include "testing/netns/offline.h"

namespace runner::drivers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using protocol::AgentEvent;
using namespace std::chrono_literals;

// Runs the CLI as a child of the driver and judges it from both ends: by the messages the driver
// posts to the harness and by the requests that reach the fake model API. A test calls setup
// first, since it starts the API and fills env_, which spec then copies into the launch; start,
// turns and close follow, each run to its end on the harness's loop. The script given to setup
// lists the model's replies in the order the turns are expected to use them. Messages collect in
// h_.seen, from which transcript explains a turn that did not end.
class ClaudeReal : public ::testing::Test {
 protected:
  // False (and the test should return) when the CLI is missing or isolation is absent.
  bool setup(json script) {
    // An empty claude_ is also what SETUP_OR_SKIP looks at later to tell a missing CLI from
    // missing isolation, so it is assigned before any other check.
    claude_ = corvane_testing::peer_binary("claude");
    if (claude_.empty()) return false;
    // EXPECT rather than ASSERT, because ASSERT returns void and this function returns bool. The
    // failure is recorded here and the next line does the leaving.
    EXPECT_TRUE(corvane_testing::isolated_here()) << corvane_testing::isolation_problem_here();
    if (!corvane_testing::isolated_here()) return false;
    api_ = std::make_unique<corvane_testing::FakeModelApi>(script);
    api_->start();
    env_scope_.set("TAVIK_NO_LOGIN_SHELL", "1");
    env_scope_.set("TAVIK_CLAUDE_BIN", claude_.c_str());
    // The daemon withholds CLAUDE_CODE_* of its own environment from agents, so the
    // switches that keep claude quiet travel as the agent definition's variables.
    for (const auto& kv : corvane_testing::claude_env(dirs_, api_->base_url())) {
      // Splits at the first '=', so a value may hold more of them: "A=b=c" gives the name A and
      // the value "b=c".
      auto eq = kv.find('=');
      env_.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      // These two also go into the test's own environment. rfind with position 0 matches at the
      // start alone, so a name such as MANPATH is not taken for PATH.
      if (kv.rfind("PATH=", 0) == 0 || kv.rfind("HOME=", 0) == 0) env_scope_.set(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
    // Comes after the changes to the environment, so that what is loaded again reflects them.
    agents::shellenv::reload();
    return true;
  }

  // Copies env_ as it stands at the call: a variable added later reaches only specs built after
  // it. The default configuration must know "claude", as the result of find_def is dereferenced
  // unchecked.
  LaunchSpec spec(std::string access = "ask") {
    LaunchSpec s;
    s.def = *agents::find_def(config::Config{}, "claude");
    s.def.env = env_;
    s.cwd = dirs_.work();
    s.access = std::move(access);
    s.tool_output_limit = 16384;
    s.generation = 1;
    return s;
  }

  // A failed start is recorded as a test failure and yields an empty Driver, because a function
  // that returns a value cannot use ASSERT.
  Driver start(LaunchSpec s) {
    auto d = h_.call([&] { return drivers::start(s, h_.tx); });
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(*d) : Driver();
  }

  void close(Driver& d) {
    h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
  }

  // Writes the messages in order of arrival: events by name, others by number, with details for an
  // exit or a turn's end. A completed turn without an error adds "[completed ] " after its number.
  std::string transcript() const {
    std::string out;
    for (const auto& m : h_.seen) {
      if (auto* e = m.get<DriverMsg::Event>()) out += std::string(e->event.kind_name()) + " ";
      else out += "msg" + std::to_string(m.kind()) + " ";
      if (auto* x = m.get<DriverMsg::Exited>()) out += "[" + x->detail + "] ";
      if (auto* t = m.get<DriverMsg::TurnDone>()) out += "[" + t->outcome + " " + t->error.value_or("") + "] ";
    }
    return out;
  }

  // Members are destroyed in reverse order, so the harness goes first, then the fake API, and the
  // directories and environment they were using go after them.
  testutil::TempHome home_;
  corvane_testing::EnvScope env_scope_;
  corvane_testing::PeerDirs dirs_;
  std::string claude_;
  std::unique_ptr<corvane_testing::FakeModelApi> api_;
  std::vector<std::pair<std::string, std::string>> env_;
  testutil::DriverHarness h_;
};

// A macro because its return has to leave the test body, which a function could not do. When the
// CLI is present and setup still fails, the isolation failure is already recorded and the test
// just ends.
#define SETUP_OR_SKIP(script)                                                          \
  do {                                                                                 \
    if (!setup(script)) {                                                              \
      if (claude_.empty()) CORVANE_PREREQUISITE_MISSING("claude not installed: run scripts/setup.sh"); \
      return;                                                                          \
    }                                                                                  \
  } while (0)

TEST_F(ClaudeReal, PlainTurnThenResumeOfTheSameSession) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "pong from the local model"}, {"text": "second answer"}])"));
  auto d = start(spec());
  auto id = h_.wait_kind<DriverMsg::NativeId>();
  ASSERT_TRUE(id);
  ASSERT_TRUE(h_.call([&] { return d.turn("Say pong"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>(60s);
  ASSERT_TRUE(done) << transcript();
  EXPECT_EQ(done->outcome, "completed") << done->error.value_or("");
  EXPECT_EQ(done->text, "pong from the local model");
  // The deltas joined together must equal the final text, so nothing is lost, doubled or added
  // while streaming.
  std::string streamed;
  for (const auto& t : h_.events<AgentEvent::TextDelta>()) streamed += t.text;
  EXPECT_EQ(streamed, "pong from the local model");
  auto infos = h_.events<AgentEvent::Info>();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0].native_id, id->native_id);
  close(d);

  // The second driver gets nothing of the first but its native id, and starts after the first is
  // closed.
  auto r = spec();
  r.resume = id->native_id;
  auto d2 = start(r);
  auto id2 = h_.wait_kind<DriverMsg::NativeId>();
  ASSERT_TRUE(id2);
  EXPECT_EQ(id2->native_id, id->native_id);
  ASSERT_TRUE(h_.call([&] { return d2.turn("And again"); }));
  auto done2 = h_.wait_kind<DriverMsg::TurnDone>(60s);
  ASSERT_TRUE(done2) << transcript();
  EXPECT_EQ(done2->outcome, "completed") << done2->error.value_or("");
  EXPECT_EQ(done2->text, "second answer");
  auto calls = api_->model_requests();
  ASSERT_EQ(calls.size(), 2u);
  // The new driver was sent only "And again", so the first answer can be in this request only if
  // the CLI loaded the stored session.
  EXPECT_NE(calls[1]["body"]["messages"].dump().find("pong from the local model"), std::string::npos)
      << "the resumed conversation carries the first turn";
  close(d2);
}

TEST_F(ClaudeReal, InvalidKeyFailsTheTurn) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"status": 401}])"));
  auto d = start(spec());
  ASSERT_TRUE(h_.call([&] { return d.turn("Say pong"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>(60s);
  ASSERT_TRUE(done) << transcript();
  EXPECT_EQ(done->outcome, "failed");
  // Stops here when there is no error text, since the next line dereferences the optional.
  ASSERT_TRUE(done->error);
  EXPECT_NE(done->error->find("Invalid API key"), std::string::npos) << *done->error;
  close(d);
}

TEST_F(ClaudeReal, ResumeOfAnUnknownIdFailsWithNoConversationFound) {
  CORVANE_RUN_TEST_OFFLINE();
  // The reply is there to be left unused: the test ends by checking that no model request was
  // made.
  SETUP_OR_SKIP(json::parse(R"([{"text": "never"}])"));
  auto s = spec();
  s.resume = "00000000-0000-4000-8000-000000000000";
  auto d = start(s);
  // Both the start and the turn are accepted. The unknown id shows up later, as a failed TurnDone
  // followed by the exit of the process.
  ASSERT_TRUE(h_.call([&] { return d.turn("hello"); }));
  auto done = h_.wait_kind<DriverMsg::TurnDone>(60s);
  ASSERT_TRUE(done) << transcript();
  EXPECT_EQ(done->outcome, "failed");
  ASSERT_TRUE(done->error);
  EXPECT_NE(done->error->find("No conversation found with session ID"), std::string::npos) << *done->error;
  auto exited = h_.wait_kind<DriverMsg::Exited>(30s);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(api_->model_requests().empty());
  close(d);
}

TEST_F(ClaudeReal, EveryAccessModeStartsAndAnswers) {
  CORVANE_RUN_TEST_OFFLINE();
  SETUP_OR_SKIP(json::parse(R"([{"text": "a"}, {"text": "b"}, {"text": "c"}, {"text": "d"}])"));
  // Has to stand after setup, which fills env_, and before the loop, where spec copies it.
  env_.emplace_back("IS_SANDBOX", "1");  // root may skip permissions only in a sandbox
  for (const char* access : {"full", "edit", "read_only", "ask"}) {
    auto d = start(spec(access));
    ASSERT_TRUE(h_.call([&] { return d.turn("Say something"); }));
    auto done = h_.wait_kind<DriverMsg::TurnDone>(60s);
    ASSERT_TRUE(done) << access << ": " << transcript();
    EXPECT_EQ(done->outcome, "completed") << access << ": " << done->error.value_or("");
    close(d);
  }
  auto calls = api_->model_requests();
  // Four turns, four requests: a mode that asked the model twice would make this five.
  EXPECT_EQ(calls.size(), 4u);
}

}  // namespace
}  // namespace runner::drivers
