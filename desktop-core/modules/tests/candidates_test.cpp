// What a workspace's inbox offers as news: keys, texts, counters, mute and quiet.
#include <gtest/gtest.h>

#include "desktop-core/modules/notifications.h"

namespace desktop_core::modules::notifications {
namespace {

using nlohmann::json;
using Streams = std::vector<std::pair<std::string, int64_t>>;

// Parses the text of a JSON array into the vector form that candidates takes; malformed text
// throws and fails the test.
std::vector<json> list(const char* text) {
  std::vector<json> out;
  for (auto& v : json::parse(text)) out.push_back(v);
  return out;
}

// The reader is always u_1, which the sender cases rely on to tell own messages from those of
// others. The number n is the count of first-page rows: a row at position n or later is quiet.
std::vector<Candidate> build(const char* rows, uint64_t n, const char* deliveries, const char* groups,
                             std::unordered_set<std::string> muted = {}) {
  return candidates(list(rows), n, list(deliveries), list(groups), muted, "u_1");
}

TEST(Candidates, NothingGivesNothing) { EXPECT_TRUE(build("[]", 0, "[]", "[]").empty()); }

// The delivery stays the same while rows and preferences vary, so only the mute may change. It can
// come from a muted session row of the same agent, or from a preference naming the agent or the
// session.
TEST(Candidates, DeliveriesAndTheirMute) {
  const char* deliveries =
      R"([{"session_id":"s1","agent":{"id":"a1","name":"Builder"},"preview":"done","last_delivery_seq":5}])";
  struct Case {
    const char* name;
    const char* rows;
    std::unordered_set<std::string> muted;
    bool want_muted;
  };
  const Case cases[] = {
      {"not muted", "[]", {}, false},
      {"session row of the agent muted", R"([{"kind":"session","agent":{"id":"a1"},"muted":true}])", {}, true},
      {"session row of another agent muted", R"([{"kind":"session","agent":{"id":"a2"},"muted":true}])", {}, false},
      {"direct row muted does not mute the agent", R"([{"kind":"direct","agent":{"id":"a1"},"muted":true}])", {}, false},
      {"preference names the agent", "[]", {"agent:a1"}, true},
      {"preference names the session", "[]", {"session:s1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build(c.rows, 0, deliveries, "[]", c.muted);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "session:s1");
    EXPECT_EQ(got[0].title, "Builder");
    EXPECT_EQ(got[0].body, "done");
    EXPECT_EQ(got[0].kind, "agent");
    // The counter is last_delivery_seq under the session's own key, which is what settle compares
    // with its marks.
    EXPECT_EQ(got[0].streams, (Streams{{"session:s1", 5}}));
    EXPECT_FALSE(got[0].quiet);
    EXPECT_FALSE(got[0].thread);
    EXPECT_EQ(got[0].muted, c.want_muted);
  }
}

TEST(Candidates, GroupRoomCounterOnlyForSomeoneElsesPreview) {
  const char* groups = R"([{"id":"g1","main_stream":{"updated_at":42}}])";
  struct Case {
    const char* sender;
    bool room;
  };
  // Both kind and id decide whether the preview is the reader's own: an agent with the id u_1 is
  // still someone else. A sender that is not an object gives no room counter.
  const Case cases[] = {
      {R"({"kind":"user","id":"u_1"})", false},
      {R"({"kind":"user","id":"u_2"})", true},
      {R"({"kind":"agent","id":"u_1"})", true},
      {R"("u_2")", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    // The sender is spliced in as raw JSON, so a case can also supply null or a bare string.
    std::string rows = std::string(R"([{"kind":"group","group_id":"g1","name":"Team","preview":"hi","unread":true,)") +
                       R"("preview_sender":)" + c.sender + "}]";
    auto got = candidates(list(rows.c_str()), 1, {}, list(groups), {}, "u_1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "group:g1");
    EXPECT_EQ(got[0].title, "Team");
    EXPECT_EQ(got[0].kind, "group");
    // The value 42 comes from the groups list, not from the row. Without a counter the candidate
    // still exists, but settle finds no growth in it and announces nothing.
    EXPECT_EQ(got[0].streams, (c.room ? Streams{{"room:g1", 42}} : Streams{}));
  }
  // Not unread: no counter either.
  auto read = build(R"([{"kind":"group","group_id":"g1","unread":false,"preview_sender":{"kind":"agent"}}])", 1, "[]",
                    groups);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].streams.empty());
  // A group the list does not know: its room counter is 0.
  auto unknown = build(R"([{"kind":"group","group_id":"g9","unread":true,"preview_sender":{"kind":"agent"}}])", 1,
                       "[]", groups);
  ASSERT_EQ(unknown.size(), 1u);
  // A counter of 0 cannot exceed a mark, which starts at 0, so this candidate makes no news by
  // itself.
  EXPECT_EQ(unknown[0].streams, (Streams{{"room:g9", 0}}));
}

TEST(Candidates, PendingMentionsAndThreads) {
  // A mention with no inbox row still becomes a candidate, never quiet.
  auto alone = build("[]", 0, "[]",
                     R"([{"id":"g1","name":"Team","preview":"ping","notify_seq":4,"notify_thread_root_id":"r1"}])");
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].key, "group:g1");
  EXPECT_EQ(alone[0].title, "Team");
  EXPECT_EQ(alone[0].body, "ping");
  // The "mention:" prefix matters beyond this test: settle looks for it to give the notification
  // the kind "mention".
  EXPECT_EQ(alone[0].streams, (Streams{{"mention:g1", 4}}));
  // Built from the group id and the thread root. When a mention is news, settle uses this key as
  // the notification's target, and it holds the candidate back if that thread is on screen.
  EXPECT_EQ(alone[0].thread, "thread:g1:r1");
  EXPECT_FALSE(alone[0].quiet);
  EXPECT_FALSE(alone[0].muted);

  // Row activity and a mention: one candidate, the room first; no thread root, no thread.
  auto both = build(R"([{"kind":"group","group_id":"g1","unread":true,"preview_sender":{"kind":"agent"}}])", 1, "[]",
                    R"([{"id":"g1","main_stream":{"updated_at":9},"notify_seq":3,"notify_thread_root_id":7}])");
  ASSERT_EQ(both.size(), 1u);
  // Both counters sit in one candidate, so growth in both leads to one notification, not two. The
  // thread root here is the number 7, not text, and so counts as missing.
  EXPECT_EQ(both[0].streams, (Streams{{"room:g1", 9}, {"mention:g1", 3}}));
  EXPECT_FALSE(both[0].thread);

  // The list's own `muted` is not read; the preference is.
  auto muted = build("[]", 0, "[]", R"([{"id":"g1","notify_seq":2,"muted":true}])");
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_FALSE(muted[0].muted);
  // The preference entry has the same "kind:id" form as the candidate's key.
  auto by_pref = build("[]", 0, "[]", R"([{"id":"g1","notify_seq":2}])", {"group:g1"});
  EXPECT_TRUE(by_pref[0].muted);
  // Counters of 0, below 0 or of another type make no mention.
  EXPECT_TRUE(build("[]", 0, "[]", R"([{"id":"g1","notify_seq":0},{"id":"g2","notify_seq":-1},{"id":"g3","notify_seq":"5"}])")
                  .empty());
}

// Positions count every row from 0, including those that yield no candidate: d1 is 0, g9 is 1, the
// two g10 rows are 2 and 3, d0 is 4, d2 is 5 and d3 is 6.
TEST(Candidates, OrderDuplicatesAndQuiet) {
  const char* rows = R"([
    {"kind":"direct","direct_id":"d1","peer":{"name":"Bo"},"preview":"yo","notify_seq":2},
    {"kind":"group","group_id":"g9","name":"nine"},
    {"kind":"group","group_id":"g10","name":"ten-first"},
    {"kind":"group","group_id":"g10","name":"ten-later"},
    {"kind":"direct","direct_id":"d0","notify_seq":0},
    {"kind":"direct","direct_id":"d2","notify_seq":1,"muted":true},
    {"kind":"direct","direct_id":"d3"}
  ])";
  const char* deliveries = R"([{"session_id":"s2","last_delivery_seq":1},{"session_id":"s1"}])";
  auto got = build(rows, 3, deliveries, "[]");
  std::vector<std::string> keys;
  for (const auto& c : got) keys.push_back(c.key);
  // Deliveries keep their input order, so s2 stays before s1. Groups sort by bytes, not by number,
  // which puts g10 before g9. The direct rows d0 and d3 drop out because their counter is 0 or
  // missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"session:s2", "session:s1", "group:g10", "group:g9", "direct:d1",
                                            "direct:d2"}));
  EXPECT_EQ(got[2].title, "ten-later");
  // The later g10 row replaces the earlier one together with its position, so the group is quiet
  // although its first row, at position 2, lay within the first three.
  EXPECT_TRUE(got[2].quiet);   // position 3 of 7 with N = 3
  EXPECT_FALSE(got[3].quiet);  // position 1
  EXPECT_FALSE(got[4].quiet);  // the first direct row, position 0
  EXPECT_EQ(got[4].title, "Bo");
  EXPECT_EQ(got[4].streams, (Streams{{"direct:d1", 2}}));
  EXPECT_TRUE(got[5].quiet);
  EXPECT_TRUE(got[5].muted);
  EXPECT_FALSE(got[0].quiet);  // deliveries are never quiet
  // Unlike a direct row, a delivery without a counter is kept, with 0.
  EXPECT_EQ(got[1].streams, (Streams{{"session:s1", 0}}));
}

// Answers of the wrong shape must read as empty lists instead of throwing. Only a real boolean
// true mutes; the text "true" and the number 1 do not.
TEST(ServerLists, WrongShapesGiveDefaults) {
  struct Case {
    const char* answer;
    std::unordered_set<std::string> muted;
  };
  const Case prefs[] = {
      {"{}", {}},
      {"[]", {}},
      {"null", {}},
      {R"({"preferences":{"kind":"session"}})", {}},
      {R"({"preferences":[{"kind":"session","id":"s1","muted":"true"},{"kind":"group","id":"g1","muted":1}]})", {}},
      {R"({"preferences":[{"kind":"session","id":"s1","muted":true},{"kind":"group","id":"g1","muted":false}]})",
       {"session:s1"}},
      {R"({"preferences":[{"kind":7,"id":null,"muted":true},"x",3]})", {":"}},
  };
  // In the last case the kind 7 and the id null both read as empty text, which leaves just the
  // colon between them; the entries "x" and 3 add nothing.
  for (const auto& c : prefs) EXPECT_EQ(muted_set(json::parse(c.answer)), c.muted) << c.answer;
  EXPECT_TRUE(groups_of(json::parse(R"({"groups":"x"})")).empty());
  EXPECT_TRUE(groups_of(json::parse("[]")).empty());
  // Elements are not filtered by type, so the number 2 is kept and code that reads the groups must
  // cope with it.
  EXPECT_EQ(groups_of(json::parse(R"({"groups":[{"id":"g1"},2]})")).size(), 2u);
  json many = {{"groups", json::array()}};
  for (size_t i = 0; i < kMaxGroups + 5; ++i) many["groups"].push_back({{"id", "g" + std::to_string(i)}});
  EXPECT_EQ(groups_of(many).size(), kMaxGroups);
  std::vector<json> deliveries;
  for (size_t i = 0; i < kMaxDeliveries + 5; ++i)
    deliveries.push_back(json{{"session_id", "s" + std::to_string(i)}, {"last_delivery_seq", 1}});
  // The ids are all different, so the drop from 1005 deliveries to 1000 candidates comes from the
  // cap and not from merged duplicates.
  EXPECT_EQ(candidates({}, 0, deliveries, {}, {}, "u_1").size(), kMaxDeliveries);
}

}  // namespace
}  // namespace desktop_core::modules::notifications
