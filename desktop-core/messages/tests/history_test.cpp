// Pure pieces of the messages module: page reading from server JSON of any
// shape, the outbox settling rule, the prefetch's streams and the budget marks.
#include <gtest/gtest.h>

#include "desktop-core/messages/budget.h"
#include "desktop-core/messages/conversation.h"
#include "desktop-core/messages/history.h"
#include "desktop-core/messages/tasks.h"
#include "desktop-core/messages/reactions.h"

namespace desktop_core::messages {
namespace {

using nlohmann::json;

// Each field of a page is read on its own: a missing field or one of the wrong type falls back to
// its default and leaves the others alone. When messages is an object, the page has no rows, yet
// has_older still comes through as true.
TEST(HistoryPageShapes, ViewPagesOfWrongShapesGiveDefaults) {
  struct Case {
    const char* name;
    const char* answer;
    size_t rows;
    std::optional<int64_t> oldest, newest;
    bool has_older;
  };
  // A seq counts only if the JSON number is an integer that fits int64_t. 9223372036854775807 is
  // kept, while 9223372036854775808, one higher, is absent. 2.0 is absent too, because the parser
  // stores it as a floating-point number. Of the five elements in the last case only the one with
  // id "ok" becomes a row: a numeric id, a missing id, a string and null are all left out.
  const Case cases[] = {
      {"not an object", "[1,2]", 0, {}, {}, false},
      {"null", "null", 0, {}, {}, false},
      {"messages not an array", R"({"messages":{"a":1},"has_older":true})", 0, {}, {}, true},
      {"has_older not a boolean", R"({"messages":[],"has_older":"yes"})", 0, {}, {}, false},
      {"seqs over 64 bits", R"({"messages":[],"oldest_seq":18446744073709551615,"newest_seq":9223372036854775808})", 0,
       {}, {}, false},
      {"fractional seqs", R"({"messages":[],"oldest_seq":1.5,"newest_seq":2.0})", 0, {}, {}, false},
      {"seq as text", R"({"messages":[],"oldest_seq":"3","newest_seq":9223372036854775807})", 0, {},
       INT64_MAX, false},
      {"negative seq is a seq", R"({"messages":[],"oldest_seq":-4})", 0, -4, {}, false},
      {"elements without a text id are left out",
       R"({"messages":[{"id":7},{"seq":1},"x",null,{"id":"ok","seq":1}]})", 1, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto p = HistoryPage::from_view_page(json::parse(c.answer), std::nullopt);
    EXPECT_EQ(p.rows.size(), c.rows) << c.name;
    EXPECT_EQ(p.oldest_seq, c.oldest) << c.name;
    EXPECT_EQ(p.newest_seq, c.newest) << c.name;
    EXPECT_EQ(p.has_older, c.has_older) << c.name;
    // No answer in the table carries has_newer, so the default must hold each time.
    EXPECT_FALSE(p.has_newer) << c.name;
  }
}

// A row's plain text is built from its blocks in order: markup is stripped, each piece is trimmed
// and the pieces are joined with newlines. In the first case that gives "Hi there", "run" and
// "f.txt", and the notice with another key adds nothing.
TEST(HistoryPageShapes, ViewMessageRows) {
  struct Case {
    const char* name;
    const char* message;
    std::optional<int64_t> seq;
    int64_t created_at;
    const char* plain;
    const char* sender;
  };
  // An empty billingNotice object already silences its block, but a null one does not, so only "y"
  // remains. The sender name is blank for a human author and also when the row ends up without
  // text, as with the image-only message from Bot. A createdAt given as text becomes 0, while a
  // negative integer is kept.
  const Case cases[] = {
      {"text, notice and attachment pieces",
       R"({"id":"a","seq":3,"createdAt":9,"author":"agent","authorName":"Bot","blocks":[
          {"type":"text","text":"# Hi *there*"},{"type":"notice","key":"scheduled_run","text":"`run`"},
          {"type":"notice","key":"other","text":"skip"},{"type":"attachment","name":" f.txt "}]})",
       3, 9, "Hi there\nrun\nf.txt", "Bot"},
      {"billing notice block adds nothing",
       R"({"id":"b","blocks":[{"type":"text","text":"x","billingNotice":{}},{"type":"text","text":"y","billingNotice":null}]})",
       {}, 0, "y", ""},
      {"a human author has no name", R"({"id":"c","author":"human","authorName":"Ada","blocks":[{"type":"text","text":"hi"}]})",
       {}, 0, "hi", ""},
      {"no text, no name", R"({"id":"d","authorName":"Bot","blocks":[{"type":"image"}]})", {}, 0, "", ""},
      {"wrong types count as absent",
       R"({"id":"e","seq":1.25,"createdAt":"5","blocks":{"type":"text"},"authorName":3})", {}, 0, "", ""},
      {"seq above the signed range", R"({"id":"f","seq":9223372036854775808,"createdAt":-3})", {}, -3, "", ""},
  };
  for (const auto& c : cases) {
    auto row = MessageRow::from_view_message(json::parse(c.message));
    // The row is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->seq, c.seq) << c.name;
    EXPECT_EQ(row->created_at, c.created_at) << c.name;
    EXPECT_EQ(row->plain_text, c.plain) << c.name;
    EXPECT_EQ(row->sender_name, c.sender) << c.name;
  }
  // Without a text id there is no row at all, unlike other bad fields, which only lose their own
  // value.
  EXPECT_FALSE(MessageRow::from_view_message(json::parse(R"({"id":1})")));
  EXPECT_FALSE(MessageRow::from_view_message(json::parse(R"("text")")));
}

// The third argument names a message to leave out of the rows, and the last one is the viewer's
// id, which blanks the sender name on the viewer's own messages.
TEST(HistoryPageShapes, ServerPages) {
  json page = json::parse(R"({"messages":[
      {"id":"r","seq":9,"content":"root"},
      {"id":"a","seq":5,"content":"**a**","sender":{"kind":"agent","id":"x","name":"Bot"}},
      {"id":"b","seq":7,"content":"mine","sender":{"kind":"user","id":"u_1","name":"Ada"}},
      {"id":"c","seq":2.5,"content":"frac"},
      {"id":"d","seq":3,"system_event":{"k":1},"content":"sys","sender":{"name":"S"}}],
      "has_older":true,"has_newer":1,"pending":[1]})");
  // Five messages go in and four rows come out, because "r" is dropped. Its seq 9 is ignored as
  // well, so the newest seq is 7, from "b", although "c" and "d" come later in the page.
  auto p = HistoryPage::from_server_page(page, int64_t{10}, std::string("r"), json{{"t", 1}}, "u_1");
  ASSERT_EQ(p.rows.size(), 4u);
  EXPECT_EQ(p.rows[0].message_id, "a");
  EXPECT_EQ(p.rows[0].plain_text, "a");
  EXPECT_EQ(p.rows[0].sender_name, "Bot");
  EXPECT_EQ(p.rows[1].sender_name, "");  // the viewer's own
  // A fractional seq is lost but its row stays.
  EXPECT_FALSE(p.rows[2].seq);
  // A message with a system_event gives no searchable text, even though its content is "sys".
  EXPECT_EQ(p.rows[3].plain_text, "");
  EXPECT_EQ(p.newest_seq, 7);  // the largest, out of order, root left out
  EXPECT_TRUE(p.has_older);
  // The number 1 is not a boolean, so it does not count as true.
  EXPECT_FALSE(p.has_newer);
  EXPECT_EQ(p.before_seq, 10);
  ASSERT_TRUE(p.pending);
  EXPECT_EQ(*p.pending, json::array({1}));

  // Without a meta there is no pending; a page that is not an object has no rows.
  EXPECT_FALSE(HistoryPage::from_server_page(page, std::nullopt, std::nullopt, std::nullopt, "u_1").pending);
  auto empty = HistoryPage::from_server_page(json::parse("[1]"), std::nullopt, std::nullopt, std::nullopt, "u_1");
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_FALSE(empty.newest_seq);
}

// Both message shapes are accepted. The view shape is the viewer's when its author is "human"; the
// server shape needs a sender of kind "user" with the viewer's id.
TEST(OwnPageMessages, OnlyTheViewersMessages) {
  auto msgs = json::parse(R"([
      {"id":"t1","author":"human","createdAt":5,"blocks":[{"type":"image"},{"type":"text","text":"first"},{"type":"text","text":"second"}]},
      {"id":"t2","author":"human","blocks":[]},
      {"id":"t3","author":"agent","blocks":[{"type":"text","text":"no"}]},
      {"id":"s1","sender":{"kind":"user","id":"u_1"},"content":"hello","created_at":7.5},
      {"id":"s2","sender":{"kind":"user","id":"u_2"},"content":"other"},
      {"sender":{"kind":"user","id":"u_1"},"content":"no id","created_at":3}])");
  auto own = own_page_messages(msgs.get<std::vector<json>>(), "u_1");
  // "t1" takes its first text block, past the image, and ignores "second". An empty block list
  // gives empty text, a missing id gives an empty id, and the fractional time 7.5 becomes 0.
  std::vector<OwnPageMessage> want = {{"t1", "first", 5}, {"t2", "", 0}, {"s1", "hello", 0}, {"", "no id", 3}};
  EXPECT_EQ(own, want);
}

// The limit counts rows looked at, not streams produced. Five of the first ten rows give no stream
// but still use up a place, so "g11", the eleventh, is not reached.
TEST(Prefetch, FirstTenRowsByKind) {
  std::vector<json> rows = {
      {{"kind", "direct"}, {"direct_id", "d1"}}, {{"kind", "session"}, {"session_id", "s1"}},
      {{"kind", "group"}, {"group_id", "g1"}},   {{"kind", "thread"}, {"group_id", "g2"}},
      {{"kind", "group"}, {"group_id", 5}},      {{"kind", "session"}},
      json("row"),                               {{"kind", "agent"}, {"id", "a"}},
      {{"kind", "group"}, {"group_id", "g3"}},   {{"kind", "direct"}, {"direct_id", "d2"}},
      {{"kind", "group"}, {"group_id", "g11"}},
  };
  EXPECT_EQ(prefetch_streams(rows), (std::vector<std::string>{"direct:d1", "session:s1", "group:g1", "group:g3", "direct:d2"}));
}

// The switch lies at exactly 2 GiB free: that amount still gets the 1 GiB and 900 MiB marks, and
// one byte less gets 256 MiB with a low mark of nine tenths, rounded down. Unknown free space is
// treated like plenty.
TEST(StoreBudget, MarksByFreeSpace) {
  struct Case {
    std::optional<uint64_t> free;
    uint64_t high, low;
  };
  const Case cases[] = {
      {std::nullopt, 1'073'741'824, 943'718'400},
      {10ull << 30, 1'073'741'824, 943'718'400},
      {2'147'483'648, 1'073'741'824, 943'718'400},
      {2'147'483'647, 268'435'456, 241'591'910},
      {1ull << 30, 268'435'456, 241'591'910},
  };
  for (const auto& c : cases) {
    auto b = budget_for(c.free);
    EXPECT_EQ(b.high_mark, c.high);
    EXPECT_EQ(b.low_mark, c.low);
    EXPECT_EQ(b.max_rows, 2000u);
  }
  EXPECT_FALSE(store_free_space(std::nullopt));
  // A bare file name has an empty parent path, and no free space is reported for it.
  EXPECT_FALSE(store_free_space(std::filesystem::path("db.sqlite")));
  EXPECT_TRUE(store_free_space(std::filesystem::temp_directory_path() / "db.sqlite"));
}

// The text before the first colon decides, so the second colon in a thread id does no harm.
TEST(ConversationSurface, ByKind) {
  EXPECT_EQ(messages::conversation_surface("thread:g:r"), "thread");
  EXPECT_EQ(messages::conversation_surface("direct:u"), "dm");
  EXPECT_EQ(messages::conversation_surface("group:g"), "group");
  EXPECT_EQ(messages::conversation_surface("session:s"), "agent");
}

}  // namespace
}  // namespace desktop_core::messages
