// The notifications module against the fake API: the badge over workspaces,
// the silent first look, what grows and what is held back, the collapsed form,
// and failed reads that change nothing.
#include "desktop-core/messages/window_views.h"
#include "desktop-core/modules/notifications.h"

#include "desktop-core/modules/tests/fixture.h"

namespace desktop_core::modules::testing {
namespace {

using ui_events::UiEventKind;
namespace nt = notifications;

std::shared_ptr<const std::vector<json>> rows_of(const json& a) {
  auto v = std::make_shared<std::vector<json>>();
  for (const auto& x : a) v->push_back(x);
  return v;
}

json delivery(const std::string& session, int64_t seq, const std::string& name = "Builder",
              const std::string& preview = "done") {
  return json{{"session_id", session}, {"agent", {{"id", "a_" + session}, {"name", name}}}, {"preview", preview},
              {"last_delivery_seq", seq}};
}

class Notifications : public ModuleAccount {
 protected:
  std::vector<json> look(const json& rows, const json& deliveries, uint64_t n = 50, const std::string& ws = "w1") {
    size_t before = texts(UiEventKind::kNotificationDue).size();
    nt::DecideInput in;
    in.workspace_id = ws;
    in.rows = rows_of(rows);
    in.deliveries = rows_of(deliveries);
    in.n = n;
    in.trace_id = "trace-look";
    run(nt::decide(env_, scope_, state_, std::move(in)));
    sync_items();  // emitted before decide returned; the collector may still be on its way
    auto all = texts(UiEventKind::kNotificationDue);
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // Waits until the collector holds `count` more notifications than `before`.
  std::vector<json> due_after(size_t before, size_t count) {
    std::vector<json> all;
    EXPECT_TRUE(eventually([&] {
      all = texts(UiEventKind::kNotificationDue);
      return all.size() >= before + count;
    }));
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  std::shared_ptr<nt::NotificationState> state_ = std::make_shared<nt::NotificationState>();
};

TEST_F(Notifications, FirstLookIsSilentThenGrowthIsAnnounced) {
  json deliveries = json::array({delivery("s1", 5)});
  size_t before = texts(UiEventKind::kNotificationDue).size();
  EXPECT_TRUE(look(json::array(), deliveries).empty());
  // The first look fetched the groups too (so rooms get their real counters).
  EXPECT_EQ(requests_to("/api/app/groups"), 1u);
  EXPECT_EQ(api_.requests_to("/api/app/groups")[0]["path"], "/api/app/groups?limit=200");
  EXPECT_EQ(api_.requests_to("/api/app/conversation-preferences")[0]["headers"]["x-request-id"], "trace-look");

  auto due = look(json::array(), json::array({delivery("s1", 6)}));
  EXPECT_EQ(texts(UiEventKind::kNotificationDue).size(), before + 1);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["topic"], "notification:w1:session:s1");
  EXPECT_EQ(due[0]["payload"], (json{{"kind", "agent"},
                                     {"workspaceId", "w1"},
                                     {"convStreamId", "session:s1"},
                                     {"name", "Builder"},
                                     {"preview", "done"}}));
  // No group rows and a known workspace: the groups are not read again.
  EXPECT_EQ(requests_to("/api/app/groups"), 1u);
  // The same inbox again, and counters that fell or are not numbers: nothing.
  EXPECT_TRUE(look(json::array(), json::array({delivery("s1", 6)})).empty());
  EXPECT_TRUE(look(json::array(), json::array({delivery("s1", 2), delivery("s2", -4), delivery("s3", 0)})).empty());
  // Empty texts stay out of the payload.
  auto bare = look(json::array(), json::array({delivery("s1", 7, "", "")}));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0]["payload"], (json{{"kind", "agent"}, {"workspaceId", "w1"}, {"convStreamId", "session:s1"}}));
}

TEST_F(Notifications, FourOrMoreCollapseIntoMany) {
  auto at = [](int64_t seq, int count) {
    json d = json::array();
    for (int i = 0; i < count; ++i) d.push_back(delivery("s" + std::to_string(i), seq));
    return d;
  };
  EXPECT_TRUE(look(json::array(), at(1, 4)).empty());
  auto many = look(json::array(), at(2, 4));
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0]["topic"], "notification:w1:many");
  EXPECT_EQ(many[0]["payload"], (json{{"kind", "many"}, {"workspaceId", "w1"}, {"count", 4}}));
  auto three = look(json::array(), at(3, 3));
  ASSERT_EQ(three.size(), 3u);
  std::set<std::string> topics;
  for (const auto& t : three) topics.insert(t["topic"].get<std::string>());
  EXPECT_EQ(topics.size(), 3u);
}

TEST_F(Notifications, GroupsRoomsAndMentions) {
  // Group rows make every look read the groups; the rows name the groups.
  json rows = json::array({
      json{{"kind", "group"}, {"group_id", "g1"}, {"name", "One"}, {"unread", false}},
      json{{"kind", "group"}, {"group_id", "g3"}, {"name", "Three"}, {"unread", true},
           {"preview_sender", {{"kind", "agent"}, {"id", "a1"}}}},
  });
  auto groups = [](int64_t g1_mention, int64_t g2_mention, int64_t g3_room, int64_t g3_mention) {
    return json{{"groups", json::array({
                               json{{"id", "g1"}, {"notify_seq", g1_mention}, {"notify_thread_root_id", "r1"}},
                               json{{"id", "g2"}, {"name", "Two"}, {"notify_seq", g2_mention}},
                               json{{"id", "g3"}, {"main_stream", {{"updated_at", g3_room}}}, {"notify_seq", g3_mention}},
                           })}};
  };
  set_answer("/api/app/groups", groups(1, 1, 10, 0), "w1");
  EXPECT_TRUE(look(rows, json::array()).empty());

  // g1: a mention in a thread; g2: a mention without one; g3: its room alone.
  set_answer("/api/app/groups", groups(2, 2, 11, 0), "w1");
  auto due = look(rows, json::array());
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0]["payload"]["kind"], "mention");
  EXPECT_EQ(due[0]["payload"]["convStreamId"], "thread:g1:r1");
  EXPECT_EQ(due[0]["topic"], "notification:w1:thread:g1:r1");
  EXPECT_EQ(due[1]["payload"]["kind"], "mention");
  EXPECT_EQ(due[1]["payload"]["convStreamId"], "group:g2");
  EXPECT_EQ(due[1]["payload"]["name"], "Two");
  EXPECT_EQ(due[2]["payload"]["kind"], "group");
  EXPECT_EQ(due[2]["payload"]["convStreamId"], "group:g3");
  EXPECT_EQ(due[2]["payload"]["name"], "Three");

  // Room and mention grow together: a mention.
  set_answer("/api/app/groups", groups(2, 2, 12, 1), "w1");
  auto both = look(rows, json::array());
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0]["payload"]["kind"], "mention");
  EXPECT_EQ(both[0]["payload"]["convStreamId"], "group:g3");
  EXPECT_EQ(requests_to("/api/app/groups"), 3u);
}

TEST_F(Notifications, HeldBackCountersAreStillRecorded) {
  EXPECT_TRUE(look(json::array(), json::array({delivery("s1", 5), delivery("s2", 5)})).empty());

  // Muted by a preference: held; after unmuting only later growth counts.
  set_answer("/api/app/conversation-preferences",
             json{{"preferences", json::array({json{{"kind", "session"}, {"id", "s1"}, {"muted", true}}})}}, "w1");
  EXPECT_TRUE(look(json::array(), json::array({delivery("s1", 6)})).empty());
  set_answer("/api/app/conversation-preferences", json{{"preferences", json::array()}}, "w1");
  EXPECT_TRUE(look(json::array(), json::array({delivery("s1", 6)})).empty());
  EXPECT_EQ(look(json::array(), json::array({delivery("s1", 7)})).size(), 1u);

  // Shown in the focused window (main or thread pane): held; with no focus nothing is held for being shown.
  messages::window_views(*scope_).show("main", "session:s2", "w1");
  kernel_->shared()->set_focused_window("main");
  EXPECT_TRUE(look(json::array(), json::array({delivery("s2", 6)})).empty());
  kernel_->shared()->set_focused_window(std::nullopt);
  EXPECT_EQ(look(json::array(), json::array({delivery("s2", 7)})).size(), 1u);

  // A quiet row (at N or later): held, recorded.
  json rows = json::array({json{{"kind", "session"}},
                           json{{"kind", "direct"}, {"direct_id", "d1"}, {"notify_seq", 3}, {"peer", {{"name", "Bo"}}}}});
  EXPECT_TRUE(look(rows, json::array(), 1).empty());
  EXPECT_TRUE(look(rows, json::array(), 2).empty());  // no longer quiet, but not newer either
  rows[1]["notify_seq"] = 4;
  auto direct = look(rows, json::array(), 2);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0]["payload"], (json{{"kind", "direct"}, {"workspaceId", "w1"}, {"convStreamId", "direct:d1"},
                                        {"name", "Bo"}}));
}

TEST_F(Notifications, AFailedReadChangesNothing) {
  struct Case {
    const char* name;
    int groups_status;
    int prefs_status;
    const char* message;  // whose error is named
  };
  const Case cases[] = {
      {"groups fail", 500, 200, "scripted 500"},
      {"preferences fail", 200, 403, "scripted 403"},
      {"both fail", 404, 403, "scripted 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ws = std::string("wf") + std::to_string(&c - cases);
    set_answer("/api/app/groups", json{{"groups", json::array()}}, ws, c.groups_status);
    set_answer("/api/app/conversation-preferences", json{{"preferences", json::array()}}, ws, c.prefs_status);
    size_t lines = sink_->matching("notifications: no look at " + ws).size();
    EXPECT_TRUE(look(json::array(), json::array({delivery("s1", 5)}), 50, ws).empty());
    auto now = sink_->matching("notifications: no look at " + ws);
    ASSERT_EQ(now.size(), lines + 1);
    EXPECT_NE(now.back().find(c.message), std::string::npos) << now.back();
    EXPECT_EQ(now.back().rfind("desktop_core::modules::notifications: ", 0), 0u) << now.back();
    // Still the first look once the server answers: silent, not an announcement of 5.
    set_answer("/api/app/groups", json{{"groups", json::array()}}, ws);
    set_answer("/api/app/conversation-preferences", json{{"preferences", json::array()}}, ws);
    EXPECT_TRUE(look(json::array(), json::array({delivery("s1", 5)}), 50, ws).empty());
    EXPECT_EQ(look(json::array(), json::array({delivery("s1", 6)}), 50, ws).size(), 1u);
  }
  EXPECT_TRUE(items(UiEventKind::kBadgeChanged).empty());
}

TEST_F(Notifications, WrongShapedAnswersReadAsNothing) {
  const json prefs[] = {json::array({json{{"kind", "session"}, {"id", "s1"}, {"muted", true}}}), json("x"),
                        json{{"preferences", json{{"kind", "session"}, {"id", "s1"}, {"muted", true}}}},
                        json{{"preferences", json::array({json{{"kind", "session"}, {"id", "s1"}, {"muted", "true"}}})}}};
  set_answer("/api/app/groups", json{{"groups", "none"}}, "w1");
  EXPECT_TRUE(look(json::array(), json::array({delivery("s1", 1)})).empty());
  int64_t seq = 1;
  for (const auto& p : prefs) {
    SCOPED_TRACE(p.dump());
    set_answer("/api/app/conversation-preferences", p, "w1");
    EXPECT_EQ(look(json::array(), json::array({delivery("s1", ++seq)})).size(), 1u);  // nobody is muted
  }
}

// Through the bus: the badge over workspaces, and a decision per inbox change
// that carries deliveries, one workspace's decisions in order.
TEST_F(Notifications, WatcherKeepsTheBadgeAndStartsDecisions) {
  auto counting = [](int n, int other) {
    json rows = json::array();
    for (int i = 0; i < n; ++i) rows.push_back(json{{"kind", "group"}, {"unread", true}});
    for (int i = 0; i < other; ++i) rows.push_back(json{{"kind", "direct"}, {"unread", true}, {"notify_seq", 0}});
    return rows_of(rows);
  };
  auto changed = [&](std::string ws, int n, std::shared_ptr<const std::vector<json>> read = nullptr) {
    publish(bus::InboxChanged{std::move(ws), counting(n, 1), std::move(read), 50});
  };
  changed("A", 0);
  changed("A", 3);
  changed("B", 2);
  changed("A", 1);
  changed("A", 1);
  changed("B", 0);
  std::vector<uint32_t> counts;
  ASSERT_TRUE(eventually([&] {
    counts.clear();
    for (const auto& i : items(UiEventKind::kBadgeChanged)) counts.push_back(std::get<ui_events::BadgeCount>(i.event.payload).count);
    return counts.size() >= 4;
  }));
  EXPECT_EQ(counts, (std::vector<uint32_t>{3, 5, 3, 1}));
  EXPECT_EQ(items(UiEventKind::kBadgeChanged)[0].topic, "badge");
  EXPECT_EQ(requests_to("/api/app/conversation-preferences"), 0u);  // no deliveries, no decisions

  size_t before = texts(UiEventKind::kNotificationDue).size();
  auto read = [](int64_t seq) { return rows_of(json::array({delivery("s1", seq)})); };
  changed("w1", 0, read(5));  // the silent baseline
  changed("w1", 0, read(6));
  changed("w1", 0, read(6));
  changed("w1", 0, read(7));
  auto due = due_after(before, 2);
  ASSERT_TRUE(eventually([&] { return requests_to("/api/app/conversation-preferences") == 4; }));
  due = texts(UiEventKind::kNotificationDue);
  due.erase(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0]["payload"]["convStreamId"], "session:s1");
  EXPECT_LT(due[0]["rev"].get<uint64_t>(), due[1]["rev"].get<uint64_t>());
}

// Closing the account ends a run where it waits (here: a request that never
// answers); its permit goes with it and nothing is announced.
TEST_F(Notifications, ClosingTheAccountEndsARunThatWaits) {
  api_.respond("GET", "/api/app/conversation-preferences", json{{"hang", true}}, 1);
  publish(bus::InboxChanged{"w1", rows_of(json::array()), rows_of(json::array({delivery("s1", 1)})), 50});
  ASSERT_TRUE(eventually([&] { return requests_to("/api/app/conversation-preferences") == 1; }));
  auto started = std::chrono::steady_clock::now();
  run([](std::shared_ptr<KernelShared> k) -> asio::awaitable<void> {
    auto guard = co_await scope::lock_account_switch(k);
    auto closed = co_await scope::close_account_scope(k, guard);
    (void)closed;
  }(kernel_->shared()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(scope_->running_tasks(), 0u);
  sync_items();
  EXPECT_TRUE(items(UiEventKind::kNotificationDue).empty());
}

}  // namespace
}  // namespace desktop_core::modules::testing
