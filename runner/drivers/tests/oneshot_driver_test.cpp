// The one-shot drivers against a scripted fake (testing/peers/agents/fake-oneshot.mjs):
// command lines across turns, exits and stderr, and kills of children that hang.
#include "runner/drivers/oneshot.h"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// Stands in for both programs: SetUp points both binary variables at this one script, so the
// launch spec alone decides which command line a child receives.
const std::string kFake = std::string(CORVANE_PEERS_DIR) + "/agents/fake-oneshot.mjs";

class OneShotDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVIK_NO_LOGIN_SHELL", "1", 1);
    // Runs after the variable above is set, so that the reload already finds it in the
    // environment.
    agents::shellenv::reload();
    if (!corvane_testing::program_on_path("node")) CORVANE_PREREQUISITE_MISSING("node is not installed (scripts/setup.sh installs it)");
    ::setenv("TAVIK_CURSOR_BIN", kFake.c_str(), 1);
    ::setenv("TAVIK_PI_BIN", kFake.c_str(), 1);
    ::setenv("FAKE_ONESHOT_LOG", (dir_.path() / "log.jsonl").c_str(), 1);
  }
  // The script and log paths lie in this test's own directory, so they are unset with it. The two
  // binary overrides stay, and the next SetUp writes them again.
  void TearDown() override {
    ::unsetenv("FAKE_ONESHOT_SCRIPT");
    ::unsetenv("FAKE_ONESHOT_LOG");
  }

  // Writes the script to a file, exports its path and starts a driver for the chosen protocol.
  // "turns" holds one array of steps for each child to play. The path must be exported before the
  // first turn, since the child learns of it only through its environment. A failed start is
  // recorded here and gives an empty Driver, on which the callers' ASSERT_TRUE(d) stops the test.
  Driver start(json script, Protocol p = Protocol::Cursor, std::string access = "ask") {
    auto file = dir_.write("script.json", script.dump());
    ::setenv("FAKE_ONESHOT_SCRIPT", file.c_str(), 1);
    LaunchSpec s;
    s.def.id = p == Protocol::Cursor ? "cursor" : "pi";
    s.def.bins = {p == Protocol::Cursor ? "cursor-agent" : "pi"};
    s.def.protocol = p;
    s.cwd = dir_.path().string();
    s.access = std::move(access);
    s.tool_output_limit = 4096;
    // A value other than zero or one, so that the check of h_.generations in the first test shows
    // it was carried through from the spec.
    s.generation = 5;
    auto d = h_.call([&] { return drivers::start(s, h_.tx); });
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(*d) : Driver();
  }
  // Reads back one JSON object per started child, with its "argv" and "stdin". A log file that
  // does not exist yields an empty vector, which is how a test shows that no child ran.
  std::vector<json> log() const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  base::Result<void> turn(Driver& d, std::string prompt) { return h_.call([&] { return d.turn(prompt); }); }
  // The long default bounds a turn that should end. Tests that expect no end pass a short limit,
  // because they wait it out in full.
  std::optional<DriverMsg::TurnDone> next_done(std::chrono::milliseconds limit = 20s) {
    return h_.wait_kind<DriverMsg::TurnDone>(limit);
  }
  // Runs an operation; false when it did not finish within `bound`.
  bool finishes_within(std::chrono::milliseconds bound, const std::function<boost::asio::awaitable<void>()>& op) {
    bool done = false;
    boost::asio::co_spawn(h_.io, [&]() -> boost::asio::awaitable<void> {
      co_await op();
      done = true;
    }, boost::asio::detached);
    auto end = std::chrono::steady_clock::now() + bound;
    // Runs in slices of 10 ms so that the flag and the deadline are looked at between them; an
    // operation that never completes then fails a test instead of hanging it.
    while (!done && std::chrono::steady_clock::now() < end) {
      // A context that ran out of work stays stopped, and run_for would return at once without
      // this.
      h_.io.restart();
      h_.io.run_for(10ms);
    }
    return done;
  }

  testutil::TempDir dir_;
  testutil::DriverHarness h_;
};

// Wraps one line of agent output as a script step, {"line": ...}. The text is parsed here, so a
// malformed one throws in the test rather than reaching the child.
json line(const char* text) { return {{"line", json::parse(text)}}; }

TEST_F(OneShotDriver, CursorSessionIdCarriesIntoTheNextTurn) {
  // The first answer has no timestamp_ms and so counts as unstreamed; the second has one and goes
  // out as it arrives.
  auto d = start({{"turns", json::array({
      json::array({line(R"({"type":"system","session_id":"cur-1","model":"m1"})"),
                   line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"first answer"}]}})"),
                   line(R"({"type":"result","result":"first answer","usage":{"t":1}})")}),
      json::array({line(R"({"type":"assistant","timestamp_ms":5,"message":{"content":[{"text":"streamed"}]}})"),
                   line(R"({"type":"result","result":"streamed"})")})})}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(turn(d, "one"));
  auto done = next_done();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "completed");
  EXPECT_EQ(done->usage, (json{{"t", 1}}));
  auto deltas = h_.events<AgentEvent::TextDelta>();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].text, "first answer") << "the unstreamed answer goes out at the end";
  ASSERT_TRUE(turn(d, "two"));
  ASSERT_TRUE(next_done());
  // One delta from each turn: the second turn's result repeats "streamed", which was already sent
  // and must not go out again.
  EXPECT_EQ(h_.events<AgentEvent::TextDelta>().size(), 2u);
  auto l = log();
  ASSERT_EQ(l.size(), 2u);
  auto a0 = l[0]["argv"].get<std::vector<std::string>>();
  auto a1 = l[1]["argv"].get<std::vector<std::string>>();
  // No session id is known before the first child has printed one, so the first command line
  // cannot resume anything.
  EXPECT_EQ(std::find(a0.begin(), a0.end(), "--resume"), a0.end());
  auto r = std::find(a1.begin(), a1.end(), "--resume");
  ASSERT_NE(r, a1.end());
  EXPECT_EQ(*(r + 1), "cur-1");
  EXPECT_EQ(a1.back(), "two");
  EXPECT_EQ(l[1]["stdin"], "") << "cursor's stdin is closed at once";
  for (auto g : h_.generations) EXPECT_EQ(g, 5u);
  h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
}

TEST_F(OneShotDriver, PiPromptGoesToStdinAndTheSessionCarriesOn) {
  auto d = start({{"turns", json::array({json::array({line(R"({"type":"session","id":"pi-9"})"),
                   line(R"({"type":"message_end","message":{"role":"assistant","content":[{"text":"ok"}]}})")})})}},
                 Protocol::Pi);
  ASSERT_TRUE(d);
  ASSERT_TRUE(turn(d, "line one\nline two"));
  ASSERT_TRUE(next_done());
  ASSERT_TRUE(turn(d, "again"));
  ASSERT_TRUE(next_done());
  auto l = log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["stdin"], "line one\nline two");
  // Compares the whole argument list, which also proves that the prompt is not on the command
  // line. The id comes from the session line of the first turn.
  EXPECT_EQ(l[1]["argv"], (json{"--mode", "json", "--session", "pi-9"}));
  h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
}

TEST_F(OneShotDriver, HowAProcessEndsDecidesTheOutcome) {
  // One scripted child and the end it must lead to; an empty error means that TurnDone carries
  // none.
  struct Case {
    json steps;
    const char* outcome;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {json::array({{{"stderr", "first problem"}}, {{"stderr", "second problem"}}, {{"exit", 2}}}), "failed",
       "first problem\nsecond problem"},
      {json::array({{{"exit", 3}}}), "failed", "exited with exit status: 3"},
      {json::array({line(R"({"type":"result","is_error":true})")}), "failed", "error"},
      {json::array({{{"raw", "not json at all"}}, line(R"({"type":"result","result":"fine"})")}), "completed", std::nullopt},
  };
  // All cases run as successive turns of one driver, so a failed turn must also leave the driver
  // able to start the next.
  json turns = json::array();
  for (const auto& c : cases) turns.push_back(c.steps);
  auto d = start({{"turns", turns}});
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    ASSERT_TRUE(turn(d, "go"));
    auto done = next_done();
    ASSERT_TRUE(done) << c.steps.dump();
    EXPECT_EQ(done->outcome, c.outcome) << c.steps.dump();
    // What the child wrote to stderr wins over its exit status: exit 2 after two stderr lines
    // reports those lines joined by a line feed, while exit 3 with no stderr reports the status
    // itself.
    EXPECT_EQ(done->error, c.error) << c.steps.dump();
  }
  h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
}

TEST_F(OneShotDriver, InterruptStopsAChildThatHangsAfterItsOutput) {
  auto d = start({{"turns", json::array({json::array({line(R"({"type":"assistant","timestamp_ms":1,"message":{"content":[{"text":"partial"}]}})"),
                                                     {{"hang", true}}})})}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(turn(d, "go"));
  // Waits for the partial text, so that the interrupt meets a child that has printed its output
  // and now hangs, not one still starting.
  ASSERT_TRUE(h_.wait_for([](const DriverMsg& m) {
    auto* e = m.get<DriverMsg::Event>();
    return e && e->event.get<AgentEvent::TextDelta>();
  }));
  ASSERT_TRUE(finishes_within(10s, [&]() -> boost::asio::awaitable<void> { (void)co_await d.interrupt(); }));
  auto done = next_done();
  ASSERT_TRUE(done);
  // A requested stop is neither a failure nor a completion, and the killed child's exit status
  // must not show up as an error.
  EXPECT_EQ(done->outcome, "aborted");
  EXPECT_FALSE(done->error);
  h_.call([&]() -> boost::asio::awaitable<void> { co_await d.close(); });
}

TEST_F(OneShotDriver, InterruptAndCloseDoNotWaitForAChildThatClosedItsOutput) {
  auto d = start({{"turns", json::array({json::array({line(R"({"type":"system","session_id":"s"})"),
                                                     {{"close_stdout", true}}})})}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(turn(d, "go"));
  // The id proves that the child is up and its output was read before the silence below is
  // measured.
  ASSERT_TRUE(h_.wait_kind<DriverMsg::NativeId>());
  // Nothing ends the turn on its own: the child runs on with its output closed.
  EXPECT_FALSE(next_done(300ms));
  ASSERT_TRUE(finishes_within(10s, [&]() -> boost::asio::awaitable<void> { (void)co_await d.interrupt(); }))
      << "the kill must not wait behind the wait for the child's exit";
  auto done = next_done();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "aborted");

  // An aborted turn leaves the driver usable. This second child is left running so that close,
  // too, has to kill one whose output is closed.
  ASSERT_TRUE(turn(d, "again"));
  ASSERT_TRUE(h_.wait_kind<DriverMsg::NativeId>());
  ASSERT_TRUE(finishes_within(10s, [&]() -> boost::asio::awaitable<void> { co_await d.close(); }));
  // Closing in the middle of a turn still reports the end of that turn; the outcome is left open
  // here.
  EXPECT_TRUE(next_done());
}

TEST_F(OneShotDriver, CursorPromptTooLongForTheCommandLine) {
  auto d = start({{"turns", json::array({json::array()})}});
  ASSERT_TRUE(d);
  // One byte over the limit is refused before a child starts; exactly the limit, below, is
  // accepted.
  auto r = turn(d, std::string(oneshot::kMaxArgumentBytes + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("prompt too long"), std::string::npos) << r.error();
  EXPECT_TRUE(log().empty()) << "nothing was started";
  ASSERT_TRUE(turn(d, std::string(oneshot::kMaxArgumentBytes, 'x'))) << "the largest prompt that fits still goes";
  ASSERT_TRUE(next_done());
  // Only the accepted prompt left an entry.
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(OneShotDriver, InterruptWithoutATurnSucceeds) {
  auto d = start({{"turns", json::array({json::array()})}});
  ASSERT_TRUE(d);
  // With no turn running there is nothing to stop or approve, yet both calls report success, and
  // neither may produce a TurnDone.
  EXPECT_TRUE(h_.call([&] { return d.interrupt(); }));
  EXPECT_TRUE(h_.call([&] { return d.approve("x", Decision::Allow); }));
  EXPECT_FALSE(next_done(100ms));
}

}  // namespace
}  // namespace runner::drivers
