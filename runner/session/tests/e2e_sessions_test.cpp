// End-to-end: sessions through the real `corvane-host daemon` and its WebSocket,
// with the scripted fake-claude as the `claude` agent.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "runner/protocol/wire.h"
#include "runner/session/tests/e2e_support.h"
#include "base/files/env.h"

namespace {

using namespace runner::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Signal 0 delivers nothing; the kernel only checks that the process exists and may be signalled.
// A process that has exited but has not been reaped still counts as alive, and one the test may
// not signal reads as gone.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// ---- sessions without an agent ---------------------------------------------

TEST_F(SessionE2E, IdleSessionLifecycle) {
  // No script is set because nothing here gets as far as running a prompt. The last check of this
  // test relies on that: the agent's log file must not exist at all.
  start_daemon();
  auto c = connect();
  auto s = create(*c, {{"name", "alpha"}});
  ASSERT_TRUE(s.is_object());
  std::string id = s["id"];
  EXPECT_EQ(s["name"], "alpha");
  EXPECT_EQ(s["agent"], "claude");
  EXPECT_EQ(s["cwd"], work.string());
  EXPECT_EQ(s["access"], "ask");

  // Creating by an existing name hands back that session.
  EXPECT_EQ(create(*c, {{"name", "alpha"}})["id"], id);
  // The same name with another agent is refused instead of handing back the session, and the
  // message names the agent the session already has.
  auto other = c->request("session.create", {{"agent", "codex"}, {"name", "alpha"}, {"cwd", work.string()}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "session `alpha` exists with agent `claude`");
  // A second session, so that the counts below are 2 while both exist and 1 once the first is
  // closed.
  create(*c, {{"name", "gamma"}});

  auto list = c->ok("session.list");
  ASSERT_EQ(list.size(), 2u);
  // `session_id` takes a session's name as well as its id, here and in the later requests that
  // pass a name.
  auto got = c->ok("session.get", {{"session_id", "alpha"}});
  EXPECT_EQ(got["id"], id);
  auto status = c->ok("daemon.status");
  EXPECT_EQ(status["sessions"], 2);

  auto conf = c->ok("session.configure", {{"session_id", id}, {"model", "opus"}, {"name", "beta"}});
  EXPECT_EQ(conf["model"], "opus");
  EXPECT_EQ(conf["name"], "beta");
  // A rename keeps the id: the new name finds the same session.
  EXPECT_EQ(c->ok("session.get", {{"session_id", "beta"}})["id"], id);

  EXPECT_EQ(c->ok("session.history", {{"session_id", id}}), nlohmann::json::array());
  // Abort with nothing running or queued is a quiet success.
  EXPECT_EQ(c->ok("session.abort", {{"session_id", id}}), json({{"ok", true}}));

  // Requests that must be refused. Most of them name the session by id, so the table has to run
  // before the close below. A prompt of blanks and newlines counts as empty, and `Queue` with a
  // capital is not `queue`, so the mode is matched exactly.
  struct Case {
    std::string method;
    json params;
    std::string error;
  } cases[] = {
      {"session.create", {{"agent", "nope"}}, "unknown agent `nope`"},
      {"session.prompt", {{"session_id", id}, {"text", "  \n"}}, "empty prompt"},
      {"session.prompt", {{"session_id", id}, {"text", "hi"}, {"mode", "Queue"}}, "mode must be queue, steer or interrupt"},
      {"session.approve", {{"session_id", id}, {"request_id", "x"}, {"decision", "maybe"}},
       "decision must be allow, allow_session or deny"},
      {"session.approve", {{"session_id", id}, {"request_id", "x"}, {"decision", "allow"}},
       "no pending permission request `x`"},
      {"session.get", {{"session_id", "zzz-none"}}, "no session `zzz-none`"},
  };
  for (const auto& k : cases) {
    auto r = c->request(k.method, k.params);
    // ASSERT and not EXPECT, because the next line reads the error, which a successful reply does
    // not have.
    ASSERT_FALSE(r.ok()) << k.method;
    EXPECT_THAT(r.error().message(), HasSubstr(k.error)) << k.method;
  }

  EXPECT_EQ(c->ok("session.close", {{"session_id", id}}), json({{"ok", true}}));
  // A closed session is forgotten, not just stopped: its id no longer resolves, and the list keeps
  // only `gamma`.
  EXPECT_FALSE(c->request("session.get", {{"session_id", id}}).ok());
  EXPECT_EQ(c->ok("session.list").size(), 1u);
  // Nothing ever started an agent.
  EXPECT_FALSE(fs::exists(agent_log));
}

TEST_F(SessionE2E, SessionsSurviveARestart) {
  start_daemon();
  std::string id;
  {
    // The client lives in its own block, so its connection is gone before the daemon is stopped.
    auto c = connect();
    id = create(*c, {{"name", "keeper"}, {"model", "sonnet"}})["id"];
  }
  stop_daemon();
  // Read while no daemon runs, so it shows what the first one left on disk. Searching the whole
  // dump for the id keeps the check independent of how the file is laid out.
  auto saved = json::parse(read_file(home.home / "sessions.json"));
  ASSERT_TRUE(saved.dump().find(id) != std::string::npos) << saved.dump();

  start_daemon();
  auto c = connect();
  auto s = c->ok("session.get", {{"session_id", "keeper"}});
  EXPECT_EQ(s["id"], id);
  EXPECT_EQ(s["model"], "sonnet");
  EXPECT_EQ(s["cwd"], work.string());
}

// A stored session longer than one page of `session.history`: the pages walk
// it whole and in order, and the command line prints every envelope once.
TEST_F(SessionE2E, LongHistoryComesBackWholeInPages) {
  // More than two full pages of 4096: walking it whole takes 4096, 4096 and then 1808 events.
  constexpr int kEvents = 10000;
  const std::string id = "longsession01";
  fs::create_directories(home.home / "history");
  // Recent, so that no collection removes it at load.
  const std::uint64_t now = runner::protocol::now_ms();
  // The session as the daemon would have stored it, written by hand. `last_seq` has to match the
  // last event built below, 3 * 10000 = 30000.
  json record = {{"id", id}, {"name", "long"}, {"agent", "claude"}, {"cwd", work.string()}, {"model", nullptr},
                 {"effort", nullptr}, {"access", "full"}, {"status", "idle"}, {"created_at", now},
                 {"last_active_at", now}, {"turns", 1}, {"queued", 0}, {"live", false}, {"pending_approvals", 0},
                 {"allow_session", false}, {"features", json::array()}, {"use_login", false},
                 {"origin", "local"}, {"visibility", "shared"}, {"history", true}, {"last_seq", 3 * kEvents}};
  json records = json::array();
  records.push_back(record);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the daemon starts and reads it. The history file below relies on the same.
  std::ofstream(home.home / "sessions.json") << records.dump();
  // Gaps in the numbering (as merged text deltas leave) and every third event a delta.
  std::vector<EventEnvelope> stored;
  // Sequence numbers run 3, 6, 9 up to 30000, so `stored[k]` has the number 3 * (k + 1). The delta
  // texts hold quotes and a newline, which must be escaped for an envelope to stay on one line of
  // the `--json` output.
  for (int i = 1; i <= kEvents; ++i) {
    EventEnvelope e{id, static_cast<std::uint64_t>(3 * i), static_cast<std::uint64_t>(1000 + i), {}};
    if (i % 3 == 0)
      e.event = AgentEvent::TextDelta{"delta \"" + std::to_string(i) + "\"\n", std::nullopt};
    else
      e.event = AgentEvent::ToolStart{"c" + std::to_string(i), "Bash", json{{"command", "ls " + std::to_string(i)}}};
    stored.push_back(std::move(e));
  }
  std::string file;
  runner::protocol::write_history(stored, file);
  std::ofstream(home.home / "history" / (id + ".json")) << file;
  start_daemon();

  auto c = connect();
  // `after_seq` is exclusive. After 3 * 4096 = 12288 the next stored number is 12291, at index
  // 4096; asking after 12289 falls into the gap and gives the same start. With limit 100 the
  // matches are cut to indexes 9900 to 9999 first, and a page of 5 then takes 9900 to 9904.
  struct Case {
    std::uint64_t after, page;
    std::optional<std::uint64_t> limit;
    std::size_t from, count;  // the expected slice of `stored`
  } cases[] = {
      {0, 4096, std::nullopt, 0, 4096},
      {3 * 4096, 4096, std::nullopt, 4096, 4096},
      {3 * 4096 + 1, 10, std::nullopt, 4096, 10},     // after a seq that is not stored
      {3 * 9000, 4096, std::nullopt, 9000, 1000},     // the last page is short
      {0, 5, 100, kEvents - 100, 5},                  // limit first (the newest 100), then the page
      {3 * kEvents, 4096, std::nullopt, kEvents, 0},
  };
  for (const auto& k : cases) {
    json p = {{"session_id", "long"}, {"after_seq", k.after}, {"page", k.page}};
    if (k.limit) p["limit"] = *k.limit;
    json reply = c->ok("session.history", p);
    auto got = runner::protocol::read_event_envelope_list(reply["events"]);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The expected slice is cut from the test's own copy, so an event that is missing, doubled or
    // out of order on either side of a page border shows up as a difference.
    std::vector<EventEnvelope> want(stored.begin() + k.from, stored.begin() + k.from + k.count);
    EXPECT_EQ(*got, want) << "after " << k.after << " page " << k.page;
    // An empty page gives back the `after_seq` it was asked with, so a reader that always
    // continues from `last_seq` stays where it is instead of falling back to the start.
    EXPECT_EQ(reply["last_seq"], want.empty() ? k.after : want.back().seq);
    // `more` is about what lies behind this page. For the short last page 9000 + 1000 is not below
    // 10000, so it is false; for the limited page 9900 + 5 is, so it is true.
    EXPECT_EQ(reply["more"], k.from + k.count < stored.size());
  }

  // The real command line, in both forms, against the same envelopes.
  auto cli = [&](const std::string& args) {
    // Runs the command through the shell with only its standard output kept. `TAVIK_HOME` points
    // it at this test's daemon, and each call overwrites the same file, so the content is returned
    // before the next call.
    fs::path out = home.root / "cli.out";
    std::string cmd = "TAVIK_HOME='" + home.home.string() + "' '" + host_exe().string() + "' history long " + args +
                      " > '" + out.string() + "' 2> /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(out);
  };
  std::string want_lines;
  // One serialized envelope a line. The command ends its output with one more newline, which the
  // comparison adds.
  for (const auto& e : stored) want_lines += runner::protocol::serialize_event_envelope(e) + "\n";
  EXPECT_EQ(cli("--json"), want_lines + "\n");
  std::string text = cli("");
  // Deltas are the multiples of three. Counted in pages of 4096, event 3 lies in the first, 4098
  // in the second and 9999, the last delta, in the third.
  for (int i : {3, 4098, 9999}) EXPECT_THAT(text, HasSubstr("delta \"" + std::to_string(i) + "\"\n")) << i;
}

TEST_F(SessionE2E, HubReloadReachesTheSessions) {
  // Written before the start, so the daemon comes up with it. Port 0 lets the system pick a free
  // port.
  home.write_config(R"({"port": 0, "default_access": "edit"})");
  start_daemon();
  auto c = connect();
  // The request leaves out `access`, so the session takes the configured default; that is how each
  // step of this test sees which configuration is in force.
  auto first = c->ok("session.create", {{"agent", "claude"}, {"cwd", work.string()}});
  EXPECT_EQ(first["access"], "edit");
  // Changing the file alone is not what is tested: the new default is expected only after
  // `hub.reload` has answered.
  home.write_config(R"({"port": 0, "default_access": "read_only"})");
  EXPECT_EQ(c->ok("hub.reload"), json({{"ok", true}}));
  auto second = c->ok("session.create", {{"agent", "claude"}, {"cwd", work.string()}});
  EXPECT_EQ(second["access"], "read_only");
  // A configuration that does not parse changes nothing.
  home.write_config("{not json");
  // The reload reports the error, and the next session still gets `read_only`, the default from
  // the last configuration that parsed.
  EXPECT_FALSE(c->request("hub.reload").ok());
  EXPECT_EQ(c->ok("session.create", {{"agent", "claude"}, {"cwd", work.string()}})["access"], "read_only");
}

// ---- turns -----------------------------------------------------------------

TEST_F(SessionE2E, PromptEventOrderAndHistory) {
  // In these brace lists a list of key and value pairs becomes an object and any other list an
  // array. This one reads {"turns": [[{"text": "pong from the fake"}], [{"text": "second"}]]}: one
  // array of steps for each turn.
  set_script({{"turns", {{{{"text", "pong from the fake"}}}, {{{"text", "second"}}}}}});
  start_daemon();
  auto c = connect();
  std::string id = create(*c)["id"];
  // The blanks around the text matter: the `user_message` event below must carry them unchanged,
  // although a prompt of nothing but blanks is refused. The client chooses the turn id and gets it
  // back in the reply.
  auto r = c->ok("session.prompt", {{"session_id", id}, {"text", "  ping  "}, {"turn_id", "t1"}});
  EXPECT_EQ(r, json({{"session_id", id}, {"turn_id", "t1"}}));
  ASSERT_TRUE(c->until_ended("t1")) << testing::PrintToString(c->kinds());
  // The idle status follows `turn_ended`, so it needs a wait of its own. Without it, the checks
  // below that read the last and the last but one event would look at the wrong ones.
  ASSERT_TRUE(c->until_kind("status"));

  auto k = c->kinds();
  // The agent had to start: starting, idle, then the turn.
  ASSERT_GE(k.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(k.begin(), k.begin() + 5),
              ElementsAre("user_message", "status", "status", "turn_started", "status"));
  EXPECT_EQ(the<AgentEvent::UserMessage>(c->seen[0]).text, "  ping  ");
  EXPECT_EQ(the<AgentEvent::Status>(c->seen[1]).status, "starting");
  EXPECT_EQ(the<AgentEvent::Status>(c->seen[2]).status, "idle");
  EXPECT_EQ(the<AgentEvent::Status>(c->seen[4]).status, "running");
  EXPECT_EQ(k[k.size() - 2], "turn_ended");
  EXPECT_EQ(the<AgentEvent::Status>(c->seen.back()).status, "idle");
  EXPECT_NE(std::find(k.begin(), k.end(), "text_delta"), k.end());
  auto* ended = &the<AgentEvent::TurnEnded>(c->seen[k.size() - 2]);
  EXPECT_EQ(ended->outcome, "completed");
  EXPECT_EQ(ended->text, std::optional<std::string>("pong from the fake"));
  // One numbering, no gaps, in arrival order.
  for (size_t i = 0; i < c->seen.size(); ++i) EXPECT_EQ(c->seen[i].seq, i + 1) << i;

  // A warm agent: no starting status the second time.
  size_t before = c->seen.size();
  prompt(*c, id, "again", "t2");
  ASSERT_TRUE(c->until_ended("t2"));
  ASSERT_TRUE(c->until_kind("status"));
  // Only the events after the first turn. The agent is still running, so the prompt leads straight
  // to `turn_started` with neither `starting` nor `idle` in between.
  auto k2 = c->kinds(before);
  ASSERT_GE(k2.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(k2.begin(), k2.begin() + 3), ElementsAre("user_message", "turn_started", "status"));

  // The history keeps every envelope but merges neighbouring text deltas.
  auto all = c->ok("session.history", {{"session_id", id}});
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["seq"], 1);
  EXPECT_EQ(all.back()["seq"], c->seen.back().seq);
  EXPECT_EQ(all.back()["event"]["kind"], "status");
  // Measured against what went out live: each stored envelope is one that was
  // sent, and every sent event but heartbeats and merged deltas is stored.
  std::map<uint64_t, std::string> live;
  for (const auto& e : c->seen) live[e.seq] = kind(e);
  // Filled as the stored envelopes are walked. `insert` reports whether the number was new, which
  // catches an envelope stored twice.
  std::set<uint64_t> stored;
  for (const auto& e : all) {
    auto seq = e["seq"].get<uint64_t>();
    // Must stop the test here: `live[seq]` on the next line would otherwise add an empty entry for
    // an unknown number, and the loop over `live` below would then see it.
    ASSERT_TRUE(live.count(seq)) << "stored but never sent: " << e.dump();
    EXPECT_EQ(e["event"]["kind"], live[seq]) << seq;
    EXPECT_TRUE(stored.insert(seq).second) << "stored twice: " << seq;
  }
  for (const auto& [seq, k] : live) {
    if (k != "text_delta" && k != "heartbeat") {
      EXPECT_TRUE(stored.count(seq)) << k << " " << seq << " not stored";
    }
  }
  // after_seq gives exactly the stored tail.
  json tail = json::array();
  // The tail is filtered from the full history by the test itself, so the daemon's own `after_seq`
  // filter has something independent to match. Number 5 is left out and 6 is in.
  for (const auto& e : all)
    if (e["seq"].get<uint64_t>() > 5) tail.push_back(e);
  auto after = c->ok("session.history", {{"session_id", id}, {"after_seq", 5}});
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after, tail);
  EXPECT_EQ(after[0]["seq"], 6);
  // A limit keeps the newest matches.
  auto limited = c->ok("session.history", {{"session_id", id}, {"after_seq", 5}, {"limit", 2}});
  ASSERT_EQ(limited.size(), 2u);
  // Of everything after 5, a limit of 2 keeps the last two, so the final one is the newest event
  // the client saw.
  EXPECT_EQ(limited[1]["seq"], c->seen.back().seq);
  EXPECT_EQ(c->ok("session.history", {{"session_id", id}, {"after_seq", 100000}}), json::array());

  auto s = c->ok("session.get", {{"session_id", id}});
  EXPECT_EQ(s["turns"], 2);
  EXPECT_EQ(s["status"], "idle");
}

TEST_F(SessionE2E, QueuePositionsAndInterrupt) {
  // The first turn works until it is interrupted; the others answer at once.
  set_script({{"turns", {{{{"text", "working"}}, {{"wait_interrupt", true}}},
                         {{{"text", "urgent done"}}},
                         {{{"text", "q1 done"}}},
                         {{{"text", "q2 done"}}}}}});
  start_daemon();
  auto c = connect();
  std::string id = create(*c)["id"];
  prompt(*c, id, "long job", "t1");
  // Waits for text from the turn itself, so `t1` is surely running when the next prompts arrive
  // and they have to queue.
  ASSERT_TRUE(c->until([](const EventEnvelope& e) {
    auto d = as<AgentEvent::TextDelta>(e);
    return d && d->text.find("working") != std::string::npos;
  }));

  prompt(*c, id, "first queued", "q1");
  ASSERT_TRUE(c->until_kind("queued"));
  // Positions count from 1 and leave out the running turn. Waiting for each `queued` event before
  // the next prompt also fixes the order of `q1` and `q2`.
  EXPECT_EQ(the<AgentEvent::Queued>(c->seen.back()).position, 1u);
  prompt(*c, id, "second queued", "q2");
  ASSERT_TRUE(c->until_kind("queued"));
  EXPECT_EQ(the<AgentEvent::Queued>(c->seen.back()).position, 2u);
  EXPECT_EQ(c->ok("session.get", {{"session_id", id}})["queued"], 2);

  // An interrupt goes first and ends the running turn.
  prompt(*c, id, "urgent", "u1", "interrupt");
  // `q2` is the last to run, so once it has ended the other three turns have ended too and their
  // events are in `c->seen`.
  ASSERT_TRUE(c->until_ended("q2")) << testing::PrintToString(c->kinds());
  ASSERT_TRUE(c->until_kind("status"));

  ASSERT_TRUE(c->find_turn_ended("t1"));
  EXPECT_EQ(c->turn_ended("t1").outcome, "aborted");
  std::vector<std::string> started;
  for (const auto& e : c->seen)
    if (auto t = as<AgentEvent::TurnStarted>(e)) started.push_back(t->turn_id);
  // `u1` was sent last but runs right after `t1`; the queued prompts keep their order behind it.
  // The script lists its answers in this running order, not in the order of the prompts.
  EXPECT_THAT(started, ElementsAre("t1", "u1", "q1", "q2"));
  for (auto t : {"u1", "q1", "q2"}) EXPECT_EQ(c->turn_ended(t).outcome, "completed");
  // No idle status between queued turns: only at the very end.
  size_t idle_after_start = 0;
  // Starting the agent reports an idle status of its own before `t1`. Counting begins only once
  // `t1` has started, so that one is left out.
  bool past_t1 = false;
  for (const auto& e : c->seen) {
    if (auto t = as<AgentEvent::TurnStarted>(e); t && t->turn_id == "t1") past_t1 = true;
    if (auto s = as<AgentEvent::Status>(e); past_t1 && s && s->status == "idle") ++idle_after_start;
  }
  EXPECT_EQ(idle_after_start, 1u);
  EXPECT_EQ(the<AgentEvent::Status>(c->seen.back()).status, "idle");
}

TEST_F(SessionE2E, SteerJoinsTheRunningTurn) {
  // The pause of 600 ms after the first text keeps the turn open long enough for the steering
  // prompt to reach it.
  set_script({{"turns", {{{{"text", "working"}}, {{"sleep_ms", 600}}, {{"text", "done"}}}}}});
  start_daemon();
  auto c = connect();
  std::string id = create(*c)["id"];
  prompt(*c, id, "job", "t1");
  ASSERT_TRUE(c->until_kind("text_delta"));
  prompt(*c, id, "also this", "s1", "steer");
  ASSERT_TRUE(c->until_kind("steered")) << testing::PrintToString(c->kinds());
  auto* st = &the<AgentEvent::Steered>(c->seen.back());
  EXPECT_EQ(st->turn_id, "s1");
  EXPECT_EQ(st->into_turn_id, "t1");
  ASSERT_TRUE(c->until_ended("t1"));
  // The checks that follow are about events that must not come, so whatever else is still on its
  // way is read first.
  c->drain();
  for (const auto& e : c->seen) {
    EXPECT_FALSE(as<AgentEvent::Queued>(e));
    if (auto t = as<AgentEvent::TurnStarted>(e)) { EXPECT_EQ(t->turn_id, "t1"); }
  }
  // A steered prompt has no turn of its own. Its id shows up in `steered`, and only the turn it
  // joined gets a `turn_ended`.
  EXPECT_EQ(c->find_turn_ended("s1"), nullptr);
  // The steering text reached the agent as one more user line.
  EXPECT_THAT(read_file(agent_log), HasSubstr("also this"));
}

TEST_F(SessionE2E, AbortCancelsQueuedPromptsBeforeTheyStart) {
  // The second scripted turn is meant for `t2`. The aborted `q1` must not reach the agent, where
  // it would use up that answer.
  set_script({{"turns", {{{{"text", "working"}}, {{"wait_interrupt", true}}}, {{{"text", "after"}}}}}});
  start_daemon();
  auto c = connect();
  std::string id = create(*c)["id"];
  prompt(*c, id, "long", "t1");
  ASSERT_TRUE(c->until_kind("text_delta"));
  prompt(*c, id, "never runs", "q1");
  ASSERT_TRUE(c->until_kind("queued"));
  // One abort does both: it interrupts the running turn and drops what is queued behind it.
  EXPECT_EQ(c->ok("session.abort", {{"session_id", id}}), json({{"ok", true}}));
  ASSERT_TRUE(c->until_ended("t1"));
  ASSERT_TRUE(c->until_kind("status"));

  auto q = &c->turn_ended("q1");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->outcome, "aborted");
  // The error text tells a prompt that never ran from one that was interrupted, since both have
  // the outcome `aborted`.
  EXPECT_EQ(q->error, std::optional<std::string>("cancelled before start"));
  EXPECT_EQ(c->turn_ended("t1").outcome, "aborted");
  for (const auto& e : c->seen)
    if (auto t = as<AgentEvent::TurnStarted>(e)) { EXPECT_NE(t->turn_id, "q1"); }

  // The session goes on with the next prompt.
  prompt(*c, id, "next", "t2");
  ASSERT_TRUE(c->until_ended("t2"));
  EXPECT_EQ(c->turn_ended("t2").outcome, "completed");
}

// ---- permission requests ---------------------------------------------------

TEST_F(SessionE2E, PermissionApprovedThenDenied) {
  json tool = {{"tool", {{"name", "Bash"}, {"id", "toolu_1"}, {"input", {{"command", "ls"}}}}},
               {"ask", true},
               {"output", "a.txt"}};
  // The same call under another id, so that the two turns make two separate tool calls.
  json tool2 = tool;
  tool2["tool"]["id"] = "toolu_2";
  set_script({{"turns", {{tool, {{"text", "after allow"}}}, {tool2, {{"text", "after deny"}}}}}});
  start_daemon();
  auto c = connect();
  std::string id = create(*c)["id"];

  prompt(*c, id, "run ls", "t1");
  ASSERT_TRUE(c->until_kind("permission_request")) << testing::PrintToString(c->kinds());
  // A copy, since its `request_id` is still needed after later waits have added to `c->seen`.
  auto pr = the<AgentEvent::PermissionRequest>(c->seen.back());
  EXPECT_EQ(pr.tool, "Bash");
  EXPECT_FALSE(pr.decided_by);
  // The `waiting` status comes after the request itself. Once it is in, the session must count one
  // pending approval.
  ASSERT_TRUE(c->until([](const EventEnvelope& e) {
    auto s = as<AgentEvent::Status>(e);
    return s && s->status == "waiting";
  }));
  EXPECT_EQ(c->ok("session.get", {{"session_id", id}})["pending_approvals"], 1);
  // `yes` is accepted as another word for `allow`; the `permission_resolved` event checked below
  // carries `allow`.
  EXPECT_EQ(c->ok("session.approve", {{"session_id", id}, {"request_id", pr.request_id}, {"decision", "yes"}}),
            json({{"ok", true}}));
  // The first answer settles the request, so a second one finds nothing pending, even with the
  // same decision and while the turn may still be running.
  auto again = c->request("session.approve", {{"session_id", id}, {"request_id", pr.request_id}, {"decision", "allow"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "no pending permission request `" + pr.request_id + "`");
  ASSERT_TRUE(c->until_ended("t1"));
  {
    auto res = std::find_if(c->seen.begin(), c->seen.end(),
                            [](const EventEnvelope& e) { return kind(e) == "permission_resolved"; });
    ASSERT_NE(res, c->seen.end());
    auto* r = &the<AgentEvent::PermissionResolved>(*res);
    EXPECT_EQ(r->request_id, pr.request_id);
    EXPECT_EQ(r->decision, "allow");
    EXPECT_EQ(r->by, "client");
    auto te = &c->turn_ended("t1");
    EXPECT_EQ(te->outcome, "completed");
    EXPECT_EQ(te->text, std::optional<std::string>("after allow"));
  }

  // Marks where the second turn's events begin. The first turn left a `permission_resolved` with
  // `allow` in the same list, which must not be taken for the answer to the second request.
  size_t from = c->seen.size();
  prompt(*c, id, "run ls again", "t2");
  ASSERT_TRUE(c->until_kind("permission_request"));
  auto pr2 = the<AgentEvent::PermissionRequest>(c->seen.back());
  EXPECT_NE(pr2.request_id, pr.request_id);
  EXPECT_EQ(c->ok("session.approve", {{"session_id", id}, {"request_id", pr2.request_id}, {"decision", "deny"}}),
            json({{"ok", true}}));
  ASSERT_TRUE(c->until_ended("t2"));
  bool denied = false, tool_failed = false;
  // A denial shows in two places: the request is resolved as `deny` by the client, and the tool
  // call ends with `ok` false.
  for (size_t i = from; i < c->seen.size(); ++i) {
    if (auto r = as<AgentEvent::PermissionResolved>(c->seen[i]))
      denied = r->decision == "deny" && r->by == "client" && r->request_id == pr2.request_id;
    if (auto t = as<AgentEvent::ToolEnd>(c->seen[i])) tool_failed = !t->ok;
  }
  EXPECT_TRUE(denied);
  EXPECT_TRUE(tool_failed);
  // The agent heard both answers.
  auto log = read_file(agent_log);
  EXPECT_THAT(log, HasSubstr("allow"));
  EXPECT_THAT(log, HasSubstr("deny"));
}

// ---- close and daemon stops ------------------------------------------------

TEST_F(SessionE2E, CloseEndsTheTurnAndEveryQueuedPrompt) {
  // The turn hangs after its first text, so it cannot end by itself and only the close can finish
  // it.
  set_script({{"turns", {{{{"text", "working"}}, {{"hang", true}}}}}});
  start_daemon();
  auto c = connect();
  std::string id = create(*c)["id"];
  prompt(*c, id, "long", "t1");
  ASSERT_TRUE(c->until_kind("text_delta"));
  prompt(*c, id, "a", "q1");
  prompt(*c, id, "b", "q2");
  // Position 2 means both prompts are in the queue. Closing earlier could overtake the second one.
  ASSERT_TRUE(c->until([](const EventEnvelope& e) {
    auto q = as<AgentEvent::Queued>(e);
    return q && q->position == 2;
  }));
  auto pids = agent_pids();
  ASSERT_EQ(pids.size(), 1u);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c->ok("session.close", {{"session_id", id}}), json({{"ok", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  // `closed` is the last thing awaited: by then the ends of the running turn and of both queued
  // prompts must have been sent, as the loop below checks.
  ASSERT_TRUE(c->until([](const EventEnvelope& e) {
    auto s = as<AgentEvent::Status>(e);
    return s && s->status == "closed";
  })) << testing::PrintToString(c->kinds());
  for (auto t : {"t1", "q1", "q2"}) {
    auto te = c->find_turn_ended(t);
    ASSERT_TRUE(te) << t;
    EXPECT_EQ(the<AgentEvent::TurnEnded>(*te).outcome, "aborted");
    EXPECT_EQ(the<AgentEvent::TurnEnded>(*te).error, std::optional<std::string>("the session was closed"));
  }
  // Polled, because the process may take a moment longer to disappear than the events take to
  // arrive.
  EXPECT_TRUE(eventually([&] { return !process_alive(pids[0]); }));
  EXPECT_EQ(c->ok("session.list"), json::array());
}

TEST_F(SessionE2E, Kill9MidTurnThenRestart) {
  set_script({{"turns", {{{{"text", "working"}}, {{"hang", true}}}}}});
  start_daemon();
  // Declared outside the block because the second half compares the restarted daemon against them.
  std::string id;
  pid_t agent = 0;
  uint64_t last_seq = 0;
  {
    auto c = connect();
    id = create(*c, {{"name", "crashy"}})["id"];
    prompt(*c, id, "long", "t1");
    ASSERT_TRUE(c->until_kind("text_delta"));
    auto pids = agent_pids();
    ASSERT_EQ(pids.size(), 1u);
    agent = pids[0];
    ASSERT_TRUE(process_alive(agent));
    // SIGKILL cannot be caught, so the daemon gets no chance to save, to end the turn or to stop
    // its agent. Waiting for the exit makes sure that it is gone before the next one starts on the
    // same home directory.
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit().has_value());
    // The agent outlives the daemon that started it.
    EXPECT_TRUE(process_alive(agent));
  }

  start_daemon();
  EXPECT_THAT(daemon->err(), HasSubstr("stopped 1 agent process(es) left by a previous daemon"));
  // The process id was noted before the crash, so this checks that the very agent left behind is
  // gone, not just that the message was printed.
  EXPECT_TRUE(eventually([&] { return !process_alive(agent); }));
  auto c = connect();
  auto s = c->ok("session.get", {{"session_id", "crashy"}});
  EXPECT_EQ(s["id"], id);
  // The session is back from disk but no agent runs for it: `suspended` and not `live` until a
  // prompt starts one.
  EXPECT_EQ(s["status"], "suspended");
  EXPECT_EQ(s["live"], false);

  auto hist = c->ok("session.history", {{"session_id", id}});
  ASSERT_FALSE(hist.empty());
  // The killed daemon could not write the end of `t1`, so the restarted one adds it. It has to be
  // the last stored event, with the outcome `aborted`.
  auto last = hist.back();
  EXPECT_EQ(last["event"]["kind"], "turn_ended") << hist.dump();
  EXPECT_EQ(last["event"]["turn_id"], "t1");
  EXPECT_EQ(last["event"]["outcome"], "aborted");
  last_seq = last["seq"];
  // What was saved before the crash, then the synthetic end (events the crash
  // lost leave a gap, never a reuse).
  for (size_t i = 1; i < hist.size(); ++i) EXPECT_GT(hist[i]["seq"], hist[i - 1]["seq"]);

  // Numbering continues after the synthetic end, and the session works again
  // (with a new agent process, whose script starts over).
  set_script({{"turns", {{{{"text", "back again"}}}}}});
  prompt(*c, id, "again", "t2");
  ASSERT_TRUE(c->until_ended("t2")) << testing::PrintToString(c->kinds());
  ASSERT_FALSE(c->seen.empty());
  // The client is new, so its first event is the first one of this prompt, numbered directly after
  // the added end.
  EXPECT_EQ(c->seen.front().seq, last_seq + 1);
  EXPECT_EQ(c->turn_ended("t2").outcome, "completed");
}

// `head`, then objects nested `levels` deep, then `tail`.
std::string nested_line(const std::string& head, size_t levels, const std::string& tail) {
  // With two levels the result is head, then {"a":{"a":1}}, then tail. Each level takes five
  // characters to open and one to close, hence the 6 in the reserve; the extra one is the digit in
  // the middle.
  std::string s = head;
  s.reserve(head.size() + levels * 6 + tail.size() + 1);
  for (size_t i = 0; i < levels; ++i) s += "{\"a\":";
  s += '1';
  s.append(levels, '}');
  return s + tail;
}

// Whether a `session.history` reply holds the `turn_ended` of `turn` (with `outcome`, when given).
bool has_turn_ended(const json& hist, const std::string& turn, const std::string& outcome = "") {
  // An empty `outcome` matches any. The order of the conditions matters: reading a missing key of
  // a const json object is undefined, so `turn_id` and `outcome` are looked at only after the kind
  // has shown that this is a `turn_ended`.
  for (const auto& e : hist)
    if (e["event"]["kind"] == "turn_ended" && e["event"]["turn_id"] == turn &&
        (outcome.empty() || e["event"]["outcome"] == outcome))
      return true;
  return false;
}

TEST_F(SessionE2E, DeeplyNestedAgentLinesAreSkippedAndTheTurnGoesOn) {
  // Every kind of line the driver parses, each nested far past any bound.
  const size_t levels = 100000;
  json steps = json::array();
  // Each pair is the start and the end of one agent line, and the deep value goes between them.
  // The braces balance, so a line is valid JSON of about 600 kB whose only peculiarity is its
  // depth.
  for (const auto& [head, tail] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"tu1","name":"Bash","input":)",
            "}]}}"},
           {R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":[)",
            "]}]}}"},
           {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":)", "}}"},
           {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":)",
            "}}"},
           {R"({"type":"result","subtype":"success","usage":)", "}"}})
    steps.push_back({{"raw", nested_line(head, levels, tail)}});
  // Comes after the raw lines, so its text reaches the client only if the driver kept reading past
  // all of them.
  steps.push_back({{"text", "still here"}});
  set_script({{"turns", {steps}}});
  start_daemon();
  auto c = connect();
  std::string id = create(*c)["id"];
  prompt(*c, id, "go", "t1");
  ASSERT_TRUE(c->until_ended("t1")) << daemon->err();
  EXPECT_EQ(as<AgentEvent::TurnEnded>(*c->find_turn_ended("t1"))->outcome, "completed");
  // One of the raw lines is a `result`. Had it been acted on, the turn could have ended before
  // this text.
  EXPECT_EQ(as<AgentEvent::TurnEnded>(*c->find_turn_ended("t1"))->text, "still here");
  EXPECT_EQ(c->ok("ping")["pong"], true);
  // The nested `control_request` asks for a tool permission, but a skipped line must not reach the
  // client as a question.
  for (const auto& k : c->kinds()) EXPECT_NE(k, "permission_request");

  // What the session stored reads back after a restart.
  stop_daemon();
  start_daemon();
  auto again = connect();
  auto hist = again->ok("session.history", {{"session_id", id}});
  EXPECT_TRUE(has_turn_ended(hist, "t1", "completed")) << hist.dump();
  EXPECT_THAT(daemon->err(), ::testing::Not(HasSubstr("does not read")));
}

TEST_F(SessionE2E, NumbersSeenLiveAreNeverGivenAgainAfterKill9) {
  // Events the client sees after the turn's last save, then a crash.
  json steps = json::array();
  // Twelve events with no end of turn after them; the hang then keeps the turn open until the
  // daemon is killed.
  for (int i = 0; i < 12; ++i) steps.push_back({{"thinking", "step " + std::to_string(i)}});
  steps.push_back({{"hang", true}});
  set_script({{"turns", {steps}}});
  start_daemon();
  std::string id;
  uint64_t highest = 0;
  {
    auto c = connect();
    id = create(*c)["id"];
    prompt(*c, id, "long", "t1");
    int thoughts = 0;
    // The counter moves only for `reasoning` events, as the kind is tested first. The wait stops
    // at the twelfth, and the kill follows directly.
    ASSERT_TRUE(c->until([&](const EventEnvelope& e) { return kind(e) == "reasoning" && ++thoughts == 12; }));
    for (const auto& e : c->seen) highest = std::max(highest, e.seq);
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit().has_value());
  }

  set_script({{"turns", {{{{"text", "back again"}}}}}});
  start_daemon();
  auto c = connect();
  // A client resuming after the last number it saw still learns that the turn was aborted.
  auto after = c->ok("session.history", {{"session_id", id}, {"after_seq", highest}});
  // The added end must be numbered past what clients saw, not just past what was saved. If 9 were
  // the last number saved and 17 the last one seen, an end numbered 10 would be passed over by a
  // client that resumes after 17.
  EXPECT_TRUE(has_turn_ended(after, "t1", "aborted")) << "seen up to " << highest << ", stored after it: " << after.dump();
  prompt(*c, id, "again", "t2");
  ASSERT_TRUE(c->until_ended("t2"));
  // The same holds for new events: no number the first client saw may come again with another
  // meaning.
  for (const auto& e : c->seen) EXPECT_GT(e.seq, highest) << kind(e);
}

TEST_F(SessionE2E, AHistoryFileThatDoesNotReadIsKeptAsideThroughRestarts) {
  set_script({{"turns", {{{{"text", "one"}}}, {{{"text", "two"}}}}}});
  start_daemon();
  std::string id;
  {
    auto c = connect();
    id = create(*c)["id"];
    prompt(*c, id, "first", "t1");
    ASSERT_TRUE(c->until_ended("t1"));
  }
  // The daemon has to be down before its history file is replaced, so that no later save of its
  // own overwrites the replacement.
  stop_daemon();
  // The history as an older build may have left it: an event nested past the reader's bound.
  fs::path file = home.home / "history" / (id + ".json");
  // The 200 brackets open and close correctly, so the file is well-formed JSON and it is only the
  // depth that the reader refuses.
  std::string bad = R"([{"session_id":")" + id + R"(","seq":1,"ts":1,"event":{"kind":"tool_start","call_id":"c",)" +
                    R"("name":"n","input":)" + std::string(200, '[') + std::string(200, ']') + "}}]";
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << bad; }
  // Lists the directory anew on each call, so the same lambda serves before and after the second
  // restart.
  auto kept = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with(id + ".json.bad-")) out.push_back(e.path());
    return out;
  };

  start_daemon();
  {
    auto c = connect();
    // A stored session's history is read at its first use.
    EXPECT_EQ(c->ok("session.history", {{"session_id", id}}), nlohmann::json::array());
    // The unreadable history counts as empty and the request still succeeds; the file has been
    // moved aside once. The ASSERT also protects `kept()[0]` below.
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_THAT(daemon->err(), HasSubstr("WARN"));
    EXPECT_THAT(daemon->err(), HasSubstr("kept it as " + kept()[0].string()));
    // Gives the session a fresh history under the usual file name, next to the one kept aside.
    prompt(*c, id, "second", "t2");
    ASSERT_TRUE(c->until_ended("t2"));
  }
  stop_daemon();
  start_daemon();
  // The new history reads; the kept file is untouched.
  ASSERT_EQ(kept().size(), 1u);
  // Compared byte for byte: neither the new turn's saves nor the second restart may have touched
  // the kept file.
  EXPECT_EQ(read_file(kept()[0]), bad);
  auto c = connect();
  auto hist = c->ok("session.history", {{"session_id", id}});
  EXPECT_TRUE(has_turn_ended(hist, "t2")) << hist.dump();
  EXPECT_THAT(daemon->err(), ::testing::Not(HasSubstr("does not read")));
}

TEST_F(SessionE2E, DaemonStopClosesAndSavesRunningSessions) {
  set_script({{"turns", {{{{"text", "working"}}, {{"hang", true}}}}}});
  start_daemon();
  std::string id;
  pid_t agent = 0;
  {
    auto c = connect();
    id = create(*c)["id"];
    prompt(*c, id, "long", "t1");
    ASSERT_TRUE(c->until_kind("text_delta"));
    // `at` throws if no agent was found, which fails the test instead of reading past the end.
    agent = agent_pids().at(0);
  }
  auto t0 = std::chrono::steady_clock::now();
  stop_daemon();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  // No polling here, unlike after a close: when the daemon has exited, its agent must already be
  // gone.
  EXPECT_FALSE(process_alive(agent));
  EXPECT_TRUE(read_file(home.home / "sessions.json").find(id) != std::string::npos);

  start_daemon();
  // An orderly stop leaves no agent behind, so the next daemon has nothing to clean up, in
  // contrast to the start after a SIGKILL.
  EXPECT_THAT(daemon->err(), ::testing::Not(HasSubstr("left by a previous daemon")));
  auto c = connect();
  auto hist = c->ok("session.history", {{"session_id", id}});
  ASSERT_FALSE(hist.empty());
  EXPECT_EQ(hist.back()["event"]["kind"], "turn_ended");
  // `value` falls back to an empty string when the event has no `error`, so a missing one fails
  // the match instead of throwing.
  EXPECT_THAT(hist.back()["event"].value("error", ""), HasSubstr("daemon stopped"));
}

}  // namespace

namespace {

// The command line as another program reads it. `run --json` into a file: each
// line is out as it is written, so the reader sees the permission request while
// the turn waits and can answer it. `history` into one pipe (`2>&1`): the lines
// come in the order the events happened.
TEST_F(SessionE2E, CommandLineOutputReachesItsReaderAsItHappens) {
  json tool = {{"tool", {{"name", "Bash"}, {"id", "toolu_1"}, {"input", {{"command", "ls"}}}}},
               {"ask", true},
               {"output", "a.txt"}};
  set_script({{"turns", {{tool, {{"text", "listed"}}}}}});
  start_daemon();
  fs::path out = home.root / "run.jsonl";
  base::process::Command cmd(host_exe().string());
  cmd.args({"run", "claude", "list", "the", "files", "--access", "ask", "--cwd", work.string(), "--json"});
  // The variables are removed so that settings from the environment of the test run do not reach
  // the command; the home directory is what leads it to the daemon.
  cmd.env("TAVIK_HOME", home.home.string()).env_remove("TAVIK_LOCAL_TOKEN").env_remove("TAVIK_PORT");
  // The output goes to a regular file, where standard streams are normally buffered in blocks. A
  // line left in such a buffer would not be in the file while the turn waits, and the wait below
  // would time out.
  base::files::UniqueFd fd = base::files::open_file(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  cmd.stdin_from(base::process::Stdio::kNull).stdout_to_fd(fd.get()).stderr_to(base::process::Stdio::kNull);
  auto child = base::process::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error().chain();
  json request;
  ASSERT_TRUE(eventually([&] {
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) {
      // The file is read while the command writes it, so the last line may be incomplete. Without
      // exceptions the parser returns a discarded value for it, which is not an object, and the
      // next round reads the file again.
      json v = json::parse(line, nullptr, false);
      if (v.is_object() && v["event"].value("kind", "") == "permission_request") request = v;
    }
    return request.is_object();
  }, 20s)) << "nothing a reader can answer while the turn waits: " << read_file(out);
  // An empty result from `try_wait` means the child is still running, so the request was seen
  // during the turn and not in output written at exit.
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok() && !*running) << "the command ended before the request was answered";

  // The answer comes from another connection than the one that started the turn; the session and
  // request ids taken from the output are all it needs.
  auto c = connect();
  c->ok("session.approve", {{"session_id", request["session_id"]},
                            {"request_id", request["event"]["request_id"]},
                            {"decision", "allow"}});
  std::optional<base::process::ExitStatus> ended;
  ASSERT_TRUE(eventually([&] {
    auto st = child->try_wait();
    // The exit status is kept outside the lambda, so the polling ends as soon as there is one and
    // the code can be checked afterwards.
    if (st.ok() && *st) ended = **st;
    return ended.has_value();
  }, 20s));
  EXPECT_EQ(ended->code, std::optional<int>(0));
  EXPECT_THAT(read_file(out), HasSubstr("\"turn_ended\""));

  fs::path merged = home.root / "history.txt";
  std::string sh = "TAVIK_HOME='" + home.home.string() + "' '" + host_exe().string() + "' history " +
                   request["session_id"].get<std::string>() + " 2>&1 | cat > '" + merged.string() + "'";
  // A pipeline returns the status of its last command, here `cat`, so what `history` printed is
  // judged by the text checks below.
  ASSERT_EQ(std::system(sh.c_str()), 0) << sh;
  std::string text = read_file(merged);
  auto asked = text.find("› list the files"), ran = text.find("⏺ Bash");
  // Both must be found before they are compared. `npos` is the largest value, so a missing tool
  // line would otherwise make the order check pass.
  ASSERT_NE(asked, std::string::npos) << text;
  ASSERT_NE(ran, std::string::npos) << text;
  EXPECT_LT(asked, ran) << "the prompt comes before the tool it led to:\n" << text;
}

}  // namespace
