/*
 * Runs the outbox against a real SQLite file and checks queueing, retry, failure, sweeping,
 * matching with server pages and the stored JSON form. Asynchronous outbox and storage calls go
 * through the test environment's run, which hands back a Result, and the in-memory view is then
 * read with list, find and similar calls. Where a test calls reopen, the store and outbox are
 * rebuilt from the file, so later checks show what was committed rather than what memory held.
 * Time comes from a virtual clock, and later moments are passed in as arguments. The last tests
 * work without the fixture, on entry text and on table creation at open.
 */
#include "desktop-core/outbox/outbox.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/storage/tests/fixture.h"

namespace {

using namespace store_test;
using desktop_core::DraftRecord;
using desktop_core::Error;
using desktop_core::ErrorCategory;
using desktop_core::Result;
namespace outbox = desktop_core::outbox;
namespace storage = desktop_core::storage;
using desktop_core::OutboxItem;
using outbox::Outbox;
using outbox::PageMessage;

// Unwraps a Result that must hold a value. The function returns T, so gtest's ASSERT macros cannot
// be used; with no value to give back it records the error text and aborts, which ends the whole
// test process, not just the current test.
template <class T>
T ok(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    std::abort();
  }
  return std::move(*r);
}
// The ASSERT here returns from this helper alone, so after a failure the calling test is marked
// failed but keeps running.
void ok(Result<void> r) { ASSERT_TRUE(r.ok()) << r.error().to_string(); }

// Leaves local_id and status unset. The item that enqueue returns carries an id and lists as
// sending; the entry text test does not enqueue, so it fills those fields by hand.
OutboxItem msg(std::string conv, std::string text) {
  OutboxItem m;
  m.workspace_id = "W";
  m.conv_stream_id = std::move(conv);
  m.content = std::move(text);
  return m;
}

// Members are destroyed in reverse order, so the box goes before the store it was built from, and
// the store goes before the directory and environment. Keep that order when adding fields.
struct OutboxTest : ::testing::Test {
  StoreEnv env;
  TempDir dir;
  // Outlives reopen, so times taken before and after a restart come from one clock.
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::optional<storage::Store> store;
  std::shared_ptr<Outbox> box;

  void SetUp() override { reopen(); }
  // A new outbox on the same file, as after a restart.
  void reopen() {
    // The box is dropped before the store it was built on, and the old store is gone before the
    // same file is opened again. Without these resets, env.open would run while the previous store
    // still existed.
    box.reset();
    store.reset();
    store = env.open(dir.path / "db.sqlite");
    box = std::make_shared<Outbox>(*store, clock);
    // A new box shows the file's entries after load, so tests that build their own Outbox on an
    // existing file call it too.
    ok(env.run(box->load()));
  }
  // Queues with the draft flag off, so drafts are untouched, and returns the item for its
  // local_id.
  desktop_core::OutboxItem send(std::string conv, std::string text) {
    return ok(env.run(box->enqueue(msg(std::move(conv), std::move(text)), false)));
  }
  // Renders entries as content:status in list order, such as "one:sent", so one comparison checks
  // which entries exist, their order and their state.
  std::vector<std::string> statuses(const std::string& conv) {
    std::vector<std::string> out;
    for (auto& i : box->list(conv)) out.push_back(i.content + ":" + i.status);
    return out;
  }
};

TEST_F(OutboxTest, EveryChangeSurvivesAReopen) {
  auto a = send("group:g", "one");
  auto b = send("group:g", "two");
  auto c = send("session:s", "three");
  // Noted for the first item alone, so the checks after the reopen can tell a stored true from a
  // stored false.
  ok(env.run(box->note_post_started(a.local_id)));
  ok(env.run(box->mark_sent(a.local_id, std::string("m1"))));
  ok(env.run(box->mark_failed(b.local_id, Error::with_category(ErrorCategory::kHost, "busy", "later", true), false)));
  reopen();
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"one:sent", "two:failed"}));
  auto ea = box->find(a.local_id);
  ASSERT_TRUE(ea);
  EXPECT_EQ(ea->server_message_id, "m1");
  EXPECT_TRUE(ea->post_started);
  EXPECT_TRUE(ea->sent_at_ms);
  auto eb = box->find(b.local_id);
  ASSERT_TRUE(eb && eb->item.error);
  EXPECT_EQ(eb->item.error->code, "busy");
  EXPECT_TRUE(eb->item.error->retryable);
  EXPECT_FALSE(eb->post_started);
  EXPECT_EQ(box->claimed_ids(), (std::set<std::string>{"m1"}));
  // group:g holds one sent and one failed entry, so it has nothing pending; session:s still has a
  // sending item and is reported with its workspace.
  EXPECT_EQ(box->pending_conversations(), (std::vector<std::pair<std::string, std::string>>{{"W", "session:s"}}));
  // A retry moves it behind what was queued after it, and that order is kept too.
  auto d = send("group:g", "four");
  ok(env.run(box->retry(b.local_id)));
  reopen();
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"one:sent", "four:sending", "two:sending"}));
  // The sent entry at the front is skipped, and "four" now comes before the retried "two".
  EXPECT_EQ(box->next_to_send("group:g")->item.local_id, d.local_id);
  // Queueing counts as the first attempt and the retry as the second.
  EXPECT_EQ(box->find(b.local_id)->attempts, 2u);
  (void)c;
}

TEST_F(OutboxTest, EnqueueRemovesTheDraftInTheSameCommit) {
  DraftRecord d;
  d.conv_stream_id = "group:g";
  d.workspace_id = "W";
  d.text = "hello";
  ASSERT_TRUE(env.run(storage::save_draft(*store, d)).ok());
  // A draft in another conversation shows that the removal is limited to the conversation being
  // queued to.
  ASSERT_TRUE(env.run(storage::save_draft(*store, DraftRecord{"group:h", "W", "keep", {}, {}, {}, 0})).ok());
  ok(env.run(box->enqueue(msg("group:g", "hello"), true)));
  EXPECT_FALSE(env.run(storage::read_draft(*store, "group:g"))->value);
  EXPECT_TRUE(env.run(storage::read_draft(*store, "group:h"))->value);
  // Without the flag the draft stays.
  ok(env.run(box->enqueue(msg("group:h", "x"), false)));
  EXPECT_TRUE(env.run(storage::read_draft(*store, "group:h"))->value);
}

TEST_F(OutboxTest, AFailedCommitChangesNothing) {
  auto a = send("group:g", "one");
  auto r = env.run(store->write([](Connection& c) {
    // Dropping the table under a live box makes its next writes fail in SQL while its memory still
    // holds the entry.
    c.exec("DROP TABLE outbox");
    return storage::Nothing{};
  }));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(env.run(box->mark_sent(a.local_id, std::string("m1"))).ok());
  EXPECT_FALSE(env.run(box->enqueue(msg("group:g", "two"), false)).ok());
  // Memory may change only once the commit has succeeded. If it were updated first, this would
  // list "one:sent" or an extra "two", and m1 would count as claimed with nothing stored to back
  // it.
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"one:sending"}));
  EXPECT_TRUE(box->claimed_ids().empty());
}

TEST_F(OutboxTest, RetryOfASentItemAnswersItUnchanged) {
  auto a = send("group:g", "one");
  ok(env.run(box->mark_sent(a.local_id, std::string("m1"))));
  // A retry that arrives after the message was sent must not queue it again, or it would be posted
  // twice. The call succeeds, attempts stays at 1 and nothing is left to send.
  auto r = ok(env.run(box->retry(a.local_id)));
  EXPECT_EQ(r.item.status, "sent");
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(box->next_to_send("group:g"), std::nullopt);
  auto missing = env.run(box->retry("obx_nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "outbox_item_not_found");
  EXPECT_EQ(missing.error().category, ErrorCategory::kNotFound);
  EXPECT_EQ(missing.error().message, "outbox item `obx_nope` does not exist");
}

// An hour's wait or a long absence lets go only of what the server holds;
// unsent messages stay, failed and retryable.
TEST_F(OutboxTest, SweepAndClearDropOnlySentEntries) {
  auto sent = send("group:g", "sent");
  auto unsent = send("group:g", "unsent");
  auto failed = send("group:g", "failed");
  // A send can succeed without a server id; the entry still becomes sent.
  ok(env.run(box->mark_sent(sent.local_id, std::nullopt)));
  // The final true marks this failure as already seen, so the later count of unseen failures is 1,
  // for the swept item alone.
  ok(env.run(box->mark_failed(failed.local_id, Error::validation("x", "y"), true)));
  int64_t t0 = clock->wall_ms();
  auto due = ok(env.run(box->sweep_due(t0 + outbox::kDueMs)));  // exactly an hour: kept
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].item.local_id, unsent.local_id);
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"sent:sent", "unsent:sending", "failed:failed"}));
  // One millisecond past the limit the outcome flips: nothing is returned, the sent entry is
  // dropped and the unsent one becomes a retryable failure the user has not seen.
  due = ok(env.run(box->sweep_due(t0 + outbox::kDueMs + 1)));
  EXPECT_TRUE(due.empty());
  reopen();
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"unsent:failed", "failed:failed"}));
  auto e = box->find(unsent.local_id);
  ASSERT_TRUE(e && e->item.error);
  EXPECT_TRUE(e->item.error->retryable);
  EXPECT_FALSE(e->failure_seen);
  ASSERT_EQ(box->unseen_failures().size(), 1u);

  auto fresh = send("group:h", "fresh");
  auto gone = send("group:h", "gone");
  ok(env.run(box->mark_sent(gone.local_id, std::string("m9"))));
  // Clear treats entries by status, whatever their age: "gone" is sent and dropped, "fresh" is
  // sending and becomes failed, and the two older failures in group:g stay as they are.
  ok(env.run(box->clear()));
  reopen();
  EXPECT_EQ(statuses("group:h"), (std::vector<std::string>{"fresh:failed"}));
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"unsent:failed", "failed:failed"}));
  // The entry keeps its local_id through the failure, so a retry by that id makes it next to send
  // again.
  ok(env.run(box->retry(fresh.local_id)));
  EXPECT_EQ(box->next_to_send("group:h")->item.local_id, fresh.local_id);
}

TEST_F(OutboxTest, PageMatchingClaimsEachServerMessageOnce) {
  int64_t t = clock->wall_ms();
  auto a = send("group:g", "ok");
  auto b = send("group:g", "ok");
  auto c = send("group:g", "other");
  ok(env.run(box->note_post_started(a.local_id)));
  // Two queued items share the text "ok". The first takes s1, which sits exactly on the slack
  // limit, while "old" is one millisecond too early. The second finds s1 already claimed and takes
  // s2. "other" matches no text and stays queued.
  std::vector<PageMessage> page = {
      {"old", "ok", t - outbox::kMatchSlackMs - 1},  // older than the first attempt allows
      {"s1", "ok", t - outbox::kMatchSlackMs},
      {"s2", "ok", t + 5},
  };
  auto m1 = ok(env.run(box->claim_delivered(a.local_id, page)));
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->id, "s1");
  auto m2 = ok(env.run(box->claim_delivered(b.local_id, page)));
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->id, "s2");
  EXPECT_FALSE(ok(env.run(box->claim_delivered(c.local_id, page))));
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"other:sending"}));
  // Claims are kept across a restart while entries remain...
  reopen();
  EXPECT_EQ(box->claimed_ids(), (std::set<std::string>{"s1", "s2"}));
  // ...and let go once the outbox is empty.
  ok(env.run(box->remove(c.local_id)));
  reopen();
  EXPECT_TRUE(box->claimed_ids().empty());

  // A known server id matches only that message, whatever the text.
  auto d = send("group:g", "typed");
  ok(env.run(box->mark_sent(d.local_id, std::string("s7"))));
  auto entry = *box->find(d.local_id);
  EXPECT_FALSE(box->match_in_page({{"s8", "typed", t}}, entry));
  // The timestamp 0 is also what page_messages gives for a message without a usable time, so a
  // match by id must hold without one.
  EXPECT_EQ(box->match_in_page({{"s8", "typed", t}, {"s7", "changed", 0}}, entry)->id, "s7");
}

// Many sends at once push the first answered ones out of the newest page: one
// queued before a message a page showed is older than that page and settles;
// one with no answered id waits for the grace.
TEST_F(OutboxTest, AnAnsweredSendQueuedBeforeOneAPageShowedSettles) {
  auto early = send("group:g", "early");
  auto unanswered = send("group:g", "no id");
  auto late = send("group:g", "late");
  auto after = send("group:g", "after");
  ok(env.run(box->mark_sent(early.local_id, std::string("s1"))));
  ok(env.run(box->mark_sent(unanswered.local_id, std::nullopt)));
  ok(env.run(box->mark_sent(late.local_id, std::string("s3"))));
  ok(env.run(box->mark_sent(after.local_id, std::string("s4"))));
  int64_t now = clock->wall_ms();
  // The page shows s3, so "late" is matched and leaves. "early" was queued before it and has an
  // id, so it settles as well. "no id" has nothing to prove delivery, and "after" was queued
  // later, so it may just not be on the page yet. The time passed is now, so no grace has run out.
  ok(env.run(box->settle_sent("group:g", {{"s3", "late", now}}, false, now)));
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"no id:sent", "after:sent"}));
  // A later pass whose page shows nothing of it still knows how far pages went.
  auto between = send("group:g", "between");
  ok(env.run(box->mark_sent(between.local_id, std::string("s5"))));
  // Showing s4 moves the known point forward to "after", which leaves; "between" was queued behind
  // it and stays.
  ok(env.run(box->settle_sent("group:g", {{"s4", "after", now}}, false, now)));
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"no id:sent", "between:sent"}));
}

TEST_F(OutboxTest, SettleSentFollowsTheGraceAndStreamingRules) {
  auto a = send("group:g", "matched");
  auto b = send("group:g", "unmatched");
  auto c = send("group:g", "still sending");
  ok(env.run(box->mark_sent(a.local_id, std::nullopt)));
  ok(env.run(box->mark_sent(b.local_id, std::nullopt)));
  int64_t now = clock->wall_ms();
  std::vector<PageMessage> page = {{"p1", "matched", now}};
  // later_ms is the time since the items were marked sent, and left is what must remain after the
  // pass.
  struct Case {
    bool streaming;
    bool final_pass;
    int64_t later_ms;
    std::vector<std::string> left;
  };
  for (const auto& k : std::vector<Case>{
           {false, false, 59'999, {"unmatched:sent", "still sending:sending"}},
           {true, true, 120'000, {"unmatched:sent", "still sending:sending"}},
           {false, false, 60'000, {"still sending:sending"}},
       }) {
    reopen();
    // Set after reopen, because that call has just built a new box.
    box->set_streaming("group:g", k.streaming);
    ok(env.run(box->settle_sent("group:g", page, k.final_pass, now + k.later_ms)));
    EXPECT_EQ(statuses("group:g"), k.left) << k.later_ms;
    // Put the two back for the next case.
    if (!box->find(a.local_id)) {
      ok(env.run(store->write([](Connection& c) {
        // This clears the claim on p1 in the file alone; the reopen at the top of the loop makes
        // the box read the empty table, so p1 can be matched again.
        c.exec("DELETE FROM outbox_claimed");
        return storage::Nothing{};
      })));
    }
    // With two left, the unmatched item is still queued and the next case runs on the same
    // entries.
    if (k.left.size() == 2) continue;
    a = send("group:g", "matched");
    b = send("group:g", "unmatched");
    ok(env.run(box->mark_sent(a.local_id, std::nullopt)));
    ok(env.run(box->mark_sent(b.local_id, std::nullopt)));
  }
  (void)c;
}

TEST_F(OutboxTest, PageMessagesReadTheViewersOwnMessages) {
  auto group = nlohmann::json::parse(R"([
    {"id":"1","content":"mine","created_at":5,"sender":{"kind":"user","id":"u1"}},
    {"id":"2","content":"theirs","created_at":6,"sender":{"kind":"user","id":"u2"}},
    {"id":"3","content":"bot","sender":{"kind":"agent","id":"u1"}},
    {"content":"no id","created_at":1.5,"sender":{"kind":"user","id":"u1"}},
    "not an object"
  ])");
  // Sender kind and id must both fit: message 3 has the viewer's id but is from an agent. A
  // missing id becomes an empty string, the fractional time 1.5 becomes 0, and the array element
  // that is not an object is skipped.
  EXPECT_EQ(outbox::page_messages(group, false, "u1"),
            (std::vector<PageMessage>{{"1", "mine", 5}, {"", "no id", 0}}));
  auto session = nlohmann::json::parse(R"([
    {"id":"a","author":"human","createdAt":9,"blocks":[{"type":"image"},{"type":"text","text":"hi"}]},
    {"id":"b","author":"agent","createdAt":9,"blocks":[{"type":"text","text":"yo"}]},
    {"id":"c","author":"human","blocks":[]}
  ])");
  // In a session the human author counts as the viewer, with no id compared. The text comes from
  // the text block, past the image; empty blocks give empty text and a missing time gives 0.
  EXPECT_EQ(outbox::page_messages(session, true, "u1"), (std::vector<PageMessage>{{"a", "hi", 9}, {"c", "", 0}}));
  // Input that is not an array gives an empty list rather than an error.
  EXPECT_TRUE(outbox::page_messages(nlohmann::json::object(), false, "u1").empty());
}

TEST_F(OutboxTest, UnreadableRowsAreSkippedAtLoad) {
  auto a = send("group:g", "good");
  ok(env.run(store->write([](Connection& c) {
    // One row is not JSON and the other parses but has an unknown status; neither may keep the
    // good row from loading. These inserts name no columns, so they depend on the table's column
    // count and order and must change with it.
    c.exec("INSERT INTO outbox VALUES ('obx_bad', 'W', 'group:g', 99, '{not json')");
    c.exec("INSERT INTO outbox VALUES ('obx_bad2', 'W', 'group:g', 100, '{\"item\":{\"status\":\"odd\"}}')");
    return storage::Nothing{};
  })));
  reopen();
  EXPECT_EQ(statuses("group:g"), (std::vector<std::string>{"good:sending"}));
  (void)a;
}

// A row as stored by earlier versions reads back into the one record, shows
// JavaScript the same item (the dictation flag stays out of it) and is written
// back in the same form.
TEST_F(OutboxTest, AStoredRowReadsBackAndIsWrittenInItsOwnForm) {
  const nlohmann::json row = nlohmann::json::parse(R"({
    "item": {"local_id": "obx_0123456789abcdef0123456789abcdef", "conv_stream_id": "thread:g1:r1",
             "workspace_id": "W", "content": "hello @Ann",
             "entities": [{"type": "mention", "kind": "member", "id": "u1", "name": "Ann", "offset": 6, "length": 4}],
             "attachment_ids": ["att_1"],
             "attachments_preview": [{"id": "att_1", "name": "a.png", "mime_type": "image/png", "size_bytes": 3,
                                      "url": "app://corvane/_media/files/k", "width": 2, "height": 1}],
             "reply_to": {"message_id": "m7", "sender_name": "Bo", "sender_kind": "user", "excerpt": "earlier"},
             "thread_root_id": "r1", "status": "failed",
             "error": {"category": "network", "code": "connect", "message": "down", "retryable": true},
             "created_at": 1700000000000},
    "error_status": 503, "queued_at_ms": 1699999990000, "match_from_ms": 1699999990000, "attempts": 2,
    "has_voice_input": true, "failure_seen": false, "post_started": true})");
  // Written past the box, straight into the table, so the box learns of the row at the reopen
  // below.
  ok(env.run(store->write([text = base::json::dump_compact(row)](Connection& c) {
    auto st = c.cached("INSERT INTO outbox (local_id, workspace_id, conv_stream_id, queue_pos, entry_json) "
                       "VALUES ('obx_0123456789abcdef0123456789abcdef', 'W', 'thread:g1:r1', 7, ?1)");
    st.bind(1, text);
    st.run();
    return storage::Nothing{};
  })));
  reopen();
  auto e = box->find("obx_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(e);
  const OutboxItem& item = e->item;
  EXPECT_TRUE(item.has_voice_input);
  EXPECT_EQ(item.reply_to->message_id, "m7");
  EXPECT_EQ(item.attachments_preview.at(0).width, 2u);
  ASSERT_TRUE(item.error);
  // The HTTP status is stored as error_status beside the item, not within its error, and is joined
  // to the error on reading. The item shown to JavaScript therefore lacks it.
  EXPECT_EQ(item.error->http_status, 503);
  EXPECT_EQ(e->attempts, 2u);

  nlohmann::json shown = row["item"];
  EXPECT_EQ(desktop_core::to_value(item), shown);
  EXPECT_EQ(outbox::entry_to_json(*e), row);

  // A change writes the row in the form it was read from.
  ok(env.run(box->mark_seen("thread:g1:r1")));
  auto stored = env.run(store->read([](Connection& c) {
    auto st = c.cached("SELECT entry_json FROM outbox");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }));
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->value.size(), 1u);
  nlohmann::json seen = row;
  seen["failure_seen"] = true;
  // Compares parsed values, so member order does not matter here; the exact text is checked in the
  // next test.
  EXPECT_EQ(nlohmann::json::parse(stored->value[0]), seen);
}

// The stored text is written straight from the entry: it must be the compact
// form with members in byte order of their names (the form earlier versions
// stored), read back to the same entry, and hold JavaScript's item.
TEST(OutboxEntryText, IsTheSortedCompactFormAndReadsBack) {
  std::vector<outbox::OutboxEntry> table;
  outbox::OutboxEntry plain;
  plain.item = msg("group:g", "hello");
  plain.item.local_id = "obx_1";
  plain.item.status = "sending";
  plain.item.created_at = 1700000000000;
  plain.queued_at_ms = 1700000000000;
  plain.match_from_ms = 1700000000000;
  table.push_back(plain);
  outbox::OutboxEntry full = plain;
  // The nul is appended as its own string because one inside the literal would cut it short when
  // converted from a C string. The rest covers quotes, backslashes, control characters, multi-byte
  // UTF-8 and a slash, where two JSON writers could differ.
  full.item.content = "quote \" back \\ tab \t nul " + std::string(1, '\0') + " ctl \x1f é 😀 </script>";
  full.item.entities = {desktop_core::MentionEntity{"mention", "member", std::string("u1"), "Ann", 6, 4},
                        desktop_core::MentionEntity{"mention", "all", std::nullopt, "all", 0, 3}};
  full.item.attachment_ids = {"att_1", "att_\"2"};
  desktop_core::AttachmentPreview preview;
  preview.id = "att_1";
  preview.name = "a.png";
  preview.mime_type = "image/png";
  preview.size_bytes = 3;
  full.item.attachments_preview = {preview};
  full.item.reply_to = desktop_core::ReplyQuoteRef{};
  full.item.reply_to->message_id = "m7";
  full.item.thread_root_id = "r1";
  full.item.status = "failed";
  full.item.error = Error::with_category(ErrorCategory::kNetwork, "connect", "down", true);
  full.item.error->http_status = 503;
  full.item.error->retry_after_ms = 1500;
  full.item.created_at = -5;
  full.item.has_voice_input = true;
  full.server_message_id = "m\n9";
  full.sent_at_ms = 1700000000500;
  full.match_from_ms = -1;
  full.match_from_server_ms = 1700000000100;
  // The largest unsigned 32-bit value; written as a signed 32-bit number it would come out as -1.
  // The negative times above test the opposite case, where the sign must survive.
  full.attempts = 4294967295u;
  full.failure_seen = true;
  full.post_started = true;
  table.push_back(full);
  outbox::OutboxEntry error_without_status = plain;
  error_without_status.item.status = "failed";
  error_without_status.item.error = outbox::interrupted_error();
  table.push_back(error_without_status);

  for (const auto& e : table) {
    std::string text = outbox::entry_text(e);
    auto value = base::json::parse_value(text);
    ASSERT_TRUE(value) << text;
    // Parsing and dumping again yields the reference form, so a member out of order, a stray space
    // or a different escape in the hand-written text fails here.
    EXPECT_EQ(base::json::dump_compact(*value), text);
    EXPECT_EQ((*value)["item"], desktop_core::to_value(e.item)) << text;
    auto back = outbox::entry_from_json(*value);
    ASSERT_TRUE(back) << text;
    // These two are carried over rather than checked by the round trip; queue_pos has its own
    // column beside entry_json.
    back->attempt_started = e.attempt_started;
    back->queue_pos = e.queue_pos;
    EXPECT_EQ(back->item, e.item) << text;
    // Entry fields are compared one by one, so a field added to the entry needs a value in the
    // full case above and a line here.
    EXPECT_EQ(back->server_message_id, e.server_message_id);
    EXPECT_EQ(back->sent_at_ms, e.sent_at_ms);
    EXPECT_EQ(back->match_from_ms, e.match_from_ms);
    EXPECT_EQ(back->match_from_server_ms, e.match_from_server_ms);
    EXPECT_EQ(back->queued_at_ms, e.queued_at_ms);
    EXPECT_EQ(back->attempts, e.attempts);
    EXPECT_EQ(back->failure_seen, e.failure_seen);
    EXPECT_EQ(back->post_started, e.post_started);
  }
}

TEST(OutboxSchema, AVersion7StoreWithoutTheTableGetsItAtOpen) {
  StoreEnv env;
  TempDir dir;
  {
    auto s = env.open(dir.path / "db.sqlite");
    ASSERT_TRUE(env.run(s.write([](Connection& c) {
                      // The file keeps its version number while both tables vanish, so the next
                      // open has to notice the missing tables themselves. Enqueue at the end would
                      // fail without them.
                      c.exec("DROP TABLE outbox; DROP TABLE outbox_claimed;");
                      return storage::Nothing{};
                    }))
                    .ok());
  }
  auto s = env.open(dir.path / "db.sqlite");
  Outbox box(s, std::make_shared<base::VirtualClock>());
  ok(env.run(box.load()));
  EXPECT_TRUE(env.run(box.enqueue(msg("group:g", "x"), false)).ok());
}

TEST(OutboxSchema, ARebuildKeepsTheOutbox) {
  StoreEnv env;
  TempDir dir;
  auto clock = std::make_shared<base::VirtualClock>();
  std::string id;
  {
    auto s = env.open(dir.path / "db.sqlite");
    Outbox box(s, clock);
    // The id is copied out because the box and store end with this block, before the file is
    // opened again.
    id = ok(env.run(box.enqueue(msg("group:g", "x"), false))).local_id;
    ASSERT_TRUE(env.run(s.write([](Connection& c) {
                      // Makes the file claim schema version 6 at the next open. Whatever that open
                      // does to the other tables, the queued message must still be found by its
                      // id, since an unsent message exists nowhere else.
                      c.exec("PRAGMA user_version = 6");
                      return storage::Nothing{};
                    }))
                    .ok());
  }
  auto s = env.open(dir.path / "db.sqlite");
  Outbox box(s, clock);
  ok(env.run(box.load()));
  EXPECT_TRUE(box.find(id));
}

}  // namespace
