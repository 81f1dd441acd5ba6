// The runner through the manager: event order, queueing, steering, approvals,
// exits, retries, time limits, close.
#include "runner/session/tests/fixture.h"
#include "runner/session/tests/slow_disk.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>

#include <boost/asio/post.hpp>

namespace runner::session::testing {
namespace {

using V = std::vector<std::string>;

// A turn's history is saved as it starts and as it ends; a disk that takes its
// time holds back that session's turn, never a thread of the runtime every
// session's events go through.
TEST_F(SessionTest, ATurnsSavesWaitOnTheDiskOffTheRuntime) {
  make();
  auto id = create();
  // Created once the id is known and after create() has returned, so the first history write it
  // holds belongs to the turn.
  SlowFsync disk("/history/" + id);
  disk.arm();
  prompt(id, "echo hi", nullptr, "t1");
  // Seeing the save held comes first; thread checks made before any save began would prove
  // nothing.
  ASSERT_TRUE(corvane_testing::eventually([&] { return disk.waiting(); }, 20s)) << "no save reached the disk";
  EXPECT_TRUE(both_threads_free(io)) << "a runtime thread waited on the disk";
  disk.release();
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  // The first idle comes when the agent has started, the second after the turn.
  ASSERT_TRUE(wait_kind("status:idle", 2));
  // The end's save lands too, the session's record with it.
  ASSERT_TRUE(corvane_testing::eventually([&] {
    // Read again on each poll: the file may not exist yet, or may still hold the save from the
    // turn's start, which has no "turn_ended" in it.
    auto text = config::read_text_file(home / "history" / (id + ".json"));
    return text && text->find("turn_ended") != std::string::npos;
  }, 20s));
  EXPECT_TRUE(corvane_testing::eventually([&] {
    auto saved = config::load_sessions_file(home / "sessions.json");
    return saved.sessions.size() == 1 && saved.sessions[0].turns == 1;
  }, 20s));
}

// The runner's rarer saves wait on the disk off the runtime too: a failed agent
// start, the conversation id an agent reports, a standing allowance, an agent
// that died mid-turn, the switch to the CLI's own login. Each reaches the file
// once the disk lets it.
TEST_F(SessionTest, RareSavesWaitOnTheDiskOffTheRuntime) {
  make();
  // Reloads sessions.json on each call and gives false while the session has no record there, so
  // it can be polled.
  auto saved = [&](const std::string& id, auto&& pred) {
    for (const auto& rec : config::load_sessions_file(home / "sessions.json").sessions)
      if (rec.id == id) return pred(rec);
    return false;
  };
  auto history_has = [&](const std::string& id, const char* text) {
    auto t = config::read_text_file(home / "history" / (id + ".json"));
    return t && t->find(text) != std::string::npos;
  };
  // One kind of save. prepare runs with the disk free, act triggers the save while the disk is
  // held, and landed looks for its result in the file after the release.
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // the session, brought to where the save comes next
    std::string file;                      // the file the save writes: "history", "sessions" or "state"
    std::function<void(const std::string&)> act;
    std::function<bool(const std::string&)> landed;
  };
  // The cases share one manager and one event list. Only the third raises a permission request,
  // which is why its act can take the first one recorded.
  std::vector<Case> cases = {
      {"a failed agent start",
       [&] {
         // Set here for this case alone; the loop clears it before each prepare.
         agents_.start_error = "agent `claude` is not installed";
         return create();
       },
       "history", [&](const std::string& id) { prompt(id, "echo a", nullptr, "a"); },
       [&](const std::string& id) { return history_has(id, "not installed"); }},
      {"the agent's conversation id", [&] { return create(); }, "sessions",
       [&](const std::string& id) { prompt(id, "echo b", nullptr, "b"); },
       [&](const std::string& id) {
         // The session starts without a conversation id, so any value in the record comes from the
         // agent started by this prompt.
         return saved(id, [](const SessionMeta& m) { return m.native_id.has_value(); });
       }},
      {"a standing allowance",
       [&] {
         config::CreateParams p;
         p.access = "ask";
         auto id = create(p);
         prompt(id, "perm", nullptr, "c");
         // EXPECT is used because this lambda returns a value, and the ASSERT macros compile only
         // in functions that return void.
         EXPECT_TRUE(wait_for([&] { return !all_of<AgentEvent::PermissionRequest>().empty(); }));
         return id;
       },
       "sessions",
       [&](const std::string& id) {
         auto h = mgr->handle(id);
         ASSERT_TRUE(h.ok());
         auto rid = all_of<AgentEvent::PermissionRequest>().at(0).request_id;
         // Sent straight to the runner with no reply slot, so this thread does not wait for an
         // answer while the save it triggers is held.
         h->second.tx.send(Cmd::Approve{rid, drivers::Decision::AllowSession, nullptr});
       },
       [&](const std::string& id) { return saved(id, [](const SessionMeta& m) { return m.allow_session; }); }},
      {"an agent that died mid-turn",
       [&] {
         auto id = create();
         prompt(id, "hang", nullptr, "d");
         // Asks the manager for this session's status instead of waiting for an event, since
         // earlier cases have already left "status:running" events behind.
         EXPECT_TRUE(wait_for([&] { return mgr->get(id)->status == "running"; }));
         return id;
       },
       "history", [&](const std::string&) { agents_.send(drivers::DriverMsg::Exited{"gone"}); },
       [&](const std::string& id) { return history_has(id, "agent process exited"); }},
      {"the switch to the CLI's own login",
       [&] {
         // The fallback needs both parts: a key present in the environment and an agent that
         // reports it as invalid.
         vars.insert("ANTHROPIC_API_KEY");
         agents_.fail_once = {"Invalid API key"};
         return create();
       },
       "state", [&](const std::string& id) { prompt(id, "echo e", nullptr, "e"); },
       [&](const std::string&) {
         auto t = config::read_text_file(home / "state.json");
         return t && *t == "{\"claude_use_login\":true}";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents_.start_error.clear();
    auto id = c.prepare();
    ASSERT_FALSE(id.empty());
    // History is one file per session and is matched by id; the shared files are matched by name
    // up to the dot, such as "/state." for state.json.
    SlowFsync disk(c.file == "history" ? "/history/" + id : "/" + c.file + ".");
    // Armed after prepare, whose own saves would otherwise be the ones held.
    disk.arm();
    c.act(id);
    ASSERT_TRUE(corvane_testing::eventually([&] { return disk.waiting(); }, 20s)) << "no save reached the disk";
    EXPECT_TRUE(both_threads_free(io)) << "a runtime thread waited on the disk";
    disk.release();
    EXPECT_TRUE(corvane_testing::eventually([&] { return c.landed(id); }, 20s)) << "the save did not land";
  }
}

TEST_F(SessionTest, PromptEmitsTheTurnInOrderWithConsecutiveNumbers) {
  make();
  auto id = create();
  prompt(id, "echo hi", nullptr, "t1");
  // Waiting for the second idle covers the whole sequence, because the first one is emitted before
  // the turn starts.
  ASSERT_TRUE(wait_kind("status:idle", 2));
  EXPECT_EQ(kinds(), (V{"user_message", "status:starting", "status:idle", "turn_started", "status:running",
                        "text_delta", "turn_ended:completed", "status:idle"}));
  auto e = evs();
  // Numbers begin at 1 and leave no gap, so the event at index 0 has seq 1 and the eighth has seq
  // 8. Clients that ask for what follows a number rely on this.
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].seq, i + 1);
  auto ended = all_of<AgentEvent::TurnEnded>().at(0);
  EXPECT_EQ(ended.turn_id, "t1");
  EXPECT_EQ(ended.text, "hi");
  ASSERT_TRUE(ended.timing);
  // The agent had to be launched for this prompt, so the turn counts as cold and carries a launch
  // time.
  EXPECT_EQ((*ended.timing)["warm"], false);
  EXPECT_TRUE((*ended.timing)["launch_ms"].is_number());
  auto meta = mgr->get(id);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->turns, 1u);
  EXPECT_EQ(meta->native_id, "native-1");
  // The session's own record of the latest number agrees with what was broadcast.
  EXPECT_EQ(meta->last_seq, e.size());
  // The history file and sessions.json were written at the turn's end.
  EXPECT_TRUE(std::filesystem::exists(home / "history" / (id + ".json")));
  auto saved = config::load_sessions_file(home / "sessions.json");
  ASSERT_EQ(saved.sessions.size(), 1u);
  EXPECT_EQ(saved.sessions[0].native_id, "native-1");
}

TEST_F(SessionTest, QueuedPromptsGetPositionsAndRunBackToBack) {
  make();
  auto id = create();
  prompt(id, "hang", nullptr, "a");
  // The turn must be running before the others are sent, so that they find the session busy and
  // are queued.
  ASSERT_TRUE(wait_kind("status:running"));
  prompt(id, "echo b", nullptr, "b");
  prompt(id, "echo c", nullptr, "c");
  ASSERT_TRUE(wait_kind("queued", 2));
  auto q = all_of<AgentEvent::Queued>();
  // Positions count from 1: the prompt that runs next has 1, the one behind it 2.
  EXPECT_EQ(q[0].position, 1u);
  EXPECT_EQ(q[1].position, 2u);
  EXPECT_EQ(mgr->get(id)->queued, 2u);
  // A "hang" turn does not finish by itself, so the test plays the agent and reports its end.
  agents_.send(drivers::DriverMsg::TurnDone{"completed", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_kind("turn_ended:completed", 3));
  ASSERT_TRUE(wait_kind("status:idle", 2));
  // No idle status between the back-to-back turns.
  auto k = kinds();
  auto first_end = std::find(k.begin(), k.end(), "turn_ended:completed");
  // The step past the first end is valid because three ends have been waited for. What follows
  // directly is the start of the next turn.
  EXPECT_EQ(*(first_end + 1), "turn_started");
}

TEST_F(SessionTest, SteerJoinsTheTurnAndInterruptGoesFirst) {
  make();
  auto id = create();
  prompt(id, "hang", nullptr, "a");
  ASSERT_TRUE(wait_kind("status:running"));
  // Steering puts the text into the running turn. The prompt still has an id of its own, and the
  // event ties it to the turn it joined.
  prompt(id, "more", "steer", "s");
  ASSERT_TRUE(wait_kind("steered"));
  auto st = all_of<AgentEvent::Steered>().at(0);
  EXPECT_EQ(st.turn_id, "s");
  EXPECT_EQ(st.into_turn_id, "a");
  // Queued before the interrupting prompt on purpose: the interrupt has to overtake it, which
  // gives the order a, i, q.
  prompt(id, "echo q", "queue", "q");
  prompt(id, "echo i", "interrupt", "i");
  // Two completions are expected, not three, because the interrupted turn ends as aborted.
  ASSERT_TRUE(wait_kind("turn_ended:completed", 2));
  auto ended = all_of<AgentEvent::TurnEnded>();
  ASSERT_GE(ended.size(), 3u);
  EXPECT_EQ(ended[0].turn_id, "a");
  EXPECT_EQ(ended[0].outcome, "aborted");
  EXPECT_EQ(ended[1].turn_id, "i");
  EXPECT_EQ(ended[2].turn_id, "q");
  auto calls = agents_.snapshot();
  // The agent is interrupted once, for turn "a"; the queued prompt behind it causes no further
  // interrupt.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "interrupt"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "steer:more"), 1);
}

TEST_F(SessionTest, AbortEndsQueuedPromptsBeforeStartAndInterruptsTheTurn) {
  make();
  auto id = create();
  prompt(id, "hang", nullptr, "a");
  ASSERT_TRUE(wait_kind("status:running"));
  prompt(id, "echo b", nullptr, "b");
  ASSERT_TRUE(wait_kind("queued"));
  ASSERT_TRUE(mgr->abort(id).ok());
  ASSERT_TRUE(wait_kind("turn_ended:aborted", 2));
  // Queued prompts are ended before the running turn, so "b" comes first. It carries an error that
  // says it never ran, while the aborted turn has none, since it ended as asked.
  auto ended = all_of<AgentEvent::TurnEnded>();
  EXPECT_EQ(ended[0].turn_id, "b");
  EXPECT_EQ(ended[0].error, "cancelled before start");
  EXPECT_EQ(ended[1].turn_id, "a");
  EXPECT_FALSE(ended[1].error);
}

TEST_F(SessionTest, PermissionApprovedDeniedAndSecondApproveFails) {
  Config c = base_cfg();
  make(c);
  config::CreateParams p;
  p.access = "ask";
  auto id = create(p);
  prompt(id, "perm", nullptr, "t1");
  ASSERT_TRUE(wait_kind("status:waiting"));
  auto req = all_of<AgentEvent::PermissionRequest>().at(0);
  EXPECT_FALSE(req.decided_by);
  // The deadline is in wall-clock milliseconds, and the default wait is 600 s, hence 600'000. The
  // comparison can be exact because the test clock has not moved since the request.
  EXPECT_EQ(req.expires_at, static_cast<uint64_t>(clock->wall_ms()) + 600'000);
  EXPECT_EQ(mgr->get(id)->pending_approvals, 1u);
  // Binds the session id. The call is qualified because the lambda has the same name as the
  // fixture's method and hides it.
  auto approve = [&](const std::string& rid, drivers::Decision d) { return SessionTest::approve(id, rid, d); };
  EXPECT_TRUE(approve(req.request_id, drivers::Decision::Allow).ok());
  // The first answer uses the request up, so the same id is unknown the second time and the agent
  // cannot be told twice.
  auto again = approve(req.request_id, drivers::Decision::Allow);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "no pending permission request `" + req.request_id + "`");
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  auto res = all_of<AgentEvent::PermissionResolved>().at(0);
  EXPECT_EQ(res.decision, "allow");
  EXPECT_EQ(res.by, "client");
  // Denied next time; "allow_session" then lets later requests through by session.
  prompt(id, "perm", nullptr, "t2");
  ASSERT_TRUE(wait_for([&] { return all_of<AgentEvent::PermissionRequest>().size() == 2; }));
  auto req2 = all_of<AgentEvent::PermissionRequest>().at(1);
  EXPECT_TRUE(approve(req2.request_id, drivers::Decision::AllowSession).ok());
  ASSERT_TRUE(wait_kind("turn_ended:completed", 2));
  EXPECT_TRUE(mgr->get(id)->allow_session);
  // The allowance is on disk by the end of the turn, so it would outlast this process.
  EXPECT_TRUE(config::load_sessions_file(home / "sessions.json").sessions.at(0).allow_session);
  prompt(id, "perm", nullptr, "t3");
  ASSERT_TRUE(wait_kind("turn_ended:completed", 3));
  // A request covered by the allowance is still announced, but already marked as decided, and the
  // turn completes with nobody answering.
  auto req3 = all_of<AgentEvent::PermissionRequest>().at(2);
  EXPECT_EQ(req3.decided_by, "session");
  auto calls = agents_.snapshot();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "approve:agent-perm:0"), calls.end());
}

TEST_F(SessionTest, PolicyDecidesForFullAndReadOnly) {
  make();
  for (const char* access : {"full", "read_only"}) {
    config::CreateParams p;
    p.access = access;
    auto id = create(p);
    // Both passes run on one manager; without clearing, the first request found in the second pass
    // would be that of the "full" session.
    events.clear();
    prompt(id, "perm");
    ASSERT_TRUE(wait_kind("turn_ended:completed"));
    auto req = all_of<AgentEvent::PermissionRequest>().at(0);
    auto res = all_of<AgentEvent::PermissionResolved>().at(0);
    EXPECT_EQ(req.decided_by, "policy");
    EXPECT_EQ(res.by, "policy");
    // The policy answers both ways without asking: "full" allows the request and "read_only"
    // denies it.
    EXPECT_EQ(res.decision, std::string(access) == "full" ? "allow" : "deny");
    // Since nobody is asked, the session must not show itself as waiting at any point.
    auto k = kinds();
    EXPECT_EQ(std::count(k.begin(), k.end(), "status:waiting"), 0);
  }
}

TEST_F(SessionTest, QuestionAnsweredWithNothingIsCancelledAndExpiresAfterHalfAnHour) {
  make();
  auto id = create();
  prompt(id, "ask");
  ASSERT_TRUE(wait_kind("status:waiting"));
  auto q = all_of<AgentEvent::QuestionRequest>().at(0);
  // Questions wait longer than permissions: 1800 s, written here as 1'800'000 ms after the current
  // wall time.
  EXPECT_EQ(q.expires_at, static_cast<uint64_t>(clock->wall_ms()) + 1800'000);
  auto h = mgr->handle(id);
  auto [tx, rx] = base::async::oneshot<base::Result<void>>();
  // No answers at all is different from empty answers to some questions: it resolves the question
  // as cancelled, and the event carries an empty object.
  h->second.tx.send(Cmd::Answer{q.request_id, std::nullopt, std::make_shared<Reply>(std::move(tx))});
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  auto r = all_of<AgentEvent::QuestionResolved>().at(0);
  EXPECT_EQ(r.by, "cancelled");
  EXPECT_EQ(r.answers, nlohmann::json::object());
  // A second question left alone expires at the first tick after 1800 s.
  prompt(id, "ask");
  ASSERT_TRUE(wait_for([&] { return all_of<AgentEvent::QuestionRequest>().size() == 2; }));
  // Stops 5 s short of the limit, so the single resolution counted is still the cancelled one. The
  // next 10 s bring the total to 1805 s, past the limit.
  advance(1795s);
  EXPECT_EQ(all_of<AgentEvent::QuestionResolved>().size(), 1u);
  advance(10s);
  ASSERT_TRUE(wait_for([&] { return all_of<AgentEvent::QuestionResolved>().size() == 2; }));
  EXPECT_EQ(all_of<AgentEvent::QuestionResolved>().at(1).by, "timeout");
}

TEST_F(SessionTest, OpenRequestIsCancelledBeforeTurnEnds) {
  make();
  config::CreateParams p;
  p.access = "ask";
  auto id = create(p);
  prompt(id, "perm");
  ASSERT_TRUE(wait_kind("status:waiting"));
  // The agent ends its turn while its own request is still open.
  agents_.send(drivers::DriverMsg::TurnDone{"completed", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  auto k = kinds();
  auto res = std::find(k.begin(), k.end(), "permission_resolved");
  auto end = std::find(k.begin(), k.end(), "turn_ended:completed");
  // Position in the event list is compared, not just presence. If no resolution had come, the
  // first iterator would be the list's end and the check would fail. Clients can count on no
  // request staying open once its turn has ended.
  EXPECT_LT(res, end);
  EXPECT_EQ(all_of<AgentEvent::PermissionResolved>().at(0).by, "cancelled");
}

TEST_F(SessionTest, AgentExitFailsTheTurnAndNextPromptStartsANewAgent) {
  make();
  auto id = create();
  // This script makes the fake agent crash in the middle of the turn.
  prompt(id, "exit");
  ASSERT_TRUE(wait_kind("status:suspended"));
  auto e = all_of<AgentEvent::TurnEnded>().at(0);
  EXPECT_EQ(e.outcome, "failed");
  // The agent's last words are kept behind a fixed prefix, so the person sees why it died.
  EXPECT_EQ(e.error, "agent process exited: fake agent crashed");
  EXPECT_FALSE(mgr->get(id)->live);
  // The session outlives its agent: a prompt to the suspended session is enough to start another.
  prompt(id, "echo again");
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  EXPECT_EQ(agents_.starts.size(), 2u);
  // The second start resumes the conversation the first one reported.
  EXPECT_EQ(agents_.starts[1].resume, "native-1");
}

TEST_F(SessionTest, StaleGenerationMessagesAreIgnored) {
  make();
  auto id = create();
  prompt(id, "exit");
  ASSERT_TRUE(wait_kind("status:suspended"));
  // Copied before the next prompt, because starting the second agent gives the fake a new channel
  // and generation.
  auto old_tx = agents_.tx;
  auto old_gen = agents_.generation;
  prompt(id, "hang");
  ASSERT_TRUE(wait_kind("status:running", 2));
  auto before = evs().size();
  // Taken at face value, this would end the new "hang" turn. The runner compares the generation
  // the item carries with that of its present agent and drops it.
  old_tx.send(drivers::DriverItem{old_gen, drivers::DriverMsg::TurnDone{"completed", std::nullopt, std::nullopt, std::nullopt}});
  old_tx.send(drivers::DriverItem{old_gen, AgentEvent::TextDelta{"stale", std::nullopt}});
  settle();  // the stale items were taken before the marker
  auto after = evs();
  // Two stale items and a marker went in and one event came out. The marker is a text delta as
  // well, so the count is what tells them apart.
  ASSERT_EQ(after.size(), before + 1) << "only the marker came out";
  EXPECT_EQ(last_kind(), "text_delta");
}

// An agent's reader runs on its runner's strand: a line it sends there is taken
// and emitted before its send returns, not after the reader went back to its
// pipe (and the reactor) for the next one.
TEST_F(SessionTest, AnAgentLineSentOnTheRunnersStrandIsEmittedWithinTheSend) {
  make();
  auto id = create();
  prompt(id, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  // The channel, generation and executor of the latest agent; posting to that executor runs the
  // code on the runner's strand.
  auto [tx, gen, ex] = agents_.newest();
  auto emitted = [this](const std::string& text) {
    for (const auto& e : evs())
      if (auto* t = e.event.get<AgentEvent::TextDelta>(); t && t->text == text) return true;
    return false;
  };
  // The runner may still be busy with something else when a send comes (a look
  // for work it then does): one of a few sends finds it parked.
  bool within = false;
  for (int i = 0; i < 20 && !within; ++i) {
    // Each attempt has its own text, so a line from an earlier one cannot be mistaken for it.
    std::string text = "live-" + std::to_string(i);
    std::promise<bool> seen;
    boost::asio::post(ex, [&] {
      // The event list is read straight after the send, still on the strand. The runner gets no
      // other chance to run there in between, so finding the line means it was emitted inside the
      // send.
      tx.send(drivers::DriverItem{gen, AgentEvent::TextDelta{text, std::nullopt}});
      seen.set_value(emitted(text));
    });
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    within = f.get();
    // Whatever the timing, the line must come out before the next attempt, which then starts with
    // nothing of this test left in the queue.
    ASSERT_TRUE(wait_for([&] { return emitted(text); }));
  }
  EXPECT_TRUE(within);
}

// One stream of agent lines, each sent after the one before it, some from the
// runner's strand (where a runner parked with nothing else to do takes a line
// within the send) and some from another thread (through the channel's queue),
// while prompts steer the turn: the lines come out in the order sent, the
// runner's account of the turn holds every one of them, the steers are taken
// while the stream still runs, and the end of the turn comes after the last line.
TEST_F(SessionTest, AgentLinesKeepTheirOrderWhileCommandsArrive) {
  make();
  auto id = create();
  prompt(id, "hang", nullptr, "t");
  ASSERT_TRUE(wait_kind("status:running"));
  auto [tx, gen, ex] = agents_.newest();
  // The stream goes on until both numbers are reached, so a fast machine cannot finish the lines
  // before the steers have been taken.
  constexpr int kAtLeast = 3000, kSteers = 150;
  constexpr auto kBound = 30s;
  auto line = [](int i) { return "l" + std::to_string(i) + ";"; };
  // Counts the recorded calls that begin with "steer:", which is when the agent has really been
  // given the text.
  auto steers_taken = [&] {
    size_t n = 0;
    for (const auto& c : agents_.snapshot()) n += c.rfind("steer:", 0) == 0;
    return n;
  };
  // Number of lines sent so far. It is atomic because the reader thread writes it while it is
  // shared with the test's thread.
  std::atomic<int> sent{0};
  // A plain bool is enough, since it is read after the join.
  bool steered_during_stream = false;
  std::thread reader([&] {
    auto end = std::chrono::steady_clock::now() + kBound;
    // Blocks of one to four lines, from the strand and from this thread in turn.
    // Now and then a block from this thread carries a new conversation id after
    // its first line, which the runner stores off its strand: the lines after it
    // wait in the runner's hands meanwhile, and a line sent then must not pass them.
    for (int block = 0;; ++block) {
      // Block sizes run 1, 2, 3, 4 and start over. Even blocks go from this thread, odd ones from
      // the strand. Block 8, for example, sends one line and a new id, and block 9 follows at once
      // with two lines from the strand, just where they could overtake.
      int first = sent.load(), count = 1 + block % 4;
      bool with_id = block % 8 == 0;
      auto send_block = [&tx, gen, first, count, with_id, &line] {
        for (int i = first; i < first + count; ++i) {
          tx.send(drivers::DriverItem{gen, AgentEvent::TextDelta{line(i), std::nullopt}});
          if (with_id && i == first) tx.send(drivers::DriverItem{gen, drivers::DriverMsg::NativeId{"native-" + line(i)}});
        }
      };
      if (block % 2 == 0) {
        send_block();
      } else {
        std::promise<void> done;
        boost::asio::post(ex, [&] {
          send_block();
          done.set_value();
        });
        // The next block waits for this one, so there is a single sender at a time and the order
        // of sending is well defined. The time limit keeps a stuck strand from hanging the test.
        if (done.get_future().wait_until(end) != std::future_status::ready) return;
      }
      sent.store(first + count);
      // Stopping needs enough lines and every steer taken, which proves that the steers went in
      // while lines were still flowing.
      if (first + count >= kAtLeast && steers_taken() == kSteers) {
        steered_during_stream = true;
        return;
      }
      if (std::chrono::steady_clock::now() > end) return;
    }
  });
  std::vector<std::string> steer_ids;
  // Sent from the test's thread while the reader streams; the returned turn ids are kept to
  // compare with the events later.
  for (int i = 0; i < kSteers; ++i) steer_ids.push_back(prompt(id, "s" + std::to_string(i), "steer"));
  reader.join();
  EXPECT_TRUE(steered_during_stream) << steers_taken() << " of " << kSteers << " steers taken while "
                                     << sent.load() << " lines went out";
  // Sent after the join, so it stands behind the last line in the sending order.
  agents_.send(drivers::DriverMsg::TurnDone{"completed", std::nullopt, std::nullopt, std::nullopt});
  // The runner may still hold thousands of lines queued behind the end on a loaded machine.
  ASSERT_TRUE(wait_kind("turn_ended:completed", 1, kBound));

  std::string expected;
  // Rebuilds the stream from the count alone, which works because a line's text depends only on
  // its number.
  for (int i = 0; i < sent.load(); ++i) expected += line(i);
  std::string streamed;
  std::vector<std::string> steered;
  std::optional<AgentEvent::TurnEnded> ended;
  bool line_after_end = false;
  // A single pass over the events in the order they came out, so a line found once the end has
  // been seen is a line out of place.
  for (const auto& e : evs()) {
    if (auto* t = e.event.get<AgentEvent::TextDelta>()) {
      streamed += t->text;
      line_after_end = line_after_end || ended.has_value();
    } else if (auto* s = e.event.get<AgentEvent::Steered>()) {
      steered.push_back(s->turn_id);
    } else if (auto* te = e.event.get<AgentEvent::TurnEnded>(); te && te->turn_id == "t") {
      ended = *te;
    }
  }
  // Where two streams part, with a little of each from there.
  auto parting = [](const std::string& got, const std::string& want) {
    // The search is limited to the shorter length, so it cannot run past either string. If one is
    // a prefix of the other, the parting point is where the shorter one stops, and that is still
    // reported.
    size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first -
                got.begin();
    if (at == got.size() && at == want.size()) return std::string();
    return "at " + std::to_string(at) + ": got \"" + got.substr(at, 40) + "\", sent \"" + want.substr(at, 40) + "\"";
  };
  // A reader that ran out of time leaves too few lines to prove anything about the order.
  ASSERT_GE(sent.load(), kAtLeast);
  EXPECT_EQ(parting(streamed, expected), "") << "the lines came out of order or some were lost";
  EXPECT_EQ(steered, steer_ids) << "the steers were not all taken in the order sent";
  ASSERT_TRUE(ended);
  EXPECT_FALSE(line_after_end) << "a line came out after the end of its turn";
  // The text in the end event is gathered separately from the broadcast lines, so it is compared
  // by itself.
  EXPECT_EQ(parting(ended->text.value_or(""), expected), "") << "the runner's own account of the turn missed or reordered lines";
  std::vector<std::string> agent_steers;
  // Six characters are the length of "steer:", which leaves the text the agent was given.
  for (const auto& c : agents_.snapshot())
    if (c.rfind("steer:", 0) == 0) agent_steers.push_back(c.substr(6));
  std::vector<std::string> want_steers;
  for (int i = 0; i < kSteers; ++i) want_steers.push_back("s" + std::to_string(i));
  // The events above show the order in which steers were announced; this shows the order in which
  // the agent received them.
  EXPECT_EQ(agent_steers, want_steers);
}

TEST_F(SessionTest, StartFailureFailsOnlyTheFirstPrompt) {
  make();
  // Set before the prompt, because an agent is not started until a prompt needs one.
  agents_.start_error = "agent `claude` is not installed (looked for claude on PATH)";
  auto id = create();
  prompt(id, "echo a", nullptr, "a");
  ASSERT_TRUE(wait_kind("status:suspended"));
  auto e = all_of<AgentEvent::TurnEnded>().at(0);
  EXPECT_EQ(e.turn_id, "a");
  // The reason for the failed start is passed on word for word as the error of the turn.
  EXPECT_EQ(e.error, agents_.start_error);
  // No agent ran, so there is nothing to time.
  EXPECT_FALSE(e.timing);
}

TEST_F(SessionTest, CloseEndsTurnAndQueueWithReason) {
  make();
  auto id = create();
  prompt(id, "hang", nullptr, "a");
  ASSERT_TRUE(wait_kind("status:running"));
  prompt(id, "echo b", nullptr, "b");
  prompt(id, "echo c", nullptr, "c");
  ASSERT_TRUE(wait_kind("queued", 2));
  // Waits for the close to finish, so everything below can be checked without polling.
  auto r = run([&]() -> boost::asio::awaitable<base::Result<void>> { co_return co_await mgr->close(id); });
  ASSERT_TRUE(r.ok());
  auto ended = all_of<AgentEvent::TurnEnded>();
  ASSERT_EQ(ended.size(), 3u);
  // The running turn and both queued ones get the same reason; nobody waiting on any of them is
  // left without an end.
  for (auto& e : ended) EXPECT_EQ(e.error, "the session was closed");
  // Timing tells them apart: the first had started, while the queued ones never reached an agent.
  EXPECT_TRUE(ended[0].timing);
  EXPECT_FALSE(ended[1].timing);
  EXPECT_EQ(last_kind(), "status:closed");
  EXPECT_FALSE(mgr->get(id).ok());
  // Closing removes what was stored as well, both the history file and the record in
  // sessions.json.
  EXPECT_FALSE(std::filesystem::exists(home / "history" / (id + ".json")));
  EXPECT_TRUE(config::load_sessions_file(home / "sessions.json").sessions.empty());
}

TEST_F(SessionTest, CloseIsBoundedWhenTheAgentHangs) {
  make();
  agents_.hang_close = true;
  auto id = create();
  prompt(id, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  // A second thread moves the clock, because this one is blocked in run() until the close returns.
  std::thread mover([&] {
    // The agent's close hangs under its bound while the manager waits under its own.
    EXPECT_TRUE(wait_for([&] { return agents_.closes > 0; }));
    // Both waits must be registered before the clock moves. A sleeper that registered afterwards
    // would count from the new time, and nothing would advance the clock again.
    EXPECT_TRUE(clock->wait_for_sleepers(2, 10s)) << clock->sleepers();
    // Far enough to pass both bounds in one step.
    clock->advance(11s);
  });
  auto r = run([&]() -> boost::asio::awaitable<base::Result<void>> { co_return co_await mgr->close(id); });
  mover.join();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(last_kind(), "status:closed");
}

TEST_F(SessionTest, TimeLimitsOnTheVirtualClock) {
  Config c = base_cfg();
  c.turn_timeout_secs = 600;
  make(c);
  auto id = create();
  prompt(id, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  // Just under the limit of 600 s: the turn must still run. In that time at least 30 heartbeats
  // have come, about one for every 20 s.
  advance(595s);
  EXPECT_EQ(all_of<AgentEvent::TurnEnded>().size(), 0u);
  EXPECT_GE(all_of<AgentEvent::Heartbeat>().size(), 30u);
  // Brings the total to 605 s, past the limit. The session ends up suspended because the agent
  // that overran is not kept.
  advance(10s);
  ASSERT_TRUE(wait_kind("status:suspended"));
  auto e = all_of<AgentEvent::TurnEnded>().at(0);
  EXPECT_EQ(e.outcome, "failed");
  EXPECT_EQ(e.error, "turn exceeded 600s");
  // Heartbeats are broadcast but never stored.
  auto h = mgr->history(id, 0, std::nullopt);
  for (auto& env : *h) EXPECT_FALSE(env.event.is<AgentEvent::Heartbeat>());
}

// A limit changed during a turn holds from the next tick on.
TEST_F(SessionTest, ALimitChangedDuringATurnHoldsFromTheNextTick) {
  make();
  auto id = create();
  prompt(id, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  // The default limit lets 20 s pass without ending the turn.
  advance(20s);
  EXPECT_EQ(all_of<AgentEvent::TurnEnded>().size(), 0u);
  Config c = base_cfg();
  // Lower than the time the turn has already run, so it is overdue the moment the setting is taken
  // up.
  c.turn_timeout_secs = 10;
  mgr->set_cfg(c);
  // Only brings on the next tick. The error names the new limit of 10 s, not the time that really
  // passed.
  advance(5s);
  ASSERT_TRUE(wait_kind("status:suspended"));
  EXPECT_EQ(all_of<AgentEvent::TurnEnded>().at(0).error, "turn exceeded 10s");
}

TEST_F(SessionTest, StallAfterRetryAndIgnoredInterrupt) {
  Config c = base_cfg();
  c.stall_timeout_secs = 120;
  make(c);
  auto id = create();
  // This script reports a retry and then falls silent, so the stall limit must count from that
  // report on.
  prompt(id, "retry");
  ASSERT_TRUE(wait_kind("retrying"));
  advance(130s);
  ASSERT_TRUE(wait_kind("status:suspended"));
  auto e = all_of<AgentEvent::TurnEnded>().at(0);
  EXPECT_EQ(e.outcome, "failed");
  ASSERT_TRUE(e.error);
  // Only the start of the message is compared: the seconds it names depend on the tick that
  // noticed, anywhere from 120 to 129.
  EXPECT_EQ(e.error->rfind("stalled: no output for 12", 0), 0u) << *e.error;

  // The agent will not react to the interrupt, so the runner has to end the turn by itself once it
  // has waited long enough.
  agents_.ignore_interrupt = true;
  prompt(id, "hang");
  ASSERT_TRUE(wait_kind("status:running", 2));
  ASSERT_TRUE(mgr->abort(id).ok());
  advance(20s);
  ASSERT_TRUE(wait_kind("turn_ended:aborted"));
  // The turn still counts as aborted by request, without an error, although the agent did not
  // cooperate.
  EXPECT_FALSE(all_of<AgentEvent::TurnEnded>().at(1).error);
}

TEST_F(SessionTest, LimitsTooLargeForTheClocksMeanNeverRatherThanAtOnce) {
  constexpr uint64_t huge = std::numeric_limits<uint64_t>::max();
  // The setting is a pointer to a member of Config, so one table can vary different limits.
  struct Case {
    const char* what;
    uint64_t Config::*setting;
    uint64_t value;
    const char* script;
    // The values are chosen to break different conversions. 10'000'000'000 s is 10^19 ns, more
    // than the 9.2 * 10^18 a signed 64-bit count can hold. The largest value divided by 999 still
    // fits as seconds, but overflows once multiplied by 1000.
    const char* reached;  // the kind that shows the turn got where the limit applies
  } cases[] = {
      {"approval past the steady clock's range", &Config::approval_timeout_secs, 10'000'000'000, "perm", "status:waiting"},
      {"approval past the wall clock's milliseconds", &Config::approval_timeout_secs, huge / 999, "perm", "status:waiting"},
      {"approval at the largest setting", &Config::approval_timeout_secs, huge, "perm", "status:waiting"},
      {"turn limit of 2^63", &Config::turn_timeout_secs, uint64_t{1} << 63, "hang", "status:running"},
      {"turn limit at the largest setting", &Config::turn_timeout_secs, huge, "hang", "status:running"},
      {"stall limit of 2^63", &Config::stall_timeout_secs, uint64_t{1} << 63, "retry", "retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = base_cfg();
    cfg.*c.setting = c.value;
    // Each case has its own manager, and the events of the previous one must not count as its own.
    events.clear();
    make(cfg);
    config::CreateParams p;
    p.access = "ask";
    auto id = create(p);
    prompt(id, c.script, nullptr, "t1");
    ASSERT_TRUE(wait_kind(c.reached));
    // Long enough for several ticks; a limit that had wrapped to a small or past time would have
    // struck by now.
    advance(40s);
    EXPECT_TRUE(all_of<AgentEvent::TurnEnded>().empty());
    EXPECT_TRUE(all_of<AgentEvent::PermissionResolved>().empty());
    // Empty for the cases that raise no request. For the others, a deadline that had wrapped round
    // would lie in the past or close by.
    for (const auto& r : all_of<AgentEvent::PermissionRequest>())
      EXPECT_GE(r.expires_at, static_cast<uint64_t>(clock->wall_ms()) + 600'000);
    // The runners are stopped and then joined before the manager is destroyed, so none is still at
    // work when the next case builds its own.
    run([&]() -> boost::asio::awaitable<void> { co_await mgr->shutdown_all(); });
    run([&]() -> boost::asio::awaitable<void> { co_await mgr->join_runners(); });
    mgr.reset();
  }
}

TEST_F(SessionTest, RetentionTooLargeForMillisecondsKeepsSessions) {
  // 2^61 seconds is 0 milliseconds once wrapped: every session would be past it.
  Config c = base_cfg();
  // 2^61 * 1000 is a multiple of 2^64, so a plain 64-bit product would be 0.
  c.session_ttl_secs = uint64_t{1} << 61;
  c.idle_timeout_secs = uint64_t{1} << 61;
  make(c);
  auto a = create();
  prompt(a, "echo a");
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  // Makes the session 20 s old by the wall clock. That is nothing against the real limit, but past
  // a limit of 0.
  clock->set_wall_ms(clock->wall_ms() + 20'000);
  auto res = run([&]() -> boost::asio::awaitable<nlohmann::json> { co_return co_await mgr->gc(false); });
  EXPECT_EQ(res["removed"], nlohmann::json::array());
  EXPECT_EQ(res["suspended"], nlohmann::json::array());
  EXPECT_EQ(mgr->list().size(), 1u);
}

TEST_F(SessionTest, CredentialConflictRetriesWithLoginOnce) {
  make();
  // Without a key in the environment there would be no conflict with the CLI's login to resolve.
  vars.insert("ANTHROPIC_API_KEY");
  agents_.fail_once = {"Invalid API key · Fix external API key"};
  auto id = create();
  prompt(id, "echo done", nullptr, "t1");
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  EXPECT_EQ(all_of<AgentEvent::Retrying>().at(0).message, "API key rejected; retrying with the CLI's own login");
  // The first agent ran with the key, the second with the login; the prompt is sent again without
  // the person doing anything.
  ASSERT_EQ(agents_.starts.size(), 2u);
  EXPECT_FALSE(agents_.starts[0].use_login);
  EXPECT_TRUE(agents_.starts[1].use_login);
  // The turn starts twice but ends once, so a client that waits for the end sees one result, not
  // the failed try.
  EXPECT_EQ(all_of<AgentEvent::TurnStarted>().size(), 2u);
  EXPECT_EQ(all_of<AgentEvent::TurnEnded>().size(), 1u);
  // Stored for later runs, so that the rejected key is not tried again each time.
  EXPECT_EQ(*config::read_text_file(home / "state.json"), "{\"claude_use_login\":true}");
  EXPECT_TRUE(mgr->claude_use_login());
}

TEST_F(SessionTest, LostConversationStartsAfreshOnce) {
  make();
  config::CreateParams p;
  // The session begins with a conversation to resume, which the fake agent then claims not to
  // know.
  p.resume = "old-conv";
  auto id = create(p);
  // Two failures are lined up: the first is answered with a fresh start, the second must fail the
  // turn. Without that bound a broken agent could be restarted for ever.
  agents_.fail_once = {"No conversation found with session ID old-conv", "No conversation found with session ID x"};
  prompt(id, "echo x");
  ASSERT_TRUE(wait_kind("turn_ended:failed"));
  EXPECT_EQ(all_of<AgentEvent::Error>().at(0).message, "the previous conversation was not found; starting a new one");
  ASSERT_EQ(agents_.starts.size(), 2u);
  EXPECT_EQ(agents_.starts[0].resume, "old-conv");
  // The second start no longer asks for the old conversation, or it would fail the same way.
  EXPECT_FALSE(agents_.starts[1].resume);
}

TEST_F(SessionTest, ConfigureDuringATurnAppliesWhenItEnds) {
  make();
  auto id = create();
  prompt(id, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  config::ConfigureParams cp;
  cp.model = "opus";
  // Accepted at once, although the running agent keeps the model it was started with.
  ASSERT_TRUE(mgr->configure(id, cp).ok());
  // Makes sure the runner has taken the change before the check; otherwise zero closes might only
  // mean that it had not looked yet.
  settle();
  EXPECT_EQ(agents_.closes, 0);
  agents_.send(drivers::DriverMsg::TurnDone{"completed", std::nullopt, std::nullopt, std::nullopt});
  // The agent with the old model is stopped when its turn ends, which leaves the session suspended
  // until the next prompt starts one with the new model.
  ASSERT_TRUE(wait_kind("status:suspended"));
  prompt(id, "echo x");
  ASSERT_TRUE(wait_kind("turn_ended:completed", 2));
  ASSERT_EQ(agents_.starts.size(), 2u);
  EXPECT_EQ(agents_.starts[1].model, "opus");
}

// A hub linked at "ask" with the person's own sessions in view.
class HubTurnTest : public SessionTest {
 protected:
  // Leaves a manager ready with one hub linked. Tests that need other limits or more hubs call
  // make() again with a configuration of their own.
  void SetUp() override {
    SessionTest::SetUp();
    Config c = base_cfg();
    c.hubs.push_back(config::HubLink::make(kHub));
    c.hubs.back().access = "ask";
    make(c);
  }
  // Prompts as the hub. A null mode means that none is given. A refusal is recorded as a test
  // failure and gives an empty id, so the missing result is not read.
  std::string hub_prompt(const std::string& id, const std::string& text, const char* mode, const char* turn) {
    auto r = mgr->prompt(id, text, mode ? std::optional<std::string>(mode) : std::nullopt, std::string(turn),
                         Origin::hub(kHub, true));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    return r.ok() ? (*r)["turn_id"].get<std::string>() : "";
  }
  static constexpr const char* kHub = "wss://hub.example";
};

TEST_F(HubTurnTest, AHubsTurnOnALocalSessionRunsWithTheLinksAccess) {
  auto id = create();  // the local default: "full"
  ASSERT_EQ(mgr->get(id)->access, "full");
  hub_prompt(id, "perm", nullptr, "h1");
  // Held for a person, where the session's own access would have allowed it.
  ASSERT_TRUE(wait_kind("status:waiting"));
  // One agent has been started, and with "ask": the lower of the session's "full" and the link's
  // "ask" holds for this turn.
  ASSERT_EQ(agents_.starts.size(), 1u);
  EXPECT_EQ(agents_.starts[0].access, "ask");
  auto req = all_of<AgentEvent::PermissionRequest>().at(0);
  EXPECT_FALSE(req.decided_by);
  ASSERT_TRUE(approve(id, req.request_id, drivers::Decision::Deny).ok());
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  // The person's next turn gets the session's access back, in a new agent.
  prompt(id, "perm", nullptr, "l1");
  ASSERT_TRUE(wait_kind("turn_ended:completed", 2));
  // An agent keeps the access it was started with, so a turn with a different one needs a new
  // agent.
  ASSERT_EQ(agents_.starts.size(), 2u);
  EXPECT_EQ(agents_.starts[1].access, "full");
  EXPECT_EQ(all_of<AgentEvent::PermissionRequest>().at(1).decided_by, "policy");
}

// The agent of a hub's turn starts in the sandbox, kept by its own rules from
// the protected places; the person's turn at the same access gets one of its
// own, and a hub's prompt never steers into it.
TEST_F(HubTurnTest, AHubsTurnRunsItsAgentConfinedAndThePersonsDoesNot) {
  config::CreateParams p;
  p.access = "ask";
  auto id = create(p);
  hub_prompt(id, "one", nullptr, "h1");
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  prompt(id, "hang", nullptr, "l1");
  ASSERT_TRUE(wait_kind("status:running"));
  // The running turn has the same access as the link, so access alone would permit the steer. It
  // is queued all the same, because that agent is not confined.
  hub_prompt(id, "more", "steer", "h2");
  ASSERT_TRUE(wait_kind("queued"));
  agents_.send(drivers::DriverMsg::TurnDone{"completed", std::nullopt, std::nullopt, std::nullopt});
  // The three ends are the hub's first turn, the person's turn and the hub's queued prompt.
  ASSERT_TRUE(wait_kind("turn_ended:completed", 3));
  ASSERT_EQ(agents_.starts.size(), 3u);
  // Starts 0 and 2 are the hub's, start 1 in between is the person's. Going back and forth takes a
  // new agent each time, even at equal access.
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(agents_.starts[i].confine);
    EXPECT_FALSE(agents_.starts[i].deny_paths.empty());
    EXPECT_FALSE(agents_.starts[i].ask_paths.empty());
  }
  EXPECT_FALSE(agents_.starts[1].confine);
  EXPECT_TRUE(agents_.starts[1].deny_paths.empty());
  auto calls = agents_.snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "steer:more"), 0);
}

TEST_F(HubTurnTest, TheSessionsStandingAllowanceIsNotTheHubs) {
  config::CreateParams p;
  p.access = "ask";
  auto id = create(p);
  prompt(id, "perm", nullptr, "l1");
  ASSERT_TRUE(wait_kind("status:waiting"));
  // The person allows everything for the session, which would let later requests of their own
  // through without asking.
  ASSERT_TRUE(approve(id, all_of<AgentEvent::PermissionRequest>().at(0).request_id, drivers::Decision::AllowSession).ok());
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  hub_prompt(id, "perm", nullptr, "h1");
  ASSERT_TRUE(wait_for([&] { return all_of<AgentEvent::PermissionRequest>().size() == 2; }));
  // The hub's request stays undecided, so it waits for a person in spite of the allowance.
  EXPECT_FALSE(all_of<AgentEvent::PermissionRequest>().at(1).decided_by);
  // The agent that was told "allow for the session" does not run the hub's turn.
  EXPECT_EQ(agents_.starts.size(), 2u);
}

TEST_F(HubTurnTest, AHubCannotSteerIntoATurnWithMoreAccess) {
  auto id = create();
  prompt(id, "hang", nullptr, "a");
  ASSERT_TRUE(wait_kind("status:running"));
  hub_prompt(id, "more", "steer", "h");
  ASSERT_TRUE(wait_kind("queued"));
  // The steer was not refused but turned into a queued prompt, so its text is not lost.
  EXPECT_EQ(all_of<AgentEvent::Queued>().at(0).turn_id, "h");
  // The same steer from the person does join, which shows that the sender made the difference and
  // not the state of the turn.
  prompt(id, "mine", "steer", "s");
  ASSERT_TRUE(wait_kind("steered"));
  auto calls = agents_.snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "steer:more"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "steer:mine"), 1);
  // The queued prompt runs as a turn of its own, at the link's access.
  agents_.send(drivers::DriverMsg::TurnDone{"completed", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_kind("turn_ended:completed", 2));
  ASSERT_EQ(agents_.starts.size(), 2u);
  EXPECT_EQ(agents_.starts[1].access, "ask");
}

// A hub's turns, at any link access, never start an agent past the budget:
// else a hub could start as many agents as it makes sessions.
TEST_F(HubTurnTest, AHubsTurnDoesNotStartPastTheLiveLimit) {
  Config c = base_cfg();
  for (const char* access : {"ask", "full"}) {
    // One link for each access under test, each with an address of its own, so that a hub's origin
    // finds its own entry.
    c.hubs.push_back(config::HubLink::make(std::string(kHub) + "/" + access));
    c.hubs.back().access = access;
  }
  c.max_live = 1;
  make(c);
  // The person's hanging turn takes up the single place for the whole test.
  auto mine = create();
  prompt(mine, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  // Looks at one session alone, since the events of several are mixed in the list. It returns a
  // copy, because the list it reads from is a temporary.
  auto ended_in = [&](const std::string& sid, const std::string& outcome) -> std::optional<AgentEvent::TurnEnded> {
    for (const auto& e : evs())
      if (auto* t = e.event.get<AgentEvent::TurnEnded>(); t && e.session_id == sid && t->outcome == outcome) return *t;
    return std::nullopt;
  };
  for (const char* access : {"ask", "full"}) {
    SCOPED_TRACE(access);
    const Origin hub = Origin::hub(std::string(kHub) + "/" + access, true);
    config::CreateParams p;
    p.origin = hub;
    p.access = "ask";
    auto theirs = create(p);
    ASSERT_TRUE(mgr->prompt(theirs, "echo b", std::nullopt, std::nullopt, hub).ok());
    // While it waits for a free place, a session shows itself as waiting; the clock is not moved
    // until that wait has begun.
    ASSERT_TRUE(wait_for([&] {
      auto k = kinds(theirs);
      return std::find(k.begin(), k.end(), "status:waiting") != k.end();
    }));
    // Passes the time a turn waits for a place. At that point the hub's turn fails instead of
    // starting.
    advance(35s);
    ASSERT_TRUE(wait_for([&] { return ended_in(theirs, "failed").has_value(); })) << ::testing::PrintToString(kinds(theirs));
    EXPECT_EQ(ended_in(theirs, "failed")->error,
              "1 agent runs on this computer, the most it runs at once: a hub's turn does not start past that; "
              "try again when one is free");
  }
  // Still just the person's agent: neither of the hubs' turns launched one.
  EXPECT_EQ(agents_.starts.size(), 1u);
  // The person's own turn still starts anyway.
  auto second = create();
  prompt(second, "echo c");
  ASSERT_TRUE(wait_for([&] {
    auto k = kinds(second);
    return std::find(k.begin(), k.end(), "status:waiting") != k.end();
  }));
  advance(35s);
  // Under the same conditions and after the same wait, the person's turn runs. The limit delays it
  // but does not stop it.
  ASSERT_TRUE(wait_for([&] { return ended_in(second, "completed").has_value(); }));
  EXPECT_EQ(agents_.starts.size(), 2u);
}

// What one hub keeps on this computer is bounded: its sessions, and the
// prompts waiting on a session when the hub's joins them. The person's own
// and another hub's are not held against it.
TEST_F(HubTurnTest, AHubKeepsABoundedNumberOfSessionsAndQueuedPrompts) {
  // Has to be set before make(), which builds the manager with these options. The small numbers
  // let the test reach both bounds quickly.
  adjust = [](ManagerOptions& o) {
    o.hub_sessions = 3;
    o.hub_queued = 2;
  };
  Config c = base_cfg();
  for (const char* url : {kHub, "wss://other.example"}) {
    c.hubs.push_back(config::HubLink::make(url));
    c.hubs.back().access = "ask";
  }
  make(c);
  const Origin hub = Origin::hub(kHub, true);
  // Parameters for a session started by the given origin, so that each one is counted against its
  // own hub.
  auto as = [](const Origin& o) {
    config::CreateParams p;
    p.origin = o;
    p.access = "ask";
    p.agent = "claude";
    return p;
  };
  std::vector<std::string> theirs;
  for (int i = 0; i < 3; ++i) theirs.push_back(create(as(hub)));
  auto fourth = as(hub);
  fourth.cwd = home.string();
  // Goes to the manager directly, because the fixture's create() gives back a bare id and this
  // call is meant to be refused.
  auto refused = mgr->create(fourth);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "this hub keeps 3 sessions on this computer, the most one hub may; close one of them first");
  // Another hub and the person can still create sessions while this hub is at its bound, so the
  // count is kept per hub.
  create(as(Origin::hub("wss://other.example", true)));
  create();
  // Closing one session gives its place back, and the hub can create again at once.
  ASSERT_TRUE(run([&]() { return mgr->close(theirs[0]); }).ok());
  theirs[0] = create(as(hub));

  // Prompts: the person's turn runs, two wait, a hub's third does not join them.
  auto mine = create();
  prompt(mine, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  prompt(mine, "echo 1");
  ASSERT_TRUE(mgr->prompt(mine, "echo 2", std::nullopt, std::string("h2"), hub).ok());
  // One of the two waiting prompts is the person's and one the hub's. The bound looks at how many
  // wait when a hub's prompt arrives, whoever sent them.
  ASSERT_TRUE(wait_for([&] { return mgr->get(mine)->queued == 2; }));
  // The call itself succeeds. The refusal comes afterwards as a failed end of turn "h3", so a
  // client has to watch the events to learn of it.
  ASSERT_TRUE(mgr->prompt(mine, "echo 3", std::nullopt, std::string("h3"), hub).ok());
  ASSERT_TRUE(wait_kind("turn_ended:failed"));
  auto ended = all_of<AgentEvent::TurnEnded>();
  EXPECT_EQ(ended.back().turn_id, "h3");
  EXPECT_EQ(ended.back().error, "2 prompts wait on this session, the most a hub's prompt joins; try again when they ran");
  // The person's prompt joins where the hub's could not, and the queue grows to 3.
  prompt(mine, "echo 4");
  ASSERT_TRUE(wait_for([&] { return mgr->get(mine)->queued == 3; }));
}

// What a hub puts on an agent's command line is a plain value, and a
// conversation it resumes is one of a session it may see.
TEST_F(HubTurnTest, AHubsModelEffortAndResumeAreChecked) {
  config::CreateParams person;
  person.resume = "conv-1";
  auto mine = create(person);
  // This hub may not see local sessions, so the person's conversation is out of its reach even if
  // it knows the id.
  const Origin hub = Origin::hub(kHub, false);
  // Each case sets one of the three values and leaves the others out, so the error can be traced
  // to it.
  struct Case {
    const char* what;
    std::optional<std::string> model, effort, resume;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an option for a model", "--dangerously-skip-permissions", {}, {},
       "`model` from a hub must be a plain value (no leading `-`, no control characters, at most 200 bytes)"},
      {"an option for an effort", {}, "-p", {},
       "`effort` from a hub must be a plain value (no leading `-`, no control characters, at most 200 bytes)"},
      {"a line break", "opus\n--verbose", {}, {},
       "`model` from a hub must be a plain value (no leading `-`, no control characters, at most 200 bytes)"},
      {"a long model", std::string(201, 'm'), {}, {},
       "`model` from a hub must be a plain value (no leading `-`, no control characters, at most 200 bytes)"},
      {"the person's conversation", {}, {}, "conv-1",
       "resume id `conv-1` is the conversation of a session this hub cannot see"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::CreateParams p;
    p.agent = "claude";
    p.cwd = home.string();
    p.origin = hub;
    p.access = "ask";
    p.model = c.model;
    p.effort = c.effort;
    p.resume = c.resume;
    // Refused when the session is created, before any agent or command line exists.
    auto r = mgr->create(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  config::CreateParams ok;
  ok.origin = hub;
  ok.access = "ask";
  // Brackets and digits are fine: the rule forbids a leading dash, control characters and excess
  // length, not punctuation as such.
  ok.model = "claude-sonnet-4-5[1m]";
  ok.resume = "conv-2";
  auto theirs = create(ok);
  config::ConfigureParams cp;
  // The same rule has to hold when a session is changed later, or a hub could create it with a
  // plain model and swap in an option afterwards.
  cp.model = "--settings=/tmp/x";
  auto r = mgr->configure_as(theirs, cp, hub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "`model` from a hub must be a plain value (no leading `-`, no control characters, at most 200 bytes)");
  // The refused change left the earlier model in place.
  EXPECT_EQ(mgr->get(theirs)->model, "claude-sonnet-4-5[1m]");
  EXPECT_EQ(mgr->get(mine)->native_id, "conv-1");
}

TEST_F(SessionTest, LivelimitWaitsThenStartsAnyway) {
  Config c = base_cfg();
  c.max_live = 1;
  make(c);
  auto a = create();
  // Takes the one place there is and keeps it, since this turn does not end by itself.
  prompt(a, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  auto b = create();
  prompt(b, "echo b");
  // The second event of the new session, right after the user's message, shows it waiting for a
  // place instead of starting.
  ASSERT_TRUE(wait_for([&] { return kinds(b).size() >= 2 && kinds(b)[1] == "status:waiting"; }));
  // Runs the wait out. Unlike a hub's turn, this one then starts although no place has become
  // free, and an error event tells the person so.
  advance(35s);
  ASSERT_TRUE(wait_for([&] {
    auto k = kinds(b);
    return std::find(k.begin(), k.end(), "turn_ended:completed") != k.end();
  }));
  EXPECT_EQ(all_of<AgentEvent::Error>().at(0).message, "process budget exhausted; starting anyway");
}

}  // namespace
}  // namespace runner::session::testing
