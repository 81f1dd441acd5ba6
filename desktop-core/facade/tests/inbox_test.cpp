/*
 * Runs inbox and conversation commands against seeded rows and checks the reply, the stored rows,
 * and the events or requests that follow. SetUp leaves the core started and an account signed in,
 * with two rows stored for space w1. The paging tests set the in-memory page depth by hand, under
 * its mutex, and script the answer to the inbox request. Whether a refresh is due is then read
 * against the core's virtual clock.
 */
#include "desktop-core/facade/helpers.h"
#include "desktop-core/facade/tests/fixture.h"
#include "desktop-core/messages/inbox_state.h"
#include "desktop-core/messages/inbox_tasks.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::facade::tests {
namespace {

// Tests address the seeded rows by position: index 0 is the direct row, index 1 the session row of
// agent a1. Changing the seed order breaks them.
struct InboxCommands : CoreFixture {
  std::shared_ptr<scope::AccountScope> s;
  void SetUp() override {
    CoreFixture::SetUp();
    start();
    s = sign_in();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests may use s
    // without checking it.
    ASSERT_TRUE(s);
    std::vector<json> rows = {
        json{{"kind", "direct"}, {"unread", true}, {"notify_seq", 4}, {"peer", {{"user_id", "u1"}}},
             {"direct_id", "d1"}},
        json{{"kind", "session"}, {"agent", {{"id", "a1"}}}, {"session_id", "s1"}, {"unread", true},
             {"has_unread_delivery", true}},
    };
    auto store = facade::store_of(*s);
    ASSERT_TRUE(store.ok());
    // Written straight to storage and not through a command, so the tests start from known rows.
    auto r = drive(storage::inbox::replace_rows(*store, "w1", rows));
    ASSERT_TRUE(r.ok());
  }
  // Reads the store again each time; a list taken before a command does not show that command's
  // changes.
  std::vector<json> rows() {
    auto r = drive(storage::inbox::rows(*facade::store_of(*s), "w1"));
    return r->value;
  }
  // The 50 ms step lets events held back on a short timer come out before they are taken. Calling
  // this and ignoring the result clears what earlier steps recorded.
  std::vector<std::string> events() {
    poll();
    clock->advance(50ms);
    poll();
    return listener->take();
  }
};

TEST_F(InboxCommands, PreferenceAndReadMarksChangeTheStoredRows) {
  events();
  auto pinned = call(MethodKind::kCommand, "inbox.setPreference",
                     json{{"workspaceId", "w1"}, {"rowKey", "agent:a1"}, {"pinned", false}, {"muted", "true"}});
  ASSERT_TRUE(pinned.ok()) << pinned.error().to_string();
  EXPECT_EQ(pinned->data, (json{{"updated", true}}));
  auto after = rows();
  // A missing key would read as null and fail this comparison, so the flag must be stored as an
  // explicit false.
  EXPECT_EQ(after[1]["pinned"], false);
  EXPECT_FALSE(after[1].contains("muted"));  // a string is no flag
  // Exactly one event, with the same revision as the reply. Its payload names the space but not
  // the row that changed.
  EXPECT_EQ(events(), std::vector<std::string>{"{\"rev\":" + std::to_string(pinned->rev) +
                                                ",\"topic\":\"inbox:w1\",\"kind\":\"inbox_updated\","
                                                "\"payload\":{\"workspaceId\":\"w1\"}}"});

  // The row is found by its direct_id, d1, and not by the peer's user id, u1.
  auto direct = call(MethodKind::kCommand, "inbox.markRead", json{{"workspaceId", "w1"}, {"convStreamId", "direct:d1"}});
  ASSERT_TRUE(direct.ok());
  after = rows();
  EXPECT_EQ(after[0]["unread"], false);
  // The seeded value was 4, so reading resets it along with the unread flag.
  EXPECT_EQ(after[0]["notify_seq"], 0);
  auto session = call(MethodKind::kCommand, "inbox.markRead", json{{"workspaceId", "w1"}, {"convStreamId", "session:s1"}});
  ASSERT_TRUE(session.ok());
  after = rows();
  EXPECT_EQ(after[1]["has_unread_delivery"], false);
  // A thread stream writes nothing and answers the current revision.
  uint64_t rev = s->current_rev();
  auto thread = call(MethodKind::kCommand, "inbox.markRead",
                     json{{"workspaceId", "w1"}, {"convStreamId", "thread:g1:m7"}});
  ASSERT_TRUE(thread.ok());
  EXPECT_EQ(thread->rev, rev);
}

TEST_F(InboxCommands, LoadMoreReadsPagesAndGivesTheCountBackOnFailure) {
  // No further page: answered at once without a request.
  ASSERT_TRUE(call(MethodKind::kCommand, "inbox.loadMore", json{{"workspaceId", "w1"}}).ok());
  EXPECT_EQ(requests->count(), 0u);
  {
    // The inner block releases the mutex before the command runs, because the command works on the
    // same table. The pair is the number of pages held and whether a further one exists.
    std::lock_guard lk(messages::inbox_state(*s).depth_m);
    messages::inbox_state(*s).inbox_page_depth_table["w1"] = {2, true};
  }
  requests->answers.emplace("/api/app/views/inbox",
                            Result<json>(Error::with_category(ErrorCategory::kNetwork, "offline", "down", true)));
  auto failed = call(MethodKind::kCommand, "inbox.loadMore", json{{"workspaceId", "w1"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "offline");
  // The depth must be back at 2 after the failed load; left at 3, it would count a page that never
  // arrived.
  EXPECT_EQ(messages::inbox_state(*s).inbox_page_depth("w1"), (std::pair<uint64_t, bool>{2, true}));

  // The failing answer has to be removed first, since emplace does not overwrite an entry that is
  // already there.
  requests->answers.erase("/api/app/views/inbox");
  requests->answers.emplace("/api/app/views/inbox",
                            Result<json>(json{{"rows", json::array({json{{"group_id", "g9"}, {"kind", "group"}}})},
                                              {"next_cursor", nullptr}}));
  size_t before = requests->count();
  auto loaded = call(MethodKind::kCommand, "inbox.loadMore", json{{"workspaceId", "w1"}});
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(requests->count() - before, 1u);  // the first page had no next cursor
  // The depth goes from 2 to 3 even though one request was enough, and the null cursor turns the
  // flag to false.
  EXPECT_EQ(messages::inbox_state(*s).inbox_page_depth("w1"), (std::pair<uint64_t, bool>{3, false}));
  auto now = rows();
  // The loaded rows replace the stored ones: both seeded rows are gone and only g9 is left.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["group_id"], "g9");
}

// Loading more stamps the inbox's refresh on the core's clock, the one the
// refresh task reads: the next refresh is due a full period later, not at once.
TEST_F(InboxCommands, LoadMoreHoldsTheNextRefreshForAPeriodOfTheCoreClock) {
  {
    std::lock_guard lk(messages::inbox_state(*s).depth_m);
    messages::inbox_state(*s).inbox_page_depth_table["w1"] = {1, true};
  }
  requests->answers.emplace("/api/app/views/inbox",
                            Result<json>(json{{"rows", json::array()}, {"next_cursor", nullptr}}));
  ASSERT_TRUE(call(MethodKind::kCommand, "inbox.loadMore", json{{"workspaceId", "w1"}}).ok());
  EXPECT_FALSE(messages::inbox_refresh_due(*s, "inbox:w1"));
  // Stops one second short of the period, then adds that second, so the refresh is due at exactly
  // kDueEvery and not before.
  clock->advance(messages::kDueEvery - 1s);
  EXPECT_FALSE(messages::inbox_refresh_due(*s, "inbox:w1"));
  clock->advance(1s);
  EXPECT_TRUE(messages::inbox_refresh_due(*s, "inbox:w1"));
}

TEST_F(InboxCommands, CloseAndReactionAnswers) {
  auto closed = call(MethodKind::kCommand, "conv.close", json{{"pane", "Thread"}});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->data, (json{{"closed", true}}));
  // Clears earlier events, so the empty list checked below speaks for the reaction alone.
  events();
  // The message m1 was never stored and source is a number, yet the command is accepted.
  auto toggled = call(MethodKind::kCommand, "conv.toggleReaction",
                      json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}, {"messageId", "m1"},
                           {"emoji", "x"}, {"source", 7}});
  ASSERT_TRUE(toggled.ok());
  EXPECT_EQ(toggled->rev, s->current_rev());
  // The conversation's refresh announces the reaction once it is stored, not the command.
  EXPECT_EQ(events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace desktop_core::facade::tests
