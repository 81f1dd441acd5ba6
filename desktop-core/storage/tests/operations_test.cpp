/*
 * Runs the storage operations against real stores, most of them in memory, and checks both the
 * answers and the rows left in the tables. A call goes through env.run to its end, and value()
 * strips the revision from the answer or stops the process on an error. Where a state cannot be
 * reached through the operations, such as broken JSON or a refused insert, raw SQL plants it.
 * Steps within a test build on the rows and revisions left by earlier ones, so moving or adding a
 * call can change the numbers expected further down.
 */
#include "desktop-core/storage/operations.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/utf8.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/storage/inbox_row.h"
#include "desktop-core/storage/tests/fixture.h"

namespace {

using namespace store_test;
using desktop_core::DraftRecord;
using desktop_core::MentionEntity;
using desktop_core::ReplyQuoteRef;
using nlohmann::json;
namespace storage = desktop_core::storage;
namespace list_cache = desktop_core::storage::list_cache;
namespace inbox = desktop_core::storage::inbox;

// Drops the revision that comes with the answer. An error aborts the whole run, since there is no
// T to return, so a call that is expected to fail must be checked on its Result instead.
template <class T>
T value(desktop_core::Result<storage::Revisioned<T>> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    std::abort();
  }
  return std::move(r->value);
}

// Goes through the store's own write path, so it is ordered with the other calls. A failed ASSERT
// here leaves only this helper, and the test goes on.
void raw(StoreEnv& env, Store& s, std::string sql) {
  auto r = env.run(s.write([sql](Connection& c) {
    c.exec(sql);
    return storage::Nothing{};
  }));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// The order matters: `s` is built from `env`, and is destroyed before it.
struct Ops : ::testing::Test {
  StoreEnv env;
  Store s = env.memory();
};

// put answers whether the stored body changed, invalidate and remove answer how many entries they
// hit.
TEST_F(Ops, ListCachePutComparesBodiesAndInvalidateMatchesQueries) {
  EXPECT_FALSE(value(env.run(list_cache::get(s, "w", "/api/app/agents"))));
  EXPECT_TRUE(value(env.run(list_cache::put(s, "w", "/api/app/agents", "[1]"))));
  EXPECT_FALSE(value(env.run(list_cache::put(s, "w", "/api/app/agents", "[1]"))));
  EXPECT_TRUE(value(env.run(list_cache::put(s, "w", "/api/app/agents", "[2]"))));
  // Bodies are compared as text and not as JSON: one trailing space makes "[2] " a new body.
  EXPECT_TRUE(value(env.run(list_cache::put(s, "w", "/api/app/agents", "[2] "))));
  for (auto [ws, key] : std::vector<std::pair<std::string, std::string>>{{"w", "/api/app/agents?limit=100"},
                                                                         {"", "/api/app/agents"},
                                                                         {"x", "/api/app/agents"},
                                                                         {"w", "/api/app/agentsX"},
                                                                         {"w", "/api/app/agents/a1"}})
    value(env.run(list_cache::put(s, ws, key, "{}")));
  // In space "w" the path matches bare and with a query string, which makes 2. "/api/app/agentsX"
  // and "/api/app/agents/a1" share the prefix but are other paths.
  EXPECT_EQ(value(env.run(list_cache::invalidate(s, "/api/app/agents", std::string("w")))), 2);
  // Without a space, the entries of "" and "x" are added to those two. The two that are already
  // stale count again, hence 4.
  EXPECT_EQ(value(env.run(list_cache::invalidate(s, "/api/app/agents", std::nullopt))), 4);
  auto stale = value(env.run(list_cache::get(s, "w", "/api/app/agents")));
  ASSERT_TRUE(stale);
  // Invalidating sets the fetch time to 0 and keeps the body, so a reader can still show the old
  // list.
  EXPECT_EQ(stale->fetched_at, 0);
  EXPECT_EQ(stale->body_json, "[2] ");
  EXPECT_NE(value(env.run(list_cache::get(s, "w", "/api/app/agentsX")))->fetched_at, 0);
  EXPECT_NE(value(env.run(list_cache::get(s, "w", "/api/app/agents/a1")))->fetched_at, 0);
  // An unchanged body answers false but still renews the fetch time. Otherwise an entry once
  // invalidated would stay stale for as long as the server gives the same answer.
  EXPECT_FALSE(value(env.run(list_cache::put(s, "w", "/api/app/agents", "[2] "))));
  EXPECT_NE(value(env.run(list_cache::get(s, "w", "/api/app/agents")))->fetched_at, 0);
  EXPECT_EQ(value(env.run(list_cache::remove(s, "w", "/api/app/agents"))), 1);
  EXPECT_EQ(value(env.run(list_cache::remove(s, "w", "/api/app/agents"))), 0);
  // A path key with LIKE or quote characters is just text.
  value(env.run(list_cache::put(s, "w", "/a%'_", "{}")));
  EXPECT_EQ(value(env.run(list_cache::invalidate(s, "/a%'_", std::nullopt))), 1);
}

// The list of spaces is read out of the cached shell answer, so that body may have any shape. Text
// that is no JSON, an array, or a "workspaces" that is no list all count as no spaces, and marking
// one unread then changes nothing and raises no error.
TEST_F(Ops, ShellAnswerGivesSpacesAndTakesUnreadMarks) {
  struct Case {
    const char* body;
    size_t spaces;
  } shapes[] = {{"not json", 0}, {"[1,2]", 0}, {"{\"workspaces\":{}}", 0}, {"{}", 0},
                {"{\"workspaces\":[{\"id\":\"a\"},{\"id\":\"b\"}]}", 2}};
  EXPECT_TRUE(value(env.run(list_cache::cached_workspaces(s))).empty());
  for (auto c : shapes) {
    value(env.run(list_cache::put(s, "", "/api/app/views/shell", c.body)));
    EXPECT_EQ(value(env.run(list_cache::cached_workspaces(s))).size(), c.spaces) << c.body;
    if (c.spaces == 0) EXPECT_FALSE(value(env.run(list_cache::set_workspace_unread(s, "a", true)))) << c.body;
  }
  // The spacing, the order of the keys and the non-boolean "unread" are deliberate: they show
  // below what a rewrite does to the body.
  value(env.run(list_cache::put(s, "", "/api/app/views/shell",
                                "{ \"z\": 1, \"workspaces\": [ {\"id\": \"a\", \"unread\": \"x\"}, {\"id\": \"b\", "
                                "\"unread\": true} ] }")));
  auto fetched = value(env.run(list_cache::get(s, "", "/api/app/views/shell")))->fetched_at;
  // False means nothing was changed: "c" is not in the list and "b" is already true. For "a" the
  // string "x" is not true, so it is replaced once, and the second call finds nothing left to do.
  EXPECT_FALSE(value(env.run(list_cache::set_workspace_unread(s, "c", true))));
  EXPECT_FALSE(value(env.run(list_cache::set_workspace_unread(s, "b", true))));
  EXPECT_TRUE(value(env.run(list_cache::set_workspace_unread(s, "a", true))));
  EXPECT_FALSE(value(env.run(list_cache::set_workspace_unread(s, "a", true))));
  auto e = value(env.run(list_cache::get(s, "", "/api/app/views/shell")));
  // The body is written back compact with sorted keys, so "workspaces" now comes before "z". A put
  // of the server's original text would therefore count as a change.
  EXPECT_EQ(e->body_json, "{\"workspaces\":[{\"id\":\"a\",\"unread\":true},{\"id\":\"b\",\"unread\":true}],\"z\":1}");
  // A local mark is not a fetch: the entry must not look fresher than the answer it came from.
  EXPECT_EQ(e->fetched_at, fetched);
}

// A row object gives a key only if its kind is known and its id is a string; a row without one
// yields nothing instead of an error. An empty agent id still gives "agent:", a key that
// parse_row_key refuses. The activity time is kept only as a whole number that fits int64: -5
// stays, while 1.5, "9" and 9223372036854775808, one past the maximum, become 0.
TEST(RowKeys, FromRowObjectsAndStreamKeys) {
  struct Case {
    const char* row;
    std::optional<std::string> key;
    int64_t last_activity;
  } cases[] = {
      {R"({"kind":"session","agent":{"id":"a1"},"session_id":"s1","last_activity_at":-5})", "agent:a1", -5},
      {R"({"kind":"session","agent":{"id":""}})", "agent:", 0},
      {R"({"kind":"session","agent":{"id":7}})", std::nullopt, 0},
      {R"({"kind":"session"})", std::nullopt, 0},
      {R"({"kind":"group","group_id":"g1","last_activity_at":1.5})", "group:g1", 0},
      {R"({"kind":"direct","direct_id":"d1","last_activity_at":"9"})", "direct:d1", 0},
      {R"({"kind":"direct","direct_id":"d1","last_activity_at":9223372036854775808})", "direct:d1", 0},
      {R"({"kind":"thread","group_id":"g1"})", std::nullopt, 0},
      {R"({"kind":3})", std::nullopt, 0},
      {R"([1])", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto rec = inbox::row_from_json(json::parse(c.row));
    ASSERT_EQ(rec.has_value(), c.key.has_value()) << c.row;
    if (rec) {
      EXPECT_EQ(rec->row_key, *c.key);
      EXPECT_EQ(rec->last_activity_at, c.last_activity);
    }
  }
  namespace ik = desktop_core::storage::inbox;
  // A session's row is keyed by its agent, which the stream id does not name, so it is looked up
  // by the session_id column. Direct and group streams are their own row key.
  EXPECT_EQ(ik::stream_key_for_row("session:s1")->first, "session_id");
  EXPECT_EQ(ik::stream_key_for_row("direct:d1")->second, "direct:d1");
  // Only the first colon ends the kind; the rest, colons included, belongs to the id.
  EXPECT_EQ(ik::stream_key_for_row("group:g:x")->second, "group:g:x");
  EXPECT_FALSE(ik::stream_key_for_row("thread:g:r"));
  EXPECT_FALSE(ik::stream_key_for_row("session"));
  // An id made of spaces is refused like an empty one.
  for (auto bad : {"agent:", "agent:   ", "thread:x", "x"}) {
    auto r = ik::parse_row_key(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "invalid_row_key");
  }
  EXPECT_TRUE(ik::parse_row_key("direct:d1").ok());
}

TEST_F(Ops, InboxReplaceReadMarkAndPreferences) {
  // Five inputs make three rows: the thread at index 1 has no row key, and the group at index 2
  // appears again at index 4.
  std::vector<json> list = {
      json::parse(R"({"kind":"session","agent":{"id":"a1"},"session_id":"s1","unread":true,"has_unread_delivery":true})"),
      json::parse(R"({"kind":"thread","group_id":"g9"})"),
      json::parse(R"({"kind":"group","group_id":"g1","unread":true,"mentioned":true,"b":1,"a":2})"),
      json::parse(R"({"kind":"direct","direct_id":"d1","peer":{"name":"x"},"notify_seq":4})"),
      json::parse(R"({"kind":"group","group_id":"g1","unread":true,"mentioned":true,"second":true})"),
  };
  // The whole replacement is one write and moves the revision by one, however many rows it holds.
  auto rev0 = s.current_rev();
  auto rev = env.run(inbox::replace_rows(s, "w", list));
  ASSERT_TRUE(rev.ok());
  EXPECT_EQ(*rev, rev0 + 1);
  auto stored = value(env.run(inbox::rows(s, "w")));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["agent"]["id"], "a1");
  EXPECT_EQ(stored[1]["direct_id"], "d1");
  EXPECT_TRUE(stored[2]["second"]);  // the later copy, at its own place
  // rows() does not show list_pos, so it is read from the table. Positions are indexes into the
  // input, with holes: 1 was skipped and 2 gave way to 4, which leaves 0, 3, 4.
  auto pos = value(env.run(s.read([](Connection& c) {
    std::vector<int64_t> out;
    auto st = c.prepare("SELECT list_pos FROM inbox_rows ORDER BY list_pos");
    while (st.step()) out.push_back(st.i64(0));
    return out;
  })));
  EXPECT_EQ(pos, (std::vector<int64_t>{0, 3, 4}));

  // Found through session_id, although the row is stored under "agent:a1".
  EXPECT_EQ(value(env.run(inbox::row(s, "w", "session:s1"))).value()["agent"]["id"], "a1");
  EXPECT_FALSE(value(env.run(inbox::row(s, "w", "session:other"))));
  // Threads have no inbox row, and a row of space "w" is not visible from "x".
  EXPECT_FALSE(value(env.run(inbox::row(s, "w", "thread:g1:r"))));
  EXPECT_FALSE(value(env.run(inbox::row(s, "x", "direct:d1"))));

  ASSERT_TRUE(env.run(inbox::mark_read(s, "w", "group:g1")).ok());
  ASSERT_TRUE(env.run(inbox::mark_read(s, "w", "direct:d1")).ok());
  ASSERT_TRUE(env.run(inbox::mark_read(s, "w", "session:s1")).ok());
  auto before_thread = s.current_rev();
  // Nothing is written for a thread, so the answer is the present revision and watchers have no
  // reason to read again.
  EXPECT_EQ(*env.run(inbox::mark_read(s, "w", "thread:g1:r")), before_thread);
  EXPECT_EQ(desktop_core::outbox::Outbox::rev(s), before_thread);
  stored = value(env.run(inbox::rows(s, "w")));
  EXPECT_EQ(stored[0]["unread"], false);
  EXPECT_EQ(stored[0]["has_unread_delivery"], false);
  // The direct row came without an "unread" field; marking it read adds one as false and sets its
  // notify_seq back to 0.
  EXPECT_EQ(stored[1]["notify_seq"], 0);
  EXPECT_EQ(stored[1]["unread"], false);
  EXPECT_EQ(stored[2]["mentioned"], false);

  auto bad = env.run(inbox::set_preference(s, "w", "agent:  ", true, std::nullopt));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "inbox row_key must be agent:<id> | group:<id> | direct:<id>, got `agent:  `");
  ASSERT_TRUE(env.run(inbox::set_preference(s, "w", "group:g1", true, std::nullopt)).ok());
  // nullopt leaves a preference as it is: this call sets only `muted`, and the `pinned` of the
  // call before is still true below.
  ASSERT_TRUE(env.run(inbox::set_preference(s, "w", "group:g1", std::nullopt, false)).ok());
  auto r0 = s.current_rev();
  // With neither preference given the row is still written, and the revision still moves by one.
  EXPECT_EQ(*env.run(inbox::set_preference(s, "w", "group:g1", std::nullopt, std::nullopt)), r0 + 1);
  stored = value(env.run(inbox::rows(s, "w")));
  EXPECT_EQ(stored[2]["pinned"], true);
  EXPECT_EQ(stored[2]["muted"], false);
  EXPECT_EQ(stored[2]["group_id"], "g1");  // still at its old place

  // Breaks one stored row out of three. The list then leaves that row out and still returns the
  // other two.
  raw(env, s, "UPDATE inbox_rows SET row_json = '{broken' WHERE row_key = 'direct:d1'");
  EXPECT_EQ(value(env.run(inbox::rows(s, "w"))).size(), 2u);
  EXPECT_FALSE(value(env.run(inbox::row(s, "w", "direct:d1"))));
  // A row that does not parse is absent for the writes too: no error, and left as it is.
  auto marked = env.run(inbox::mark_read(s, "w", "direct:d1"));
  EXPECT_TRUE(marked.ok()) << marked.error().to_string();
  auto pinned = env.run(inbox::set_preference(s, "w", "direct:d1", true, true));
  EXPECT_TRUE(pinned.ok()) << pinned.error().to_string();
  auto text = value(env.run(s.read([](Connection& c) {
    auto st = c.prepare("SELECT row_json FROM inbox_rows WHERE row_key = 'direct:d1'");
    st.step();
    return st.text(0);
  })));
  EXPECT_EQ(text, "{broken");
}

// A replacement happens whole or not at all.
TEST_F(Ops, InboxReplaceThatFailsKeepsThePreviousRows) {
  ASSERT_TRUE(env.run(inbox::replace_rows(s, "w", {json::parse(R"({"kind":"group","group_id":"old"})")})).ok());
  // The trigger refuses one key, so the insert fails in the middle of the list, after "group:new"
  // has been accepted.
  raw(env, s,
      "CREATE TRIGGER refuse BEFORE INSERT ON inbox_rows WHEN new.row_key = 'group:bad' BEGIN SELECT RAISE(ABORT, "
      "'disk full'); END;");
  auto r = env.run(inbox::replace_rows(s, "w",
                                       {json::parse(R"({"kind":"group","group_id":"new"})"),
                                        json::parse(R"({"kind":"group","group_id":"bad"})")}));
  ASSERT_FALSE(r.ok());
  // Neither the removal of "old" nor the insert of "new" may remain. An inbox left empty or half
  // filled would look like a real answer.
  auto rows = value(env.run(inbox::rows(s, "w")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["group_id"], "old");
}

TEST_F(Ops, ConversationRecordsUpsertColumnByColumn) {
  // The kind is the text before the first colon. An empty kind and an id without a colon both give
  // "".
  EXPECT_EQ(storage::conversation_kind("thread:g:r"), "thread");
  EXPECT_EQ(storage::conversation_kind(":x"), "");
  EXPECT_EQ(storage::conversation_kind("x"), "");
  EXPECT_FALSE(value(env.run(storage::read_conversation(s, "group:g"))));
  ASSERT_TRUE(env.run(storage::upsert_conversation(s, "group:g", "w1", 9, json::parse(R"({"b":1,"a":[true,null]})"),
                                                   json::array({1}), false))
                  .ok());
  // Reads the raw columns of the single record, because the typed read hides the stamps and how
  // the JSON was written.
  auto cols = [&] {
    return value(env.run(s.read([](Connection& c) {
      auto st = c.prepare(
          "SELECT workspace_id, kind, newest_seq, opened_at, meta_json, pending_json, updated_at FROM conversations");
      st.step();
      return std::make_tuple(st.text(0), st.text(1), st.opt_i64(2), st.i64(3), st.text(4), st.opt_text(5), st.i64(6));
    })));
  };
  auto c1 = cols();
  // JSON is stored compact with sorted keys, whatever order the caller used.
  EXPECT_EQ(std::get<4>(c1), "{\"a\":[true,null],\"b\":1}");
  // The last argument says whether the conversation is being opened. With false, a new record has
  // opened_at 0 while updated_at is set.
  EXPECT_EQ(std::get<3>(c1), 0);
  EXPECT_GT(std::get<6>(c1), 0);
  // The two missing values mean different things: without a newest seq the stored 9 stays, but
  // without a pending value the stored [1] is cleared to NULL.
  ASSERT_TRUE(env.run(storage::upsert_conversation(s, "group:g", "w2", std::nullopt, json::object(), std::nullopt, true))
                  .ok());
  auto c2 = cols();
  EXPECT_EQ(std::get<0>(c2), "w2");
  EXPECT_EQ(std::get<2>(c2), 9);
  // Both stamps come from one reading of the clock, so they are equal and not merely close.
  EXPECT_EQ(std::get<3>(c2), std::get<6>(c2));
  EXPECT_FALSE(std::get<5>(c2));
  // A given seq replaces the stored one even when it is lower, here 3 over 9; no maximum is taken.
  // JSON null is a pending value of its own, unlike nullopt, and opened_at keeps its earlier time.
  ASSERT_TRUE(env.run(storage::upsert_conversation(s, "group:g", "w2", 3, json::object(), json(nullptr), false)).ok());
  auto c3 = cols();
  EXPECT_EQ(std::get<2>(c3), 3);
  EXPECT_EQ(std::get<3>(c3), std::get<3>(c2));
  auto got = value(env.run(storage::read_conversation(s, "group:g")));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->pending && got->pending->is_null());
  raw(env, s, "UPDATE conversations SET pending_json = 'nope'");
  got = value(env.run(storage::read_conversation(s, "group:g")));
  ASSERT_TRUE(got);
  // A broken pending value is dropped and the record is still returned. Broken meta_json, next,
  // makes the whole record read as absent.
  EXPECT_FALSE(got->pending);
  raw(env, s, "UPDATE conversations SET meta_json = 'nope'");
  EXPECT_FALSE(value(env.run(storage::read_conversation(s, "group:g"))));
}

// The index counts the html parts of a message in the order a walk meets them: a node first, then
// its children, then the children inside its tabs.
TEST_F(Ops, MessageReadsAndCardHtml) {
  auto card = json::parse(R"({"id":"m1","blocks":[{"type":"text","text":"hi"},
      {"type":"ui","spec":{"type":"html","html":"<a>","children":[{"type":"html","html":"<b>"},
       {"type":"box","tabs":[{"children":[{"type":"html","html":"<c>"}]}]}]}}]})");
  PageMessage m = msg("m1", 1);
  m.message_json = base::json::dump_compact(card);
  // Without a "blocks" list the walk starts at the message's own "ui".
  PageMessage ui = msg("m2", 2);
  ui.message_json = R"({"id":"m2","ui":{"type":"html","html":"<u>"}})";
  // A "blocks" list that is present but empty still wins, so the "ui" beside it is not used and
  // index 0 finds nothing.
  PageMessage empty = msg("m3", 3);
  empty.message_json = R"({"id":"m3","blocks":[],"ui":{"type":"html","html":"<no>"}})";
  ASSERT_TRUE(env.run(storage::merge_page(s, "group:g", {m, ui, empty}, {.has_older = false})).ok());
  std::vector<std::optional<std::string>> want = {"<a>", "<b>", "<c>", std::nullopt};
  // The last index is one past the end and gives nullopt, not an error.
  for (uint32_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(*env.run(storage::message_card_html(s, "group:g", "m1", i)), want[i]) << i;
  EXPECT_EQ(*env.run(storage::message_card_html(s, "group:g", "m2", 0)), "<u>");
  EXPECT_FALSE(*env.run(storage::message_card_html(s, "group:g", "m3", 0)));
  EXPECT_FALSE(*env.run(storage::message_card_html(s, "group:g", "nope", 0)));
  // Asks for 2 of the 3 messages. They come oldest first, so m3 is last, and has_older is true
  // because m1 is still in the store, even though the merge said the server has nothing older.
  auto page = value(env.run(storage::newest_page(s, "group:g", 2)));
  ASSERT_EQ(page.messages.size(), 2u);
  EXPECT_EQ(page.messages[1]["id"], "m3");
  EXPECT_TRUE(page.has_older);
}

DraftRecord draft(std::string conv, std::string ws, std::string text) {
  DraftRecord d;
  d.conv_stream_id = std::move(conv);
  d.workspace_id = std::move(ws);
  d.text = std::move(text);
  return d;
}

// A draft is kept if it has text that is not blank, a quote or a reply. Saving answers the stored
// draft, or nothing when it counts as empty.
TEST_F(Ops, DraftsSaveEmptyRemovesAndPreviewsListTexts) {
  struct Case {
    const char* name;
    DraftRecord d;
    bool stored;
  };
  // Mentions point into the text, so they alone do not keep a draft whose text is only white
  // space.
  auto with_mentions = draft("group:a", "w", " \t\n ");
  with_mentions.entities = {MentionEntity{"mention", "user", std::nullopt, "ann", 0, 3},
                            MentionEntity{"mention", "agent", "a1", "bot", 4, 3}};
  // What counts is that a quote is set, not what it holds: "" is a quote, nullopt is none.
  auto quote_only = draft("group:q", "w", "");
  quote_only.quote = "";
  auto reply_only = draft("group:r", "w", "   ");
  reply_only.reply_to = ReplyQuoteRef{"m1", "ann", "human", "hi"};
  std::vector<Case> cases = {
      {"blank text with mentions is empty", with_mentions, false},
      {"ideographic space is blank", draft("group:i", "w", "\u3000"), false},
      {"zero width space is text", draft("group:z", "w", "\u200b"), true},
      {"empty quote counts", quote_only, true},
      {"reply counts", reply_only, true},
  };
  for (auto& c : cases) {
    auto saved = value(env.run(storage::save_draft(s, c.d)));
    EXPECT_EQ(saved.has_value(), c.stored) << c.name;
    auto back = value(env.run(storage::read_draft(s, c.d.conv_stream_id)));
    ASSERT_EQ(back.has_value(), c.stored) << c.name;
    if (back) {
      EXPECT_EQ(back->text, c.d.text);
      EXPECT_EQ(back->quote, c.d.quote);
      EXPECT_EQ(back->reply_to, c.d.reply_to);
      // The caller has to get the same stamp that was stored, or its copy would seem to differ
      // from the one read back.
      EXPECT_EQ(back->updated_at, saved->updated_at);
      EXPECT_GT(back->updated_at, 0);
    }
  }
  // Previews list texts, so "group:q" is missing: it is stored, but its text is "". The three
  // spaces of "group:r" are a text and are listed unchanged.
  auto previews = value(env.run(storage::draft_previews(s, "w")));
  EXPECT_EQ(previews, (std::map<std::string, std::string>{{"group:r", "   "}, {"group:z", "\u200b"}}));
  // Saving under another space moves the draft.
  value(env.run(storage::save_draft(s, draft("group:z", "w2", "moved"))));
  EXPECT_FALSE(value(env.run(storage::draft_previews(s, "w"))).count("group:z"));
  // Stored JSON that does not read gives no mentions and keeps the rest.
  raw(env, s, "UPDATE drafts SET entities_json = '{bad', quote_json = '[1]' WHERE conv_stream_id = 'group:r'");
  // The two columns fail in different ways: '{bad' is no JSON at all, and '[1]' is JSON of the
  // wrong shape. Each costs only its own field.
  auto odd = value(env.run(storage::read_draft(s, "group:r")));
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->entities.empty());
  EXPECT_FALSE(odd->reply_to);
  EXPECT_EQ(odd->text, "   ");
  // Checked in "w2", where "group:z" was moved with the text "moved", so an empty list there shows
  // that a draft really went.
  ASSERT_TRUE(env.run(storage::clear_drafts(s)).ok());
  EXPECT_TRUE(value(env.run(storage::draft_previews(s, "w2"))).empty());
}

// Each row the store dates itself takes the time of the clock it was opened
// with, so a core on a virtual clock sees its own time in drafts, conversations
// and the list cache.
TEST(StoreClock, RowsAreStampedOnTheStoresClock) {
  StoreEnv env;
  constexpr int64_t kNow = 1'234'567;
  // The test keeps its own pointer to this clock, so it can change the time under the open store
  // further down.
  auto clock = std::make_shared<base::VirtualClock>(kNow);
  auto opened = Store::open_in_memory(env.rev, env.pool, clock);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Store s = *opened;
  EXPECT_EQ(s.wall_ms(), kNow);
  auto saved = value(env.run(storage::save_draft(s, draft("group:a", "w", "hi"))));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->updated_at, kNow);
  EXPECT_EQ(value(env.run(storage::read_draft(s, "group:a")))->updated_at, kNow);
  ASSERT_TRUE(env.run(storage::upsert_conversation(s, "group:a", "w", 1, json::object(), std::nullopt, true)).ok());
  auto stamps = value(env.run(s.read([](Connection& c) {
    auto st = c.prepare("SELECT opened_at, updated_at FROM conversations");
    st.step();
    return std::make_pair(st.i64(0), st.i64(1));
  })));
  // Equality with kNow is exact because a virtual clock does not move by itself.
  EXPECT_EQ(stamps, std::make_pair(kNow, kNow));
  value(env.run(list_cache::put(s, "w", "/api/app/agents", "[1]")));
  EXPECT_EQ(value(env.run(list_cache::get(s, "w", "/api/app/agents")))->fetched_at, kNow);
  // Before the epoch a stamp is 0, as every other stamp of the core.
  clock->set_wall_ms(-5);
  EXPECT_EQ(s.wall_ms(), 0);
}

// Drafts exist nowhere but here, while the list cache can be fetched again; so a rebuild carries
// the first over and drops the second.
TEST(StoreRebuild, DraftsSurviveAVersionChangeOnOpen) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  {
    auto s = env.open(db);
    value(env.run(storage::save_draft(s, draft("group:a", "w", "keep"))));
    value(env.run(list_cache::put(s, "w", "/x", "{}")));
    // The store has to be closed before a bare connection changes the same file.
    env.run(s.close(1s));
  }
  {
    auto c = Connection::open(db.string(), Connection::kWriterFlags);
    // Only the version number is changed; the tables stay as the first store wrote them. What is
    // missing afterwards was therefore dropped by the next open.
    c.exec("PRAGMA user_version = 6");
  }
  auto s = env.open(db);
  EXPECT_EQ(value(env.run(storage::read_draft(s, "group:a")))->text, "keep");
  EXPECT_FALSE(value(env.run(list_cache::get(s, "w", "/x"))));
  env.run(s.close(1s));
}

// `hits` are message ids in the expected order, newest first.
struct SearchCase {
  const char* name;
  std::string query;
  std::optional<std::string> conv;
  std::vector<std::string> hits;
};

// Queries of two characters are matched with LIKE, longer ones through the full-text index. Either
// way the query is plain text, so % and _ are no wildcards and quotes, OR and NOT are no
// operators.
TEST_F(Ops, LocalSearchPhrasesAndEscapes) {
  auto put_conv = [&](const char* id, const char* ws, const char* meta) {
    ASSERT_TRUE(env.run(storage::upsert_conversation(s, id, ws, std::nullopt, json::parse(meta), std::nullopt, false)).ok());
  };
  // The title used is the first line only, without the carriage return. "group:b" has an empty
  // "content", so its name comes from the peer.
  put_conv("group:a", "w", R"({"title":"First line\r\nsecond"})");
  put_conv("group:b", "w", R"({"content":"","peer":{"name":"Peer Name"}})");
  put_conv("group:o", "other", R"({"title":"elsewhere"})");
  // Without a seq, the given time is the only thing that sets these messages apart in age. Times
  // run from 1 to 9 over all conversations, which fixes the order of the hits.
  auto m = [](const char* id, const char* text, int64_t at) {
    PageMessage p = msg(id, std::nullopt, at);
    p.plain_text = text;
    return p;
  };
  ASSERT_TRUE(env.run(storage::merge_page(s, "group:a",
                                          {m("a1", "100% sure_thing", 1), m("a2", "100 percent", 2),
                                           m("a3", "say \"hi\" now", 3), m("a4", "AND OR NOT *", 4),
                                           m("a5", std::string(200, 'x').c_str(), 5), m("a6", "ñé", 6)},
                                          {.has_older = false}))
                  .ok());
  ASSERT_TRUE(env.run(storage::merge_page(s, "group:b", {m("b1", "100% elsewhere too", 7)}, {.has_older = false})).ok());
  ASSERT_TRUE(env.run(storage::merge_page(s, "group:o", {m("o1", "100% other space", 8)}, {.has_older = false})).ok());
  // This conversation has messages but no record, so nothing ties it to space "w" and n1 is in
  // none of the results, though its text matches "100%".
  ASSERT_TRUE(env.run(storage::merge_page(s, "group:none", {m("n1", "100% no record", 9)}, {.has_older = false})).ok());
  std::vector<SearchCase> cases = {
      {"like: percent is literal", "0%", std::nullopt, {"b1", "a1"}},
      {"like: underscore is literal", "e_", std::nullopt, {"a1"}},
      {"like: two wide characters", "ñé", std::nullopt, {"a6"}},
      {"fts: phrase with quotes", "\"hi\"", std::nullopt, {"a3"}},
      {"fts: operators as text", "OR NOT *", std::nullopt, {"a4"}},
      {"fts: one conversation", "100%", std::string("group:a"), {"a1"}},
      {"fts: space filter", "100%", std::nullopt, {"b1", "a1"}},
  };
  for (const auto& c : cases) {
    // The length is counted in characters and not in bytes: "ñé" is two characters but four bytes,
    // and by bytes it would take the wrong path. As for "0%", an unescaped % would also let in a2,
    // "100 percent".
    storage::LocalSearchQuery q{c.query, "w", c.conv, base::utf8::char_count(c.query), 30};
    auto hits = value(env.run(s.read([q](Connection& conn) { return storage::search_local(conn, q); })));
    std::vector<std::string> got;
    for (auto& h : hits) got.push_back(h.message_id);
    EXPECT_EQ(got, c.hits) << c.name;
  }
  // A limit of 1, and a message of 200 characters: the snippet is cut to 160.
  storage::LocalSearchQuery q{"xxx", "w", std::nullopt, 3, 1};
  auto hits = value(env.run(s.read([q](Connection& conn) { return storage::search_local(conn, q); })));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(base::utf8::char_count(hits[0].snippet), 160u);
  EXPECT_EQ(hits[0].conversation_title, "First line");
  q = {"100%", "w", std::string("group:b"), 4, 100};
  hits = value(env.run(s.read([q](Connection& conn) { return storage::search_local(conn, q); })));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].conversation_title, "Peer Name");
  // A record whose meta_json does not parse has no title but the stream id, and
  // breaks no search: both the LIKE and the index path still answer.
  raw(env, s, "UPDATE conversations SET meta_json = '{broken' WHERE conv_stream_id = 'group:b'");
  for (const char* query : {"0%", "100%"}) {
    q = {query, "w", std::nullopt, base::utf8::char_count(query), 30};
    auto found = env.run(s.read([q](Connection& conn) { return storage::search_local(conn, q); }));
    ASSERT_TRUE(found.ok()) << query << ": " << found.error().to_string();
    // Newest first, so b1 at time 7 precedes a1 at time 1. Only the title of the broken record
    // changes; the other hit keeps its own.
    ASSERT_EQ(found->value.size(), 2u) << query;
    EXPECT_EQ(found->value[0].message_id, "b1");
    EXPECT_EQ(found->value[0].conversation_title, "group:b");
    EXPECT_EQ(found->value[1].conversation_title, "First line");
  }
  // The escape character is escaped too. Otherwise a backslash typed by the user would take away
  // the meaning of the character after it.
  EXPECT_EQ(storage::escape_like("a%b_c\\d"), "a\\%b\\_c\\\\d");
  // `hits` is still the answer from before meta_json was broken, so the title here is "Peer Name"
  // and not the stream id.
  EXPECT_EQ(storage::to_value(hits[0]).dump(),
            R"({"conv_stream_id":"group:b","conversation_title":"Peer Name","created_at":7,"message_id":"b1","sender_name":"ann","snippet":"100% elsewhere too"})");
}

namespace eviction = desktop_core::storage::eviction;

// Makes n rows at positions 0 to n-1. The listed indexes get a seq equal to the index, so an
// expected cut can be read as either.
std::vector<eviction::EvictionRow> erows(size_t n, std::vector<size_t> with_seq) {
  std::vector<eviction::EvictionRow> out(n);
  for (size_t i = 0; i < n; ++i) out[i].position = static_cast<int64_t>(i);
  for (auto i : with_seq) out[i].seq = static_cast<int64_t>(i);
  return out;
}

// A cut has to fall on a row with a seq, because the gap left before the oldest kept row is
// recorded as a seq. Index 0 is no answer, since cutting there would drop nothing.
TEST(Eviction, CutIndexChoosesTheNewestSeqUpToTheCut) {
  std::vector<size_t> all61(61);
  for (size_t i = 0; i < 61; ++i) all61[i] = i;
  // The last argument is the row count less 60: 61 rows give 1, and 200 rows give 140.
  EXPECT_EQ(eviction::cut_index(erows(61, all61), 2000, 1), 1u);
  // Of the marked rows 0, 50 and 150, the newest one not past 140 is 50. Without 50 only 0 is
  // left, which means no cut.
  EXPECT_EQ(eviction::cut_index(erows(200, {0, 50, 150}), 2000, 140), 50u);
  EXPECT_FALSE(eviction::cut_index(erows(200, {0, 150}), 2000, 140));
  // Here the second argument limits how far the search goes: 150 is within 2000 rows but not
  // within 100, where only row 0 is marked.
  EXPECT_EQ(eviction::find_last_marked(erows(200, {0, 150}), 2000), 150u);
  EXPECT_FALSE(eviction::find_last_marked(erows(200, {0, 150}), 100));
  EXPECT_FALSE(eviction::find_last_marked(erows(5, {0}), 2000));
}

TEST_F(Ops, EvictionTrimsOldestFirstAndSparesShownStreams) {
  // Three conversations of 100 rows with a seq each, one shown in a window.
  for (int conv = 0; conv < 3; ++conv) {
    std::vector<PageMessage> page;
    for (int i = 0; i < 100; ++i) {
      page.push_back(msg(fmt::format("c{}m{}", conv, i), i + 1));
      // Filler to give the rows some size. It is not JSON, which does no harm because this test
      // reads no message body back.
      page.back().message_json = std::string(1000, 'j');
    }
    auto id = fmt::format("group:c{}", conv);
    // Only c2 is marked as opened, so c0 has the older opened_at and is trimmed, and later
    // deleted, before it.
    ASSERT_TRUE(env.run(storage::upsert_conversation(s, id, "w", std::nullopt, json::object(), std::nullopt, conv == 2)).ok());
    ASSERT_TRUE(env.run(storage::merge_page(s, id, page, {.has_older = false})).ok());
  }
  eviction::EvictionBudget budget{1, 1, 5000};
  std::set<std::string> shown = {"group:c1"};
  auto report = value(env.run(s.write([budget, shown](Connection& c) { return eviction::evict(c, budget, shown); })));
  // c0 and c2 trimmed to 60 (80 rows), then c0 deleted whole (60); the last candidate never is.
  EXPECT_EQ(report.rows_dropped, 140u);
  // Only c0 and c2 lost rows, yet the count is 3: c0 is counted once for the trim and once more
  // for the deletion.
  EXPECT_EQ(report.conversations_touched, 3u);
  auto left = value(env.run(s.read([](Connection& c) {
    std::map<std::string, int64_t> out;
    auto st = c.prepare("SELECT conv_stream_id, count(*) FROM messages GROUP BY conv_stream_id");
    while (st.step()) out[st.text(0)] = st.i64(1);
    return out;
  })));
  // The shown c1 keeps all 100 rows although the store is still over its budget.
  EXPECT_EQ(left, (std::map<std::string, int64_t>{{"group:c1", 100}, {"group:c2", 60}}));
  auto oldest = value(env.run(s.read([](Connection& c) {
    auto st = c.prepare("SELECT seq, gap_before_seq FROM messages WHERE conv_stream_id = 'group:c2' ORDER BY position LIMIT 1");
    st.step();
    return std::pair{st.opt_i64(0), st.opt_i64(1)};
  })));
  // Seqs run from 1 to 100, so dropping 40 rows leaves 41 as the oldest. Its gap mark is 41 too,
  // which tells a reader that history before it is missing here.
  EXPECT_EQ(oldest.first, 41);
  EXPECT_EQ(oldest.second, 41);
  // The allowance bounds a pass: max_rows 0 lets one row go.
  budget.max_rows = 0;
  // No stream is passed as shown this time, so c1 may lose rows as well.
  report = value(env.run(s.write([budget](Connection& c) { return eviction::evict(c, budget, {}); })));
  EXPECT_EQ(report.rows_dropped, 1u);
  // Within budget: nothing is read or deleted.
  budget = {};
  report = value(env.run(s.write([budget](Connection& c) { return eviction::evict(c, budget, {}); })));
  EXPECT_EQ(report.rows_dropped, 0u);
  // The size is reported even when nothing had to go.
  EXPECT_GT(report.size_after, 0u);
}

TEST(InboxRows, KeysRecordsAndSelectors) {
  // The prefix is matched by case, so "Agent:a" is refused. A thread id is refused too, although
  // it is a valid stream id.
  EXPECT_TRUE(inbox::parse_row_key("agent:a"));
  for (const char* bad : {"agent:", "group:   ", "thread:g:r", "Agent:a"}) {
    auto r = inbox::parse_row_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              std::string("inbox row_key must be agent:<id> | group:<id> | direct:<id>, got `") + bad + "`");
  }
  auto row = inbox::row_from_json(json::parse(
      R"({"kind":"session","agent":{"id":"a1"},"session_id":"s1","peer":{"user_id":"u"},"last_activity_at":1.5})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->row_key, "agent:a1");
  EXPECT_EQ(row->session_id, "s1");
  EXPECT_EQ(row->peer_user_id, "u");
  EXPECT_EQ(row->last_activity_at, 0);
  EXPECT_FALSE(inbox::row_from_json(json::parse(R"({"kind":"session"})")));
  // An id must be a string: the number 7 is not turned into "7", and json_id below treats 1 the
  // same way.
  EXPECT_FALSE(inbox::row_from_json(json::parse(R"({"kind":"group","group_id":7})")));
  // The pair is a column and the value to look for: the bare "s1" for a session, but the whole
  // "group:g" for a group.
  EXPECT_EQ(inbox::row_selector_for_stream("session:s1"), (std::pair<std::string, std::string>{"session_id", "s1"}));
  EXPECT_EQ(inbox::row_selector_for_stream("group:g"), (std::pair<std::string, std::string>{"row_key", "group:g"}));
  EXPECT_EQ(inbox::row_selector_for_stream("thread:g:r"), std::nullopt);
  EXPECT_EQ(inbox::json_id(nlohmann::json{{"id", 1}}), std::nullopt);
}

}  // namespace
