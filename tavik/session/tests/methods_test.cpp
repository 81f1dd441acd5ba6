// The session methods as the dispatcher calls them.
#include "tavik/session/methods.h"
#include "tavik/session/tests/fixture.h"

namespace tavik::session::testing {
namespace {

using nlohmann::json;

class MethodsTest : public SessionTest {
 protected:
  base::Result<json> call(const std::string& m, json params, const std::string& sid = "",
                          Origin o = Origin::local()) {
    auto r = run([&]() -> boost::asio::awaitable<std::optional<base::Result<json>>> {
      co_return co_await call_method(mgr, m, params, sid, o, after);
    });
    return std::move(*r);
  }
  std::function<void()> after;
};

TEST_F(MethodsTest, TurnStartsOnlyAfterTheReplyAndHistoryHonoursAfterSeq) {
  make();
  auto r = call("session.turn", {{"agent", "claude"}, {"cwd", home.string()}, {"text", "go"},
                                 {"fresh_prefix", "Task: "}, {"name", "job"}});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  std::string sid = (*r)["session_id"];
  EXPECT_EQ((*r)["session"]["name"], "job");
  EXPECT_TRUE(evs().empty());
  ASSERT_TRUE(after);
  after();
  ASSERT_TRUE(wait_kind("turn_ended:completed"));
  EXPECT_EQ(agents_.snapshot().at(1), "turn:Task: go");
  auto h = call("session.history", {{"after_seq", 3}}, sid);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)[0]["seq"], 4);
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
  auto bad = call("session.approve", {{"request_id", "x"}, {"decision", "maybe"}}, sid);
  EXPECT_EQ(bad.error().message(), "decision must be allow, allow_session or deny");
  auto none = call("session.approve", {{"request_id", "x"}, {"decision", "accept"}}, sid);
  EXPECT_EQ(none.error().message(), "no pending permission request `x`");
  prompt(sid, "ask");
  ASSERT_TRUE(wait_kind("status:waiting"));
  auto q = all_of<AgentEvent::QuestionRequest>().at(0);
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
  auto gone = call("session.approve", {{"request_id", "x"}, {"decision", "yes"}}, sid);
  EXPECT_FALSE(gone.ok());
}

}  // namespace
}  // namespace tavik::session::testing
