// The session methods as the dispatcher calls them.
#include "runner/session/methods.h"
#include "runner/session/tests/fixture.h"
#include "runner/session/tests/slow_disk.h"

namespace runner::session::testing {
namespace {

using nlohmann::json;

// Sends the session methods by name with JSON parameters through call_method and checks both the
// reply and the events the fixture recorded. Each test builds the manager with make(), reaches a
// method through call(), and waits on the recorded events where a turn is involved. The origin
// given with a call decides what it may do: the default is the local person, while Origin::hub
// stands for a linked hub whose access the tests set in the manager's configuration. A turn set up
// by a call does not start by itself; its start is left in a callback that the test has to run.
class MethodsTest : public SessionTest {
 protected:
  // Blocks until the method has finished and unwraps the outer optional, so it suits calls that do
  // give a reply. An empty sid is for methods that take no existing session, and the test's shared
  // callback goes along with each call.
  base::Result<json> call(const std::string& m, json params, const std::string& sid = "",
                          Origin o = Origin::local()) {
    // The lambda captures locals by reference, which holds because run() hands back the finished
    // result before this function returns.
    auto r = run([&]() -> boost::asio::awaitable<std::optional<base::Result<json>>> {
      co_return co_await call_method(mgr, m, params, sid, o, after);
    });
    return std::move(*r);
  }
  // Receives the work call_method leaves for after the reply. It is an empty function until then,
  // and running it while empty would throw.
  std::function<void()> after;
};

// The methods that write sessions.json wait on the disk off the runtime: a
// thread of it held in an fsync would hold up every session's events.
TEST_F(MethodsTest, WritesOfTheStoreWaitOnTheDiskOffTheRuntime) {
  make();
  // Made before the disk is slowed, so that its own write passes freely and the configure and
  // close cases have a session to act on.
  auto first = call("session.create", {{"agent", "claude"}, {"cwd", home.string()}});
  ASSERT_TRUE(first.ok()) << first.error().chain();
  const std::string sid = (*first)["id"].get<std::string>();
  struct Case {
    const char* method;
    json params;
    std::string sid;
  };
  // The order counts: configure needs the session that close then removes, and the check after the
  // loop relies on close being last.
  std::vector<Case> cases = {
      {"session.create", {{"agent", "claude"}, {"cwd", home.string()}}, ""},
      {"session.turn", {{"agent", "claude"}, {"cwd", home.string()}, {"text", "hang"}}, ""},
      {"session.configure", {{"model", "opus"}}, sid},
      {"session.close", json::object(), sid},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    SlowFsync disk("/sessions.");
    disk.arm();
    // Nothing runs this callback, so the turn case is limited to its store write and its "hang"
    // prompt does not start.
    std::function<void()> later;
    // Spawned with a future instead of going through call(), which would block this thread until
    // the reply and leave nobody to release the disk.
    auto reply = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::optional<base::Result<json>>> {
          co_return co_await call_method(mgr, c.method, c.params, c.sid, Origin::local(), later);
        },
        boost::asio::use_future);
    // The write has to be seen waiting before the threads are looked at; otherwise the next check
    // could pass simply because no write had begun.
    ASSERT_TRUE(corvane_testing::eventually([&] { return disk.waiting(); }, 20s)) << "no write reached the disk";
    EXPECT_TRUE(both_threads_free(io)) << "a runtime thread waited on the disk";
    // Released before the reply is fetched, since the reply may depend on the held write.
    disk.release();
    auto r = corvane_testing::get_within(reply);
    ASSERT_TRUE(r && r->ok()) << (r && !r->ok() ? r->error().chain() : "no reply");
  }
  EXPECT_FALSE(mgr->get(sid).ok()) << "closed";
}

TEST_F(MethodsTest, TurnStartsOnlyAfterTheReplyAndHistoryHonoursAfterSeq) {
  make();
  // The prefix goes before the text of the new session's first turn: "Task: " and "go" reach the
  // agent as "Task: go".
  auto r = call("session.turn", {{"agent", "claude"}, {"cwd", home.string()}, {"text", "go"},
                                 {"fresh_prefix", "Task: "}, {"name", "job"}});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  std::string sid = (*r)["session_id"];
  EXPECT_EQ((*r)["session"]["name"], "job");
  // The reply is already here and still no event exists, which shows that the turn waits for the
  // callback.
  EXPECT_TRUE(evs().empty());
  ASSERT_TRUE(after);
  after();
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  EXPECT_EQ(agents_.snapshot().at(1), "turn:Task: go");
  // The bound is exclusive: after_seq 3 gives event 4 as the first one.
  auto h = call("session.history", {{"after_seq", 3}}, sid);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)[0]["seq"], 4);
  // A limit keeps the newest events, not the oldest: every event lies after 0, two come back, and
  // the last of them is the latest event.
  auto lim = call("session.history", {{"after_seq", 0}, {"limit", 2}}, sid);
  EXPECT_EQ(lim->size(), 2u);
  EXPECT_EQ(lim->back()["seq"], last_event().seq);
}

TEST_F(MethodsTest, ApproveAnswerWordsAndHubView) {
  make();
  auto created = call("session.create", {{"agent", "claude"}, {"cwd", home.string()}, {"access", "ask"},
                                         {"extra_args", {"--verbose"}}});
  ASSERT_TRUE(created.ok());
  std::string sid = (*created)["id"];
  EXPECT_EQ((*created)["extra_args"], json::array({"--verbose"}));
  // The decision word is checked before the request is looked up. Request `x` does not exist here
  // either, yet the error is about the word.
  auto bad = call("session.approve", {{"request_id", "x"}, {"decision", "maybe"}}, sid);
  EXPECT_EQ(bad.error().message(), "decision must be allow, allow_session or deny");
  // "accept" is understood as a decision, so this call gets as far as the lookup and fails there.
  auto none = call("session.approve", {{"request_id", "x"}, {"decision", "accept"}}, sid);
  EXPECT_EQ(none.error().message(), "no pending permission request `x`");
  prompt(sid, "ask");
  ASSERT_TRUE(wait_kind("status:waiting"));
  auto q = all_of<AgentEvent::QuestionRequest>().at(0);
  // Answers are brought to lists of strings: the bare "A" becomes a list of one, the 3 between "B"
  // and "C" is dropped, and the number 5 leaves an empty list.
  auto ok = call("session.answer", {{"request_id", q.request_id}, {"answers", {{"q1", "A"}, {"q2", {"B", 3, "C"}}, {"q3", 5}}}}, sid);
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  auto res = all_of<AgentEvent::QuestionResolved>().at(0);
  EXPECT_EQ(res.answers, (json{{"q1", {"A"}}, {"q2", {"B", "C"}}, {"q3", json::array()}}));
  EXPECT_EQ(res.by, "client");
  // A hub that may see local sessions still never gets their private fields.
  auto hub = Origin::hub("wss://h", true);
  auto listed = call("session.list", json::object(), "", hub);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].contains("extra_args"));
  auto closed = call("session.close", json::object(), sid);
  EXPECT_TRUE(closed.ok());
  // The id stopped resolving with the close, so an approval fails even though the session existed
  // a moment ago.
  auto gone = call("session.approve", {{"request_id", "x"}, {"decision", "yes"}}, sid);
  EXPECT_FALSE(gone.ok());
}

// A hub answers only the requests of the sessions it started, and allows
// nothing while its link may only read; the person answers the rest.
// Below "full" a hub changes and closes only the sessions it started: the
// person's keep their settings and their history.
TEST_F(MethodsTest, AHubBelowFullConfiguresAndClosesOnlyItsOwnSessions) {
  Config c = base_cfg();
  c.hubs.push_back(config::HubLink::make("wss://h"));
  make(c);
  const Origin hub = Origin::hub("wss://h", true);
  json create = {{"agent", "claude"}, {"cwd", home.string()}, {"access", "read_only"}};
  // One attempt by the hub: its link's access, whether it started the session itself, the method,
  // and whether the call goes through.
  struct Case {
    const char* link;
    bool own;
    const char* method;
    bool taken;
  } cases[] = {
      {"read_only", false, "session.close", false}, {"ask", false, "session.configure", false},
      {"edit", false, "session.close", false},      {"ask", true, "session.configure", true},
      {"read_only", true, "session.close", true},   {"full", false, "session.configure", true},
      {"full", false, "session.close", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.link) + " " + k.method + (k.own ? " own" : " the person's"));
    Config now = mgr->cfg();
    // Raised to "full" while the session is made, so that its creation does not depend on the
    // access under test. That access is set just before the call that matters.
    now.hubs.at(0).access = "full";
    mgr->set_cfg(now);
    const std::string sid = (*call("session.create", create, "", k.own ? hub : Origin::local()))["id"];
    now.hubs.at(0).access = k.link;
    mgr->set_cfg(now);
    json params = std::string(k.method) == "session.configure" ? json{{"model", "opus"}} : json::object();
    auto r = call(k.method, params, sid, hub);
    if (k.taken) {
      EXPECT_TRUE(r.ok()) << r.error().chain();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "session `" + sid + "` was not started by this hub: it is configured and closed on this computer");
    // A refusal must leave no trace: the session is still there, and the model it was created
    // without is still unset.
    auto still = mgr->get(sid);
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->model);
  }
  // Nor through a turn that names the person's session with a model of its own.
  Config now = mgr->cfg();
  now.hubs.at(0).access = "ask";
  mgr->set_cfg(now);
  json named = create;
  named["name"] = "the-persons";
  const std::string sid = (*call("session.create", named))["id"];
  // The turn finds the session by its name, so the model it carries would reconfigure the person's
  // session if it were let through.
  json turn = {{"agent", "claude"}, {"name", "the-persons"}, {"text", "hi"}, {"model", "opus"}, {"access", "ask"}};
  auto r = call("session.turn", turn, "", hub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "session `" + sid + "` was not started by this hub: it is configured and closed on this computer");
  EXPECT_FALSE(mgr->get(sid)->model);
}

TEST_F(MethodsTest, AHubAnswersOnlyTheRequestsOfItsOwnSessions) {
  Config c = base_cfg();
  c.hubs.push_back(config::HubLink::make("wss://h"));
  c.hubs.back().access = "ask";
  make(c);
  const Origin hub = Origin::hub("wss://h", true);
  json create = {{"agent", "claude"}, {"cwd", home.string()}, {"access", "ask"}};
  // Both sessions get the same parameters; the origin of the create call is what makes one the
  // person's and the other the hub's.
  const std::string mine = (*call("session.create", create))["id"];
  const std::string hubs = (*call("session.create", create, "", hub))["id"];
  const std::string not_started = "was not started by this hub: its ";
  // The sid is a reference to one of the two ids above, which therefore have to outlive the table.
  struct Case {
    const char* what;
    const std::string& sid;
    const char* link;
    const char* prompt;    // "perm" asks permission, "ask" a question
    const char* decision;  // nullptr: an answer to the question
    std::string refusal;   // empty: the hub's answer is taken
  } cases[] = {
      {"an allow on the person's session", mine, "ask", "perm", "allow",
       "session `" + mine + "` " + not_started + "permission requests are answered on this computer"},
      {"a deny on the person's session", mine, "ask", "perm", "deny",
       "session `" + mine + "` " + not_started + "permission requests are answered on this computer"},
      {"an answer on the person's session", mine, "ask", "ask", nullptr,
       "session `" + mine + "` " + not_started + "questions are answered on this computer"},
      {"an allow while the link only reads", hubs, "read_only", "perm", "allow",
       "this hub's link has `read_only` access: it may only deny"},
      {"a deny while the link only reads", hubs, "read_only", "perm", "deny", ""},
      {"an allow on its own session", hubs, "ask", "perm", "allow_session", ""},
      {"an answer on its own session", hubs, "ask", "ask", nullptr, ""},
  };
  // Prompts sent so far. Each case raises one request and ends one turn, so the same number serves
  // for both waits below.
  size_t asked = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Config now = mgr->cfg();
    now.hubs.at(0).access = k.link;
    mgr->set_cfg(now);
    prompt(k.sid, k.prompt);
    ++asked;
    std::string rid;
    // Events pile up over the cases, so the totals tell when this case's request has come. In the
    // third case two permission requests and one question make 3, and the last question is the new
    // one.
    ASSERT_TRUE(wait_for([&] {
      auto p = all_of<AgentEvent::PermissionRequest>();
      auto q = all_of<AgentEvent::QuestionRequest>();
      if (p.size() + q.size() < asked) return false;
      rid = k.decision ? p.back().request_id : q.back().request_id;
      return true;
    }));
    json params = {{"request_id", rid}};
    if (k.decision) params["decision"] = k.decision;
    else params["answers"] = {{"q1", "A"}};
    const char* method = k.decision ? "session.approve" : "session.answer";
    auto r = call(method, params, k.sid, hub);
    if (k.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().chain();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), k.refusal);
      if (k.decision) params["decision"] = "deny";
      // A refused request stays open. The person settles it here, by a deny or by the same answer,
      // or the turn would not end and the next case's prompt would wait behind it.
      ASSERT_TRUE(call(method, params, k.sid).ok());
    }
    ASSERT_TRUE(wait_for([&] { return all_of<AgentEvent::TurnEnded>().size() == asked; }));
  }
}

}  // namespace
}  // namespace runner::session::testing
