// Registry, persistence, emission and history, lookup and creation rules.
#include "runner/session/tests/fixture.h"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/json/depth.h"
#include "runner/session/history_text.h"
#include "runner/session/manager_internal.h"
#include "runner/session/tests/slow_disk.h"
#include "runner/session/saturate.h"

namespace runner::session::testing {
namespace {

TEST_F(SessionTest, LoadRestoresSuspendedSessionsEndsOpenTurnsAndContinuesNumbering) {
  // Files as a killed daemon left them: turn b never ended, a task still running.
  SessionMeta m;
  m.id = "abc123abc123";
  m.agent = "claude";
  m.cwd = home.string();
  // What only holds while an agent process lives: status, `live`, the queue and the open approvals
  // must all be reset by the load, while the turn count is kept.
  m.status = "running";
  m.live = true;
  m.queued = 2;
  m.pending_approvals = 1;
  m.turns = 3;
  // Higher than the last stored event, 37. Numbering must go on from this mark, at 41; going on
  // from the history would give out 38 to 40, which may have been used already.
  m.last_seq = 40;
  m.tasks = {protocol::BackgroundTask{"t", "shell", "d", "running", 1, std::nullopt, std::nullopt, std::nullopt}};
  ASSERT_TRUE(config::save_sessions_file(home / "sessions.json", {m}).ok());
  // Turn a has its end. The message of turn c was steered into b, so c needs no end of its own,
  // and b is the one turn left open.
  std::vector<EventEnvelope> h = {
      {m.id, 30, 1, AgentEvent::UserMessage{"a", "x"}},
      {m.id, 31, 1, AgentEvent::TurnEnded{"a", "completed", {}, {}, {}, {}}},
      {m.id, 35, 1, AgentEvent::UserMessage{"b", "y"}},
      {m.id, 36, 1, AgentEvent::UserMessage{"c", "z"}},
      {m.id, 37, 1, AgentEvent::Steered{"c", "b"}},
  };
  std::string text;
  protocol::write_history(h, text);
  std::filesystem::create_directories(home / "history");
  ASSERT_TRUE(config::write_private(home / "history" / (m.id + ".json"), text).ok());
  make();
  mgr->load();
  auto got = mgr->get(m.id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "suspended");
  EXPECT_FALSE(got->live);
  EXPECT_EQ(got->queued, 0u);
  EXPECT_EQ(got->pending_approvals, 0u);
  EXPECT_EQ(got->turns, 3u);
  EXPECT_EQ(got->tasks.at(0).status, "stopped");
  // Asks for what follows 37, which skips the five stored events and leaves what the restore
  // added: the task list at 41, because the running task was stopped, then the end of turn b at
  // 42.
  auto hist = mgr->history(m.id, 37, std::nullopt);
  ASSERT_TRUE(hist.ok());
  ASSERT_EQ(hist->size(), 2u);
  EXPECT_EQ((*hist)[0].seq, 41u);
  EXPECT_TRUE((*hist)[0].event.is<AgentEvent::Tasks>());
  EXPECT_EQ((*hist)[1].seq, 42u);
  auto te = (*hist)[1].event.get<AgentEvent::TurnEnded>();
  ASSERT_TRUE(te);
  EXPECT_EQ(te->turn_id, "b");
  EXPECT_EQ(te->error, "the Tavik daemon stopped during this turn");
  // The history file now ends with the synthetic end too.
  auto file = protocol::read_history(*config::read_text_file(home / "history" / (m.id + ".json")));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->back().seq, 42u);
  // New prompts continue the numbering.
  prompt(m.id, "echo hi");
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  // The added events went to the sinks too, so the first one collected is 41 and not one of the
  // new turn's.
  EXPECT_EQ(evs().front().seq, 41u);
  EXPECT_GT(last_event().seq, 43u);
}

TEST_F(SessionTest, LoadRejectsTheWholeFileOnOneBadRecord) {
  // Well-formed JSON, but the record has just four fields and no `cwd`. The result is an empty
  // list, not a half-filled session.
  std::string text = R"([{"id":"a","agent":"claude","created_at":1,"last_active_at":1}])";
  ASSERT_TRUE(config::write_private(home / "sessions.json", text).ok());
  make();
  mgr->load();
  EXPECT_TRUE(mgr->list().empty());
}

TEST_F(SessionTest, StateFileSetsTheClaudeLoginFlagOnlyForABoolean) {
  ASSERT_TRUE(config::write_private(home / "state.json", R"({"claude_use_login":"yes"})").ok());
  make();
  // Checked without a `load` call: the flag is read while the manager is made. The string "yes"
  // does not count as true.
  EXPECT_FALSE(mgr->claude_use_login());
  // No session was created, so there is no runner to shut down or join before the manager goes.
  mgr.reset();
  ASSERT_TRUE(config::write_private(home / "state.json", R"({"claude_use_login":true})").ok());
  make();
  EXPECT_TRUE(mgr->claude_use_login());
}

TEST_F(SessionTest, EmitMergesDeltasDropsHeartbeatsAndKeepsLimits) {
  Config c = base_cfg();
  // Small limits, so that a handful of events goes past both: three envelopes, and two events that
  // keep their image data.
  c.history_limit = 3;
  c.history_image_limit = 2;
  make(c);
  auto id = create();
  auto s = mgr->handle(id)->second.shared;
  mgr->emit(s, AgentEvent::TextDelta{"a", std::nullopt});
  mgr->emit(s, AgentEvent::TextDelta{"b", std::nullopt});
  mgr->emit(s, AgentEvent::TextDelta{"c", std::nullopt});
  auto h = *mgr->history(id, 1, std::nullopt);
  ASSERT_EQ(h.size(), 1u);
  // The three deltas are one envelope that carries the number of its last part. A client that has
  // seen event 1 and asks for the rest therefore gets the whole "abc", not just "bc".
  EXPECT_EQ(h[0].seq, 3u);
  EXPECT_EQ(h[0].event.get<AgentEvent::TextDelta>()->text, "abc");
  // The phase differs from that of the delta before, so this one starts a second envelope instead
  // of being merged.
  mgr->emit(s, AgentEvent::TextDelta{"p", "commentary"});
  mgr->emit(s, AgentEvent::Heartbeat{"t", 1, 1, false});
  EXPECT_EQ(mgr->history(id, 0, std::nullopt)->size(), 2u);
  // Three deltas, the commentary delta and the heartbeat. Merging happens only in the history; the
  // sinks get every part.
  EXPECT_EQ(evs().size(), 5u);  // heartbeats are broadcast
  // Deltas of two sessions streamed in turns: each envelope, sent and kept,
  // carries its own session's id, and each session's deltas merge only with its own.
  auto other = create();
  auto so = mgr->handle(other)->second.shared;
  for (int i = 0; i < 4; ++i) {
    mgr->emit(so, AgentEvent::TextDelta{"o", std::nullopt});
    mgr->emit(s, AgentEvent::TextDelta{"p", "commentary"});
  }
  std::size_t mine = 0, theirs = 0;
  for (const auto& e : evs()) {
    if (e.session_id == id) ++mine;
    else if (e.session_id == other) ++theirs;
    else ADD_FAILURE() << "an envelope of no session: `" << e.session_id << "`";
  }
  // Five from before the loop and four in it. The sum also shows that creating a session emits
  // nothing.
  EXPECT_EQ(mine, 9u);
  EXPECT_EQ(theirs, 4u);
  auto kept_other = *mgr->history(other, 0, std::nullopt);
  auto kept = *mgr->history(id, 0, std::nullopt);
  for (const auto& e : kept_other) EXPECT_EQ(e.session_id, other);
  for (const auto& e : kept) EXPECT_EQ(e.session_id, id);
  ASSERT_EQ(kept.size(), 2u);
  // One "p" from before the loop and four from it: the other session's deltas in between did not
  // break the merge.
  EXPECT_EQ(kept.back().event.get<AgentEvent::TextDelta>()->text, "ppppp");
  // Three more envelopes on top of two, with a limit of three, push out both text envelopes. The
  // third image is one past the cap of two, so the oldest loses its data and is marked as omitted.
  for (int i = 0; i < 3; ++i)
    mgr->emit(s, AgentEvent::ToolEnd{"c", true, "", {protocol::ToolImage{"image/png", "aGk=", false}}});
  h = *mgr->history(id, 0, std::nullopt);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_TRUE(h[0].event.get<AgentEvent::ToolEnd>()->images[0].omitted);
  EXPECT_EQ(h[0].event.get<AgentEvent::ToolEnd>()->images[0].data, "");
  EXPECT_FALSE(h[1].event.get<AgentEvent::ToolEnd>()->images[0].omitted);
  // A count of 0 means no events, not "no limit"; a count of 1 gives the newest event, not the
  // oldest.
  EXPECT_EQ(mgr->history(id, 0, 0)->size(), 0u);
  EXPECT_EQ(mgr->history(id, 0, 1)->at(0).seq, h[2].seq);
}

TEST_F(SessionTest, ConcurrentEmitsAreNumberedStoredAndBroadcastInOneOrder) {
  // Four threads with 500 events each. Were an event numbered in one step and handed to the sinks
  // in another, two threads could swap places in between and the sink would see, say, 8 before 7.
  make();
  auto id = create();
  auto s = mgr->handle(id)->second.shared;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) mgr->emit(s, AgentEvent::Error{std::to_string(t)});
    });
  for (auto& t : ts) t.join();
  auto e = evs();
  ASSERT_EQ(e.size(), 2000u);
  // Entry i must have number i + 1, so this catches a gap, a repeat and a wrong order at once.
  for (size_t i = 0; i < e.size(); ++i) ASSERT_EQ(e[i].seq, i + 1);
  auto h = *mgr->history(id, 0, std::nullopt);
  // With no more than 2000 events stored the two sizes cancel out, so entry i must again have
  // number i + 1, as in the sink.
  for (size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i].seq, h.size() - std::min<size_t>(h.size(), 2000) + i + 1);
}

TEST_F(SessionTest, ResolveByIdNameAndUniquePrefixAndHubVisibility) {
  make();
  config::CreateParams p;
  p.name = "named";
  auto a = create(p);
  auto b = create();
  EXPECT_EQ(mgr->resolve(a), a);
  EXPECT_EQ(mgr->resolve("named"), a);
  // Ids are generated, so the two may share their first five characters. The prefix is then
  // ambiguous and must resolve to nothing.
  EXPECT_EQ(mgr->resolve(b.substr(0, 5)), a.substr(0, 5) == b.substr(0, 5) ? std::nullopt : std::optional(b));
  // Three characters are too few for a prefix, even when only one session would match.
  EXPECT_FALSE(mgr->resolve(b.substr(0, 3)));
  auto hub = Origin::hub("wss://hub.example", false);
  auto r = mgr->resolve_for(a, hub);
  ASSERT_FALSE(r.ok());
  // The same words as for an id that does not exist, so the answer does not tell the hub that
  // there is such a session.
  EXPECT_EQ(r.error().message(), "no session `" + a + "`");
  EXPECT_TRUE(mgr->resolve_for(a, Origin::hub("wss://hub.example", true)).ok());
}

TEST_F(SessionTest, CreateChecksInOrder) {
  make();
  // Fills in a directory that exists where the case gives none, so a refusal comes from the field
  // under test and not from `cwd`.
  auto err = [&](config::CreateParams p) {
    if (!p.cwd) p.cwd = home.string();
    auto r = mgr->create(std::move(p));
    return r.ok() ? std::string("ok") : r.error().message();
  };
  config::CreateParams p;
  p.agent = "nope";
  // A search fixed to position 0 is a test for a prefix; the agents listed after these three are
  // left open.
  EXPECT_EQ(err(p).rfind("unknown agent `nope` (available: claude, codex, gemini,", 0), 0u);
  p.agent = "claude";
  // The access words are matched with their case: "Full" is not "full".
  p.access = "Full";
  EXPECT_EQ(err(p), "access must be one of full, edit, ask, read_only");
  // Each mistake is taken out before the next goes in, so that one message at a time can come up.
  p.access.reset();
  // One past the limit of 64 arguments; the next case is one byte past the limit for a single
  // argument.
  p.extra_args.assign(65, "x");
  EXPECT_EQ(err(p), "`extra_args` takes at most 64 arguments");
  p.extra_args = {std::string(4097, 'x')};
  EXPECT_EQ(err(p), "an `extra_args` entry is 4097 bytes; the limit is 4096");
  p.extra_args.clear();
  p.ephemeral = true;
  p.resume = "r";
  EXPECT_EQ(err(p), "an `ephemeral` session cannot `resume` a native conversation");
  p = {};
  p.agent = "gemini";
  p.instructions = "be brief";
  EXPECT_EQ(err(p), "agent `gemini` does not support `instructions` (no `instructions` in its features)");
  // Instructions of nothing but white space count as none, so an agent without that feature still
  // gets its session.
  p.instructions = "  \n ";
  EXPECT_EQ(err(p), "ok");
  p = {};
  p.agent = "claude";
  p.cwd = (home / "missing").string();
  EXPECT_EQ(err(p), "cwd `" + (home / "missing").string() + "` is not a directory");
}

// The link's level by the one ladder: "ask" without a link, and a word outside
// the four grants what "read_only" grants.
TEST_F(SessionTest, HubSessionAccessByTheLinkLadder) {
  Config c = base_cfg();
  config::HubLink link;
  link.url = "wss://odd.example";
  link.access = "weird";
  c.hubs.push_back(link);
  make(c);
  // The refusal quotes the link's own word, `weird`, not the level it was taken for. For a hub
  // with no link it names `ask`, the level that then applies.
  struct Case {
    const char* url;
    const char* access;
    const char* refusal;  // nullptr: created
  } cases[] = {
      {"wss://odd.example", "ask", "access `ask` is more than this hub's link allows (`weird`)"},
      {"wss://odd.example", "read_only", nullptr},
      {"wss://unlinked.example", "edit", "access `edit` is more than this hub's link allows (`ask`)"},
      {"wss://unlinked.example", "ask", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.url) + " " + k.access);
    config::CreateParams p;
    p.agent = "claude";
    p.cwd = home.string();
    p.origin = Origin::hub(k.url, false);
    p.access = k.access;
    auto r = mgr->create(p);
    if (k.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), k.refusal);
    } else {
      // The streamed text is evaluated only when the check fails, so `error()` is not called on a
      // good result.
      EXPECT_TRUE(r.ok()) << r.error().chain();
    }
  }
}

// A hub's turn on a session it did not start is refused where the agent could
// not be kept to the link's access; its own sessions only where the link now
// grants less than the session has.
TEST_F(SessionTest, AHubsPromptNeedsAnAgentThatCanBeKeptToTheLink) {
  Config c = base_cfg();
  for (auto [url, access] : {std::pair{"wss://ro.example", "read_only"}, {"wss://ask.example", "ask"},
                             {"wss://full.example", "full"}}) {
    c.hubs.push_back(config::HubLink::make(url));
    c.hubs.back().access = access;
  }
  make(c);
  // What counts is the prompting hub's link, not only the session's own access: a `pi` session at
  // "ask" is refused for a hub linked at "ask", yet taken for one linked at "full", where there is
  // nothing to hold the agent to.
  struct Case {
    const char* agent;
    const char* session_access;
    const char* creator;  // nullptr: started on this computer
    const char* hub;
    // The level named in the message is the link's: `gemini` in an "ask" session is refused at
    // "read_only" when the hub's link says so.
    const char* refused_at;  // nullptr: the prompt is taken
  } cases[] = {
      {"claude", "full", nullptr, "wss://ask.example", nullptr},
      {"codex", "full", nullptr, "wss://ro.example", nullptr},
      {"cursor", "full", nullptr, "wss://ro.example", "read_only"},
      {"cursor", "full", nullptr, "wss://ask.example", "ask"},
      {"pi", "full", nullptr, "wss://ask.example", "ask"},
      {"pi", "ask", nullptr, "wss://ask.example", "ask"},
      {"pi", "ask", nullptr, "wss://full.example", nullptr},
      {"gemini", "edit", nullptr, "wss://ask.example", "ask"},
      {"gemini", "ask", nullptr, "wss://ro.example", "read_only"},
      {"claude", "ask", "wss://ask.example", "wss://ask.example", nullptr},
      // The hub's own session, made while its link was at "full".
      {"gemini", "ask", "wss://full.example", "wss://full.example", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.agent) + " " + k.session_access + " " + k.hub);
    config::CreateParams p;
    p.agent = k.agent;
    p.cwd = home.string();
    p.access = k.session_access;
    // Without a creator the session counts as started on this computer, whichever hub prompts it
    // later.
    if (k.creator) p.origin = Origin::hub(k.creator, true);
    auto made = mgr->create(p);
    ASSERT_TRUE(made.ok()) << made.error().chain();
    auto r = mgr->prepare_prompt(made->id, "hi", std::nullopt, std::nullopt, Origin::hub(k.hub, true));
    if (!k.refused_at) {
      EXPECT_TRUE(r.ok()) << r.error().chain();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("agent `{}` of session `{}` cannot be kept to this hub's `{}` access; "
                                               "prompt it on this computer",
                                               k.agent, made->id, k.refused_at));
  }
}

// Below "full" a hub starts its own sessions only on agents that can be kept
// to their access, and prompts them only while they can: a session it made at
// "full" is refused once the link is lowered.
TEST_F(SessionTest, AHubsOwnSessionNeedsAnAgentThatCanBeKeptToItsAccess) {
  Config c = base_cfg();
  for (auto [url, access] : {std::pair{"wss://ro.example", "read_only"}, {"wss://ask.example", "ask"},
                             {"wss://edit.example", "edit"}, {"wss://full.example", "full"}}) {
    c.hubs.push_back(config::HubLink::make(url));
    c.hubs.back().access = access;
  }
  make(c);
  // In these cases the access asked for does not go past the link, so a refusal can only come from
  // the agent. The last one has the same kind of agent under a "full" link and is created.
  struct Case {
    const char* agent;
    const char* access;
    const char* hub;
    bool made;
  } cases[] = {
      {"gemini", "read_only", "wss://ro.example", false}, {"gemini", "ask", "wss://ask.example", false},
      {"opencode", "edit", "wss://edit.example", false},  {"pi", "read_only", "wss://ro.example", false},
      {"pi", "edit", "wss://edit.example", false},        {"cursor", "read_only", "wss://ro.example", false},
      {"claude", "read_only", "wss://ro.example", true},  {"codex", "edit", "wss://edit.example", true},
      {"pi", "ask", "wss://full.example", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.agent) + " " + k.access + " " + k.hub);
    config::CreateParams p;
    p.agent = k.agent;
    p.cwd = home.string();
    p.access = k.access;
    p.origin = Origin::hub(k.hub, true);
    auto made = mgr->create(p);
    if (k.made) {
      EXPECT_TRUE(made.ok()) << made.error().chain();
      continue;
    }
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), fmt::format("agent `{}` cannot be kept to `{}` access: a hub below `full` starts "
                                                  "sessions only on agents that can",
                                                  k.agent, k.access));
  }
  // The turn of a session a session.turn makes is refused the same way.
  config::TurnParams t;
  t.create.agent = "gemini";
  t.create.cwd = home.string();
  t.create.access = "ask";
  t.create.origin = Origin::hub("wss://ask.example", true);
  t.text = "run it";
  EXPECT_FALSE(mgr->prepare_turn(t).ok());

  // Made while the link is at "full", which lets `pi` through, so that lowering the link
  // afterwards is the only thing that changes.
  config::CreateParams p;
  p.agent = "pi";
  p.cwd = home.string();
  p.access = "ask";
  p.origin = Origin::hub("wss://full.example", true);
  auto made = mgr->create(p);
  ASSERT_TRUE(made.ok()) << made.error().chain();
  EXPECT_TRUE(mgr->prepare_prompt(made->id, "hi", std::nullopt, std::nullopt, Origin::hub("wss://full.example", true)).ok());
  // Works on a copy and hands it over whole; the session itself is not touched, so the refusal
  // below shows that the link is looked up at each prompt.
  Config lowered = mgr->cfg();
  for (auto& l : lowered.hubs)
    if (l.url == "wss://full.example") l.access = "ask";
  mgr->set_cfg(lowered);
  auto r = mgr->prepare_prompt(made->id, "hi", std::nullopt, std::nullopt, Origin::hub("wss://full.example", true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("agent `pi` of session `{}` cannot be kept to this hub's `ask` access; "
                                             "prompt it on this computer",
                                             made->id));
  // "read_only" is less than the lowered link's "ask", so this is not refused for asking too much:
  // the agent cannot be kept to that level either.
  config::ConfigureParams cp;
  cp.access = "read_only";
  auto conf = mgr->configure_as(made->id, cp, Origin::hub("wss://full.example", true));
  ASSERT_FALSE(conf.ok());
}

TEST_F(SessionTest, HubCreationNeverExceedsTheLinkAndChecksResumeIds) {
  Config c = base_cfg();
  config::HubLink link;
  link.url = "wss://hub.example";
  link.access = "edit";
  c.hubs.push_back(link);
  make(c);
  config::CreateParams p;
  p.agent = "claude";
  p.cwd = home.string();
  p.origin = Origin::hub("wss://hub.example", false);
  p.access = "full";
  auto r = mgr->create(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "access `full` is more than this hub's link allows (`edit`)");
  // Now within the link, so the next refusal can only be about the resume id.
  p.access = "edit";
  // A hub's resume id with dots and slashes, shaped like a path, is refused; letters, digits, `-`
  // and `_` pass below.
  p.resume = "../../etc/passwd";
  r = mgr->create(p);
  ASSERT_FALSE(r.ok());
  p.resume = "0b6f-conv_1";
  r = mgr->create(p);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->origin, "wss://hub.example");
  // The same change twice: refused when it comes from the hub, because "full" is above its link's
  // "edit", and taken when made without an origin.
  config::ConfigureParams cp;
  cp.access = "full";
  EXPECT_FALSE(mgr->configure_as(r->id, cp, *p.origin).ok());
  EXPECT_TRUE(mgr->configure(r->id, cp).ok());
}

// Creating with a name already in use gives back the existing session instead of an error. Looking
// for the name and adding the session must be one step, or two of the eight threads could both
// find it free.
TEST_F(SessionTest, ConcurrentCreatesWithOneNameMakeOneSession) {
  make();
  std::vector<std::thread> ts;
  std::mutex m;
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      config::CreateParams p;
      p.agent = "claude";
      p.cwd = home.string();
      p.name = "same";
      auto r = mgr->create(p);
      // In a thread this leaves only the thread's own function; the counts after the join are
      // checked regardless.
      ASSERT_TRUE(r.ok());
      std::lock_guard lk(m);
      ids.insert(r->id);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(mgr->list().size(), 1u);
}

TEST_F(SessionTest, PromptRulesAndTurnIds) {
  make();
  auto id = create();
  // White space alone counts as empty. The mode below is matched with its case, so "Queue" is
  // refused.
  EXPECT_EQ(mgr->prompt(id, " \n", std::nullopt, std::nullopt).error().message(), "empty prompt");
  EXPECT_EQ(mgr->prompt(id, "x", "Queue", std::nullopt).error().message(), "mode must be queue, steer or interrupt");
  EXPECT_EQ(mgr->prompt("zzzzzz", "x", std::nullopt, std::nullopt).error().message(), "no session `zzzzzz`");
  auto r = mgr->prompt(id, "x", std::nullopt, std::string(65, 'a'));
  // An id of 65 characters is one too long. The prompt is not refused for it; the turn gets a
  // generated id of 12 characters instead. With 64 characters the caller's id is used as it is.
  EXPECT_EQ((*r)["turn_id"].get<std::string>().size(), 12u);
  r = mgr->prompt(id, "x", std::nullopt, std::string(64, 'a'));
  EXPECT_EQ((*r)["turn_id"], std::string(64, 'a'));
}

TEST_F(SessionTest, GcSuspendsIdleLiveSessionsAndClosesExpiredOnes) {
  Config c = base_cfg();
  c.session_ttl_secs = 100;
  c.idle_timeout_secs = 10;
  make(c);
  // Session a ran a turn, so it has a live agent. Session b never got a prompt and has nothing to
  // suspend, which is why only a is listed below.
  auto a = create();
  prompt(a, "echo a");
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  auto b = create();
  // 20 s is past the idle time of 10 s but well short of the 100 s lifetime: suspend, and remove
  // nothing.
  clock->set_wall_ms(clock->wall_ms() + 20'000);
  auto res = run([&]() -> boost::asio::awaitable<nlohmann::json> { co_return co_await mgr->gc(false); });
  EXPECT_EQ(res["suspended"], nlohmann::json::array({a}));
  EXPECT_EQ(res["removed"], nlohmann::json::array());
  ASSERT_TRUE(wait_kind("status:suspended"));
  // Another 200 s puts both sessions past their lifetime, the suspended one and the one never
  // used.
  clock->set_wall_ms(clock->wall_ms() + 200'000);
  res = run([&]() -> boost::asio::awaitable<nlohmann::json> { co_return co_await mgr->gc(false); });
  EXPECT_EQ(res["removed"].size(), 2u);
  EXPECT_TRUE(mgr->list().empty());
  (void)b;
}

TEST_F(SessionTest, CollectorKeepsASessionThatJustGotAPrompt) {
  make();
  auto id = create();
  auto before = mgr->get(id)->last_active_at;
  // Moves the clock so that the prompt gives a later activity time than `before`; in the same
  // millisecond the two could not be told apart.
  clock->set_wall_ms(clock->wall_ms() + 5);
  // The collector decided from an older snapshot; the prompt came in between.
  prompt(id, "hang");
  ASSERT_TRUE(wait_kind("status:running"));
  auto h = mgr->handle(id);
  auto [tx, rx] = base::async::oneshot<base::Result<void>>();
  // Sent straight to the runner, as a collector would, with the activity time its decision rested
  // on. That time is out of date by now and a turn is running, so the runner must refuse and keep
  // the session.
  h->second.tx.send(Cmd::Close{std::make_shared<Reply>(std::move(tx)), false, before});
  auto r = run([&rx]() -> boost::asio::awaitable<std::optional<base::Result<void>>> { co_return co_await rx.wait(); });
  // An empty `r` would mean that the reply was dropped without an answer; an answer with an error
  // is wanted here.
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().message(), "session is busy");
  EXPECT_TRUE(mgr->get(id).ok());
}

TEST_F(SessionTest, ShutdownKeepsSessionsAndHistoryForTheNextRun) {
  make();
  auto id = create();
  // This turn never ends by itself, so the end found below can only come from the shutdown.
  prompt(id, "hang", nullptr, "t1");
  ASSERT_TRUE(wait_kind("status:running"));
  run([&]() -> boost::asio::awaitable<void> { co_await mgr->shutdown_all(); });
  mgr->persist();
  auto e = all_of<AgentEvent::TurnEnded>().at(0);
  EXPECT_EQ(e.error, "the Tavik daemon stopped");
  run([&]() -> boost::asio::awaitable<void> { co_await mgr->join_runners(); });
  mgr.reset();
  // Cleared once the runners are joined and the manager is gone, so nothing can add to it; what is
  // in it at the end comes from the second manager.
  events.clear();
  make();
  mgr->load();
  auto got = mgr->get(id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "suspended");
  // The turn already ended before the stop: nothing synthetic is added.
  EXPECT_TRUE(evs().empty());
}

// Files kept aside beside `file` ("<name>.bad-<ms>").
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& file) {
  // The directory must exist, or the iterator throws. The files come in no particular order.
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".bad-")) out.push_back(e.path());
  return out;
}

// A file that is missing or cannot be read gives an empty string, so callers can compare the
// contents without checking first.
std::string file_text(const std::filesystem::path& p) {
  auto t = config::read_text_file(p);
  return t.ok() ? *t : std::string();
}

TEST_F(SessionTest, AHistoryFileThatDoesNotReadIsKeptAsideNeverOverwritten) {
  SessionMeta m;
  m.id = "hist00000001";
  m.agent = "claude";
  m.cwd = home.string();
  m.last_seq = 5;
  ASSERT_TRUE(config::save_sessions_file(home / "sessions.json", {m}).ok());
  auto file = home / "history" / (m.id + ".json");
  std::filesystem::create_directories(file.parent_path());
  // Three ways to fail: a list whose closing bracket is missing, complete JSON nested too deep,
  // and complete JSON of the wrong shape.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut short", R"([{"session_id":"hist00000001","seq":1,"ts":1,"event":{"kind":"status","status":"idle"}})"},
      {"nested past the reader's bound",
       R"([{"session_id":"hist00000001","seq":1,"ts":1,"event":{"kind":"tool_start","call_id":"c","name":"n","input":)" +
           std::string(300, '[') + std::string(300, ']') + "}}]"},
      {"not an envelope list", R"({"seq":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the case before left, so the count of one below is about this case alone.
    for (const auto& old : kept_aside(file)) std::filesystem::remove(old);
    ASSERT_TRUE(config::write_private(file, c.text).ok());
    make();
    mgr->load();
    // A bad history costs only the history; the session itself is still there.
    ASSERT_TRUE(mgr->get(m.id).ok());
    // Read at its first use.
    ASSERT_TRUE(mgr->history(m.id, 0, std::nullopt).ok());
    auto aside = kept_aside(file);
    ASSERT_EQ(aside.size(), 1u);
    // Byte for byte the same, so nothing of the bad file is lost to whoever wants to repair it by
    // hand.
    EXPECT_EQ(file_text(aside[0]), c.text);
    // The next save writes a new file; the kept one stays as it was.
    mgr->save_history(mgr->handle(m.id)->second.shared);
    EXPECT_TRUE(protocol::read_history(file_text(file)).ok());
    EXPECT_EQ(file_text(aside[0]), c.text);
    run([&]() -> boost::asio::awaitable<void> { co_await mgr->shutdown_all(); });
    run([&]() -> boost::asio::awaitable<void> { co_await mgr->join_runners(); });
    mgr.reset();
    // Stopping the manager may have stored a changed record, so the next case is given the same
    // starting record again.
    ASSERT_TRUE(config::save_sessions_file(home / "sessions.json", {m}).ok());
  }
}

TEST_F(SessionTest, WhatTheHistoryStoresReadsBackAtTheNextStart) {
  make();
  auto id = create();
  auto s = mgr->handle(id)->second.shared;
  // Wraps the number 1 in `levels` arrays, so the depth of the value is exactly the argument.
  auto nested = [](size_t levels) {
    nlohmann::json v = 1;
    for (size_t i = 0; i < levels; ++i) v = nlohmann::json::array({std::move(v)});
    return v;
  };
  // Deepest kept: the file's array, the envelope and the event are three more levels.
  const size_t deepest = base::json::max_nesting - 3;
  // With a bound of N this value has N - 3 levels and reaches N in the file, which is just
  // allowed. The next event goes one level past it and must be left out, or the whole file would
  // not read back.
  mgr->emit(s, AgentEvent::ToolStart{"c1", "Bash", nested(deepest)});
  mgr->emit(s, AgentEvent::ToolStart{"c2", "Bash", nested(deepest + 1)});
  mgr->emit(s, AgentEvent::Plan{nested(5000)});
  mgr->emit(s, AgentEvent::Error{"after"});
  mgr->save_history(s);
  // Every event went out live, the ones too deep to keep included.
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"tool_start", "tool_start", "plan", "error"}));
  auto file = home / "history" / (id + ".json");
  auto stored = protocol::read_history(file_text(file));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  std::vector<std::string> got;
  for (const auto& e : *stored) got.emplace_back(e.event.kind_name());
  // The deeper tool call and the plan are gone, while the event emitted after them is kept:
  // leaving one out does not stop the storing.
  EXPECT_EQ(got, (std::vector<std::string>{"tool_start", "error"}));
  EXPECT_EQ(stored->front().event.get<AgentEvent::ToolStart>()->call_id, "c1");

  run([&]() -> boost::asio::awaitable<void> { co_await mgr->shutdown_all(); });
  run([&]() -> boost::asio::awaitable<void> { co_await mgr->join_runners(); });
  mgr.reset();
  make();
  mgr->load();
  auto hist = mgr->history(id, 0, std::nullopt);
  ASSERT_TRUE(hist.ok());
  EXPECT_FALSE(hist->empty());
  // Nothing was set aside, so the second manager read the file as it stood.
  EXPECT_TRUE(kept_aside(file).empty());
}

// Each save writes the history as it is now, whatever changed since the last:
// envelopes appended, merged into, changed in place (an image dropped past the
// cap, deep in the saved text), dropped from the front by the limit, a history
// grown far past the last save's size or shrunk to a few envelopes, read back
// from its file after a restart, and read from a file edited to repeat numbers.
TEST_F(SessionTest, EverySaveWritesTheHistoryAsItIsNow) {
  Config c = base_cfg();
  c.history_limit = 12;
  c.history_image_limit = 3;
  make(c);
  auto id = create();
  auto s = mgr->handle(id)->second.shared;
  auto file = home / "history" / (id + ".json");
  // Compares the saved file with one written from scratch out of the history in memory. Any text a
  // save carries over from an earlier one must give the same bytes. Reading it back then shows
  // that the text also means the same events.
  auto saved_is_current = [&](const std::string& what) {
    SCOPED_TRACE(what);
    mgr->save_history(s);
    std::string want;
    {
      std::lock_guard lk(s->history_m);
      protocol::write_history(*s->history, want);
    }
    EXPECT_EQ(file_text(file), want);
    auto back = protocol::read_history(file_text(file));
    ASSERT_TRUE(back.ok()) << back.error().message();
    std::lock_guard lk(s->history_m);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), s->history->begin(), s->history->end()));
  };
  auto restart = [&] {
    run([&]() -> boost::asio::awaitable<void> { co_await mgr->shutdown_all(); });
    run([&]() -> boost::asio::awaitable<void> { co_await mgr->join_runners(); });
    mgr.reset();
    make(c);
    mgr->load();
    // The old shared state belonged to the manager that is gone. The steps capture `s` by
    // reference, so from here on they emit into the new one.
    s = mgr->handle(id)->second.shared;
    (void)mgr->history(id, 0, std::nullopt);  // the file is read at its first use
  };
  // An empty `image` gives an event without images; `output` is a size in bytes, to make an
  // envelope large.
  auto tool_end = [](const std::string& call, std::string image, size_t output = 0) {
    AgentEvent::ToolEnd te;
    te.call_id = call;
    te.ok = true;
    te.output = std::string(output, 'o');
    if (!image.empty()) te.images.push_back(protocol::ToolImage{"image/png", std::move(image), false});
    return te;
  };
  auto emit = [&](AgentEvent ev) { mgr->emit(s, std::move(ev)); };
  auto delta = [](const char* text) { return AgentEvent::TextDelta{text, std::nullopt}; };
  // As many levels as the bound allows, before the event and the file add theirs, so this cannot
  // be stored.
  auto deep = [] {
    nlohmann::json v = 1;
    for (size_t i = 0; i < base::json::max_nesting; ++i) v = nlohmann::json::array({std::move(v)});
    return v;
  };
  const std::string image(4096, 'I');
  struct Step {
    std::string what;
    std::function<void()> change;
  };
  // The order matters: each step starts from the history the one before left, and a save is
  // checked after each.
  std::vector<Step> steps = {
      {"one delta", [&] { emit(delta("first ")); }},
      {"the saved envelope grew in place", [&] { emit(delta("merged into the saved one")); }},
      {"nothing changed", [] {}},
      {"appended after a merge", [&] {
         // Merges into the envelope already saved, then two more are added behind it, so one save
         // has to cover both a change in place and an append.
         emit(delta("more "));
         emit(AgentEvent::UserMessage{"t1", "next"});
         emit(AgentEvent::TurnStarted{"t1"});
       }},
      {"images, none past the cap", [&] {
         for (int i = 0; i < 3; ++i) emit(tool_end("i" + std::to_string(i), image));
       }},
      {"one image past the cap: the oldest, saved, dropped in place",
       [&] { emit(tool_end("i3", image)); }},
      {"a heartbeat and an event too deep to keep", [&] {
         emit(AgentEvent::Heartbeat{"t1", 1, 1, false});
         emit(AgentEvent::Plan{deep()});
       }},
      {"the limit drops the front while more come", [&] {
         // The errors keep the deltas apart, so none merge. Ten new envelopes on the seven held
         // make 17, and the limit of 12 drops five from the front.
         for (int i = 0; i < 5; ++i) {
           emit(AgentEvent::Error{"e" + std::to_string(i)});
           emit(delta("after an error "));
         }
       }},
      {"many times the last size", [&] {
         // Twelve envelopes with 64 KiB of output each fill the limit exactly, so everything from
         // before is gone and the text is about 768 KiB long.
         for (int i = 0; i < 12; ++i) emit(tool_end("big" + std::to_string(i), "", 64 * 1024));
       }},
      {"the last merged, the front dropped, an image dropped further back", [&] {
         // "x" and "y" merge, so five envelopes are added and five drop off the front. The fourth
         // image is one past the cap of three, which empties `j0`, by then the fifth from the end
         // and not the last.
         emit(tool_end("j0", image));
         emit(delta("x"));
         emit(delta("y"));
         for (int i = 1; i < 4; ++i) emit(tool_end("j" + std::to_string(i), image));
       }},
      {"shrunk to two envelopes", [&] {
         // Changes the history directly and not through an emit, so the save must find out by
         // itself that the front is gone.
         std::lock_guard lk(s->history_m);
         while (s->history->size() > 2) s->history->pop_front();
       }},
      {"emptied", [&] {
         std::lock_guard lk(s->history_m);
         s->history->clear();
       }},
      {"after an empty one", [&] { emit(delta("again")); }},
      {"read back after a restart, a turn left open", [&] {
         emit(AgentEvent::UserMessage{"t2", "left open"});
         emit(delta("half an answer"));
         // Stored with turn t2 still open, so that the restart has something to end.
         mgr->save_history(s);
         restart();  // the first read ends turn t2 and saves
       }},
      {"merged into what was read back", [&] { emit(delta(" and the rest")); }},
      {"appended to what was read back", [&] { emit(AgentEvent::Error{"after the restart"}); }},
      {"a file edited to repeat a number", [&] {
         // Two different envelopes share number 5, so a number alone does not say which envelope a
         // piece of saved text belongs to.
         std::vector<EventEnvelope> edited = {
             {id, 5, 1, AgentEvent::Error{"first five"}},
             {id, 5, 1, AgentEvent::Error{"second five"}},
             {id, 7, 1, AgentEvent::Error{"seven"}},
         };
         std::string text;
         protocol::write_history(edited, text);
         // The running manager is stopped before the file is replaced, so that none of its saves
         // can overwrite the edited text.
         run([&]() -> boost::asio::awaitable<void> { co_await mgr->shutdown_all(); });
         run([&]() -> boost::asio::awaitable<void> { co_await mgr->join_runners(); });
         mgr.reset();
         ASSERT_TRUE(config::write_private(file, text).ok());
         make(c);
         mgr->load();
         s = mgr->handle(id)->second.shared;
         (void)mgr->history(id, 0, std::nullopt);  // the file is read at its first use
       }},
      {"the first of the repeated number dropped", [&] {
         // The front still has number 5 after this. A save that looked only at the front's number
         // would think nothing was dropped and write "first five" again.
         std::lock_guard lk(s->history_m);
         s->history->pop_front();
       }},
      {"appended after it", [&] { emit(AgentEvent::Error{"eight"}); }},
      {"the second of the repeated number dropped", [&] {
         std::lock_guard lk(s->history_m);
         s->history->pop_front();
       }},
  };
  for (auto& step : steps) {
    step.change();
    saved_is_current(step.what);
  }
  std::lock_guard lk(s->history_m);
  // Both envelopes numbered 5 are gone, so the oldest left is the one numbered 7.
  EXPECT_EQ(s->history->front().event.get<AgentEvent::Error>()->message, "seven");
}

// Past half a block of event numbers the next block is stored in the
// background while events go on. That store waits on the disk off the runtime:
// both of the runtime's threads stay free for the sessions' events meanwhile,
// and the store still lands once the disk answers.
TEST_F(SessionTest, NumbersStoredAheadWaitOnTheDiskOffTheRuntime) {
  make();
  auto id = create();
  auto s = mgr->handle(id)->second.shared;
  SlowFsync disk("/sessions.");
  disk.arm();
  // The mark as it stands before any event; a higher `seq_reserve` than this means that the next
  // block was asked for.
  uint64_t mark = s->seq_mark.load();
  // Stops as soon as a higher mark is asked for. The bound of two blocks ends the loop if that
  // never happens, and the next check then reports it.
  for (uint64_t i = 0; i < 2 * kSeqBlock && s->seq_reserve.load() <= mark; ++i) mgr->emit(s, AgentEvent::Error{"e"});
  ASSERT_GT(s->seq_reserve.load(), mark) << "no store ahead was asked for";
  ASSERT_TRUE(corvane_testing::eventually([&] { return disk.waiting(); }, 20s)) << "the store never reached the disk";
  EXPECT_TRUE(both_threads_free(io)) << "a runtime thread waited on the disk";
  // Checked again after the probe: the disk was still held up, so the threads were free during the
  // wait and not after it.
  EXPECT_TRUE(disk.waiting());
  disk.release();
  // The mark moves only when the store is done, so this waits for the write itself.
  ASSERT_TRUE(corvane_testing::eventually([&] { return s->seq_mark.load() > mark; }, 20s));
  auto saved = config::load_sessions_file(home / "sessions.json");
  ASSERT_EQ(saved.sessions.size(), 1u);
  // The file must never be behind the mark in memory, or a crash would let numbers already given
  // out be used again.
  EXPECT_GE(saved.sessions[0].last_seq, s->seq_mark.load());
}

// Saves of one session from two threads while one of them emits, and a reader
// of the file meanwhile: every file read is whole, and the last one written is
// the history as it ended, whoever saved last.
TEST_F(SessionTest, SavesFromTwoThreadsLeaveWholeFilesAndTheLatestHistory) {
  Config c = base_cfg();
  c.history_limit = 300;
  make(c);
  auto id = create();
  auto s = mgr->handle(id)->second.shared;
  auto file = home / "history" / (id + ".json");
  // Fills the history to its limit with 200-byte messages, over 60 KB in all, so a save is long
  // enough for the reader to fall into.
  for (int i = 0; i < 300; ++i) mgr->emit(s, AgentEvent::Error{std::string(200, 'e')});
  // The first file must exist before the reader starts, because a missing file would count as
  // torn.
  mgr->save_history(s);
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done) mgr->save_history(s);
  });
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done)
      if (!protocol::read_history(file_text(file)).ok()) ++torn;
  });
  for (int i = 0; i < 120; ++i) {
    // Each round of three adds an error, a new delta and a delta merged into that one, so the
    // saves meet both appended and changed envelopes.
    mgr->emit(s, i % 3 ? AgentEvent(AgentEvent::TextDelta{"d", std::nullopt}) : AgentEvent(AgentEvent::Error{"e"}));
    mgr->save_history(s);
  }
  done = true;
  // Both threads are joined first, so no save is under way when the file is compared.
  saver.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  std::string want;
  {
    std::lock_guard lk(s->history_m);
    protocol::write_history(*s->history, want);
  }
  EXPECT_EQ(file_text(file), want);
}

TEST_F(SessionTest, NumbersGivenOutBeforeACrashAreNotGivenAgain) {
  make();
  // A few events, and more than one block of reserved numbers (stored ahead, in the background).
  std::map<std::string, uint64_t> highest;
  // 30 events stay near the start of the numbering; 40000 need more numbers than the first
  // reservation holds.
  for (int count : {30, 40000}) {
    auto id = create();
    auto s = mgr->handle(id)->second.shared;
    for (int i = 0; i < count; ++i) mgr->emit(s, AgentEvent::Retrying{"again"});
    highest[id] = s->seq.load();
    // Each emit takes one number and creating the session takes none, so the counter is the count
    // of events.
    ASSERT_EQ(highest[id], static_cast<uint64_t>(count));
  }
  // A crash: nothing saved after the events; a second manager starts from the files as they are.
  auto crashed = std::move(mgr);
  events.clear();
  make();
  mgr->load();
  for (const auto& [id, seen] : highest) {
    auto again = mgr->handle(id);
    ASSERT_TRUE(again.ok());
    mgr->emit(again->second.shared, AgentEvent::Error{"after the crash"});
    ASSERT_FALSE(evs().empty());
    // Greater, not one more: after a crash the numbering resumes past the stored mark, and a gap
    // is accepted to avoid a repeat.
    EXPECT_GT(evs().back().seq, seen);
  }
  // Stopped only after the checks, so it cannot write to the files under test. The fixture's
  // teardown stops only the current manager.
  run([&]() -> boost::asio::awaitable<void> { co_await crashed->shutdown_all(); });
  run([&]() -> boost::asio::awaitable<void> { co_await crashed->join_runners(); });
}

// A clean stop is no crash: the next start numbers on from the last event
// given out, with no gap a client would take for missed events.
TEST_F(SessionTest, NumberingGoesOnFromTheLastEventAfterACleanStop) {
  make();
  auto id = create();
  auto s = mgr->handle(id)->second.shared;
  for (int i = 0; i < 32; ++i) mgr->emit(s, AgentEvent::Retrying{"again"});
  // The file now holds a number above the last one given out. Starting from it would leave a gap,
  // so the stop has to store the true number.
  ASSERT_GT(s->seq_mark.load(), s->seq.load()) << "no block was reserved ahead";
  run([&]() -> boost::asio::awaitable<void> { co_await mgr->shutdown_all(); });
  run([&]() -> boost::asio::awaitable<void> { co_await mgr->join_runners(); });
  // Read after the stop, so it includes any number the stop itself used.
  uint64_t last = s->seq.load();
  auto saved = config::load_sessions_file(home / "sessions.json");
  ASSERT_EQ(saved.sessions.size(), 1u);
  EXPECT_EQ(saved.sessions[0].last_seq, last);

  auto stopped = std::move(mgr);
  events.clear();
  make();
  mgr->load();
  auto again = mgr->handle(id);
  ASSERT_TRUE(again.ok());
  mgr->emit(again->second.shared, AgentEvent::Error{"after the restart"});
  ASSERT_FALSE(evs().empty());
  // Exactly one more; in the crash test above a higher number is enough.
  EXPECT_EQ(evs().back().seq, last + 1);
  // The next block is stored before that number went out: a crash now still resumes past it.
  EXPECT_GT(config::load_sessions_file(home / "sessions.json").sessions[0].last_seq, last + 1);
}

// Persist writes an unchanged record from the text it wrote before: a record
// that changed, or whose numbering mark moved, must still come out as it is now.
TEST_F(SessionTest, PersistWritesEveryRecordAsItIsNow) {
  make();
  auto a = create(), b = create();
  auto sa = mgr->handle(a)->second.shared, sb = mgr->handle(b)->second.shared;
  // Reads the file afresh at each call and sorts the records by id, so the checks do not depend on
  // their order in the file.
  auto stored = [&] {
    std::map<std::string, config::SessionMeta> by_id;
    for (auto& m : config::load_sessions_file(home / "sessions.json").sessions) by_id[m.id] = m;
    return by_id;
  };
  mgr->persist();
  auto before = stored();
  ASSERT_EQ(before.size(), 2u);
  sa->with_meta([](config::SessionMeta& m) { m.turns = 41; });
  // Moves only the mark and leaves the record as it is. The stored `last_seq` must still follow,
  // by 7, so a changed record is not the only reason to write one anew.
  sb->seq_reserve = before[b].last_seq + 7;
  mgr->persist();
  auto after = stored();
  EXPECT_EQ(after[a].turns, 41u);
  // Each record shows its own change and nothing of the other's.
  EXPECT_EQ(after[a].last_seq, before[a].last_seq);
  EXPECT_EQ(after[b].last_seq, before[b].last_seq + 7);
  EXPECT_EQ(after[b].turns, before[b].turns);
  // Back to what it was once: written as it is, not as it was last time.
  sa->with_meta([&](config::SessionMeta& m) { m.turns = before[a].turns; });
  mgr->persist();
  EXPECT_EQ(stored()[a].turns, before[a].turns);
  // A record not touched since the last persist is not compared again; one
  // changed right after such a persist must still be seen.
  mgr->persist();
  EXPECT_EQ(stored()[b].turns, before[b].turns);
  sb->with_meta([](config::SessionMeta& m) { m.turns = 99; });
  mgr->persist();
  EXPECT_EQ(stored()[b].turns, 99u);
  // A changed record is put in place in the last text: one that grows or
  // shrinks moves the ones after it, and every record must still read back.
  sa->with_meta([](config::SessionMeta& m) { m.name = std::string(300, 'n'); });
  mgr->persist();
  // Changed after the other record grew by about 300 bytes, so a position remembered from before
  // that would put this text in the wrong place.
  sb->with_meta([](config::SessionMeta& m) { m.turns = 1234567; });
  mgr->persist();
  // The opposite move: a name of 300 characters shrinks to one, and nothing of the longer text may
  // be left behind.
  sa->with_meta([](config::SessionMeta& m) { m.name = "a"; });
  mgr->persist();
  auto moved = stored();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[a].name, "a");
  EXPECT_EQ(moved[b].turns, 1234567u);
  // A new record is written with the others.
  auto c = create();
  mgr->persist();
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_TRUE(stored().count(c));
}

TEST(SessionRules, SettingsSaturateWhereTheClocksEnd) {
  using namespace std::chrono;
  constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
  // The whole seconds that fit in the steady clock's longest duration, taken from the type so that
  // the cases hold for whatever unit the clock counts in.
  const auto steady_most = static_cast<uint64_t>(duration_cast<seconds>(base::Clock::Duration::max()).count());
  // The two columns end at different points. `most / 1000` seconds still fit as milliseconds, and
  // one second more would pass the 64-bit range, yet both are already the longest duration. 2^61
  // is the treacherous one: times 1000 it is 125 * 2^64, which wraps round to exactly 0, so an
  // unchecked product would turn a huge setting into none.
  struct Case {
    uint64_t secs;
    uint64_t ms;
    base::Clock::Duration duration;
  } cases[] = {
      {0, 0, base::Clock::Duration::zero()},
      {600, 600'000, seconds(600)},
      {most / 1000, most / 1000 * 1000, base::Clock::Duration::max()},
      {most / 1000 + 1, most, base::Clock::Duration::max()},
      {steady_most - 1, (steady_most - 1) * 1000, duration_cast<base::Clock::Duration>(seconds(steady_most - 1))},
      {steady_most, steady_most * 1000, base::Clock::Duration::max()},
      {10'000'000'000, 10'000'000'000'000, base::Clock::Duration::max()},
      {uint64_t{1} << 61, most, base::Clock::Duration::max()},
      {uint64_t{1} << 63, most, base::Clock::Duration::max()},
      {most, most, base::Clock::Duration::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(secs_to_ms(c.secs), c.ms);
    EXPECT_EQ(secs_duration(c.secs), c.duration);
  }
  // Adding 5 lands exactly on the largest value; adding 6 would wrap round to 0 and must stay at
  // the largest.
  EXPECT_EQ(add_ms(most - 5, 5), most);
  EXPECT_EQ(add_ms(most - 5, 6), most);
  EXPECT_EQ(add_ms(1, 2), 3u);
  auto now = base::Clock::TimePoint(hours(24));
  EXPECT_EQ(after_secs(now, 600), now + seconds(600));
  // The duration itself fits, but counted from a time 24 hours in it passes the end of the clock,
  // so the sum needs its own bound.
  EXPECT_EQ(after_secs(now, steady_most - 1), base::Clock::TimePoint::max());
  EXPECT_EQ(after_secs(now, most), base::Clock::TimePoint::max());
}

TEST(SessionRules, IdleCredentialFinalTextAndUploadPaths) {
  SessionMeta m;
  m.status = "idle";
  EXPECT_TRUE(is_idle(m));
  // Status "idle" with a prompt still queued is not idle, and neither is "waiting" with an empty
  // queue.
  m.queued = 1;
  EXPECT_FALSE(is_idle(m));
  m.queued = 0;
  m.status = "waiting";
  EXPECT_FALSE(is_idle(m));
  // Letter case does not matter. The second phrase must be there in full, as the shortened form
  // two lines down shows.
  EXPECT_TRUE(is_credential_conflict("Credit Balance Is Too Low"));
  EXPECT_TRUE(is_credential_conflict("connectors are disabled because of the auth source"));
  EXPECT_FALSE(is_credential_conflict("connectors are disabled because"));
  // The first text is blank, so the second one is used, with the spaces around it removed. A
  // failed turn gives nothing, even with both texts present.
  EXPECT_EQ(final_text("completed", std::string("  "), " B "), "B");
  EXPECT_EQ(final_text("failed", std::string("x"), "y"), std::nullopt);
}


// The kept text stands for the history as it is after each kind of change a
// history goes through, and every page cut from it is the bytes the writer
// makes of that page; a history numbered out of order gives no pages.
TEST(HistoryTextTest, TextAndPagesFollowEveryChange) {
  std::deque<EventEnvelope> h;
  // Put into the deque directly, so the ten deltas stay ten envelopes, numbered 1 to 10.
  for (uint64_t i = 1; i <= 10; ++i) h.push_back({"s", i, i, AgentEvent::TextDelta{fmt::format("d{}", i), std::nullopt}});
  HistoryText kept;
  // The whole text comes first because `slice` is not given the history: it cuts pages out of the
  // text last built. The pages are compared with ones written from scratch.
  auto check = [&](const char* step) {
    std::string want;
    protocol::write_history(h, want);
    EXPECT_EQ(kept.text(h), want) << step;
    for (size_t first = 0; first <= h.size(); ++first) {
      // From every start an empty page, one of up to three envelopes and one to the end.
      for (size_t last : {first, std::min(first + 3, h.size()), h.size()}) {
        std::string page, want_page;
        protocol::write_history(protocol::HistorySlice{h.begin() + first, h.begin() + last}, want_page);
        ASSERT_TRUE(kept.slice(first, last, page)) << step;
        EXPECT_EQ(page, want_page) << step << " " << first << ".." << last;
      }
    }
  };
  check("first");
  check("unchanged");
  h.push_back({"s", 11, 11, AgentEvent::UserMessage{"t", "hi"}});
  check("appended");
  h.push_back({"s", 12, 12, AgentEvent::TextDelta{"a", std::nullopt}});
  check("appended a delta");
  // A delta merged into the last one: the text grows and the number moves.
  kept.changed(h.back().seq);
  h.back().event.get<AgentEvent::TextDelta>()->text += "b";
  h.back().seq = 13;
  check("merged");
  // As many dropped from the front as came at the end.
  h.pop_front();
  // One out and one in leaves twelve envelopes, so a comparison of sizes alone would take the
  // history as unchanged.
  h.push_back({"s", 14, 14, AgentEvent::TurnStarted{"t"}});
  check("dropped and appended");
  // A change in place, told.
  kept.changed(h[2].seq);
  h[2].event.get<AgentEvent::TextDelta>()->text = "changed";
  check("changed in place");
  h.clear();
  check("emptied");
  // Two envelopes with the same number. The whole text must still be right, but a page is refused
  // and its output left empty, which is why `check`, which demands pages, is not used here.
  h.push_back({"s", 5, 1, AgentEvent::TurnStarted{"t"}});
  h.push_back({"s", 5, 2, AgentEvent::TurnStarted{"u"}});
  std::string want, page;
  protocol::write_history(h, want);
  EXPECT_EQ(kept.text(h), want);
  EXPECT_FALSE(kept.slice(0, 2, page));
  EXPECT_EQ(page, "");
}

}  // namespace
}  // namespace runner::session::testing
