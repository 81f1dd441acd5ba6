/*
 * Pins down the pane, hidden-queue and snapshot rules of the window views on a virtual clock. Each
 * test gets a fresh fixture, so slots, entries and the hidden queue start empty. The first two
 * tests drive `show` and `close` and read the outcome back through the query methods. The third
 * keeps an entry pointer and watches its window being trimmed and then emptied, and the last calls
 * `capture` on hand-built windows.
 */
#include <gtest/gtest.h>

#include "desktop-core/messages/window_views.h"

namespace desktop_core::messages::views {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Views : ::testing::Test {
  // Must stay declared before `v`: members are initialised in declaration order and `v` is built
  // from this pointer.
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  WindowViews v{clock};
};

TEST_F(Views, PanesThreadsAndRelease) {
  v.show("main", "group:G1", "w");
  v.show("main", "thread:G1:m1", "w");
  EXPECT_TRUE(v.is_shown("main", "thread:G1:m1"));
  v.show("main", "group:G1", "w");  // its own group: the thread stays
  EXPECT_TRUE(v.is_shown("main", "thread:G1:m1"));
  v.show("main", "group:G2", "w");  // another group: the thread goes
  EXPECT_FALSE(v.is_shown("main", "thread:G1:m1"));
  v.show("main", "thread:G2:m2", "w");
  v.show("main", "session:s", "w");  // not a group: every thread goes
  EXPECT_EQ(v.shown_streams(), std::set<std::string>{"session:s"});

  EXPECT_TRUE(v.show("w2", "direct:d", "w").newly_shown);
  // Still on screen in "w2", so this is not newly shown: the flag looks at the slots of all
  // windows, not just the one being changed.
  EXPECT_FALSE(v.show("main", "direct:d", "w").newly_shown);
  v.close("w2", std::string("direct:d"), false);
  EXPECT_TRUE(v.is_shown("main", "direct:d"));
  auto hidden = v.hidden_queue();
  EXPECT_TRUE(std::find(hidden.begin(), hidden.end(), "direct:d") == hidden.end());
  // This was the last slot, so only now is the stream queued, at the newest end.
  v.close("main", std::string("direct:d"), false);
  EXPECT_EQ(v.hidden_queue().back(), "direct:d");
  EXPECT_TRUE(v.show("w2", "direct:d", "w").newly_shown);
  EXPECT_EQ(v.workspace_of("group:G1"), "w");  // entries outlive their slots
  EXPECT_EQ(v.workspace_of("group:none"), std::nullopt);
}

TEST_F(Views, CloseRules) {
  v.show("main", "group:G", "w");
  v.show("main", "thread:G:r", "w");
  v.close("main", std::string("thread:G:r"), true);
  EXPECT_TRUE(v.is_shown("main", "group:G"));
  v.show("main", "thread:G:r", "w");
  v.close("main", std::string("group:G"), false);  // leaving the chat closes its thread
  EXPECT_TRUE(v.shown_streams().empty());
  v.show("main", "group:G", "w");
  v.show("main", "thread:G:r", "w");
  v.close("main", std::string("group:X"), false);  // not shown: nothing
  EXPECT_EQ(v.shown_streams().size(), 2u);
  v.close("main", std::nullopt, false);
  EXPECT_TRUE(v.shown_streams().empty());
}

TEST_F(Views, HiddenStreamsAreTrimmedThenEmptied) {
  auto e = v.show("main", "group:big", "w").entry;
  // Sequence numbers 0 to 99 go in; keeping the newest 60 drops 0 to 39, so the front becomes 40.
  e->with_window([](conversations::MessageWindow& w, bool) {
    for (int i = 0; i < 100; ++i) w.messages.push_back(json{{"seq", i}});
  });
  v.forget_window("main");
  e->with_window([](conversations::MessageWindow& w, bool) {
    EXPECT_EQ(w.messages.size(), 60u);
    EXPECT_EQ(w.messages.front()["seq"], 40);
    EXPECT_TRUE(w.has_older);
  });
  // "group:big" is already the oldest hidden stream. The 24 groups hidden here bring the queue to
  // 25, one over the limit, so it alone is emptied.
  for (int i = 0; i < 24; ++i) {
    v.show("main", "group:g" + std::to_string(i), "w");
    v.forget_window("main");
  }
  EXPECT_EQ(v.hidden_queue().size(), 24u);
  e->with_window([](conversations::MessageWindow& w, bool) {
    EXPECT_TRUE(w.messages.empty());
    EXPECT_FALSE(w.shown);
  });
}

TEST_F(Views, SnapshotListsRecentWritersThatHaveNotPostedSince) {
  conversations::MessageWindow w;
  auto now = clock->now();
  // The age limit excludes its own boundary: 89 s still counts as writing, exactly 90 s does not.
  w.writers["a1"] = {5, now - 89s};
  w.writers["a2"] = {5, now - 90s};
  w.writers["a3"] = {5, now};
  w.writers["a4"] = {5, now};
  // Only a3 has posted since: 6 is above its 5. For a4, the 9 comes from a user with the same id,
  // and 2.5 is no integer, so it counts as 0.
  w.messages = {json{{"seq", 6}, {"sender", {{"kind", "agent"}, {"id", "a3"}}}},
                json{{"seq", 9}, {"sender", {{"kind", "user"}, {"id", "a4"}}}},
                json{{"seq", 2.5}, {"sender", {{"kind", "agent"}, {"id", "a4"}}}}};
  auto s = capture("group:g", w, true, now);
  EXPECT_EQ(s.writing, (std::vector<std::string>{"a1", "a4"}));
  EXPECT_FALSE(s.loading);  // a worker runs but messages are there
  EXPECT_FALSE(s.meta);
  conversations::MessageWindow empty;
  EXPECT_TRUE(capture("group:g", empty, true, now).loading);
  EXPECT_FALSE(capture("group:g", empty, false, now).loading);
}

}  // namespace
}  // namespace desktop_core::messages::views
