/*
 * Checks how pages of messages are merged into the rows stored for one conversation, and how the
 * newest page is read back. Most tests seed rows with put_row, call merge_page, then compare the
 * counts and the whole row list, because positions and gap markers matter as much as which
 * messages exist. One table covers placement rules on small inputs; separate tests build the
 * larger layouts that force rows to shift. The rest call find_segment_head, locate_page,
 * message_from_row and read_newest_page directly.
 */
#include "desktop-core/storage/timeline.h"

#include <gtest/gtest.h>

#include "desktop-core/storage/tests/fixture.h"

namespace {

using namespace store_test;
using namespace desktop_core::storage::timeline;
using O = std::optional<int64_t>;
const std::string kConv = "group:g";

// A row seeded before the merge, its fields in the order put_row takes them. RowView lists the
// same four values in the same order, so stored and expected rows can be read side by side.
struct Stored {
  std::string id;
  int64_t position;
  O seq;
  // The row's gap_before_seq marker. A value means that history is missing below this row; a page
  // read with that value as before_seq finds the row as its head.
  O gap;
};

// One merge: rows before, page and its info, expected counts as inserted, updated, deleted, and
// rows after. A row that is only shifted, or only loses its marker, counts as updated.
struct MergeCase {
  const char* name;
  std::vector<Stored> stored;
  std::vector<PageMessage> page;
  PageInfo info;
  MergeCounts counts;
  std::vector<RowView> after;
};

// Expected positions follow from place_page and shift_up. Centred page: the room between
// 10'000'000 and 11'000'000 is 999'999, so four messages start at 10'000'000 + (999'999 - 4) / 2 =
// 10'499'997. Split gap: three messages from 101 need hi to move by at least 2; the gap from 103
// to 1'000'000 leaves (999'896 - 2) / 2 = 499'947 spare on each side, so hi moves by 499'949 to
// 500'051 and far stays.
std::vector<MergeCase> merge_cases() {
  const O none;
  return {
      {"first page of an empty conversation",
       {},
       {msg("a", 5), msg("b", 6), msg("c", 7)},
       {.oldest_seq = 5, .has_older = true},
       {3, 0, 0},
       {{"a", 10'000'000, 5, 5}, {"b", 10'000'001, 6, none}, {"c", 10'000'002, 7, none}}},
      {"first message without a seq takes oldest_seq",
       {},
       {msg("a", none, 100), msg("b", none, 200)},
       {.oldest_seq = 40, .has_older = true, .has_newer = true},
       {2, 0, 0},
       {{"a", 10'000'000, 40, 40}, {"b", 10'000'001, none, none}}},
      {"same page again writes nothing",
       {{"a", 10'000'000, 5, 5}, {"b", 10'000'001, 6, none}, {"c", 10'000'002, 7, none}},
       {msg("a", 5), msg("b", 6), msg("c", 7)},
       {.oldest_seq = 5, .has_older = true},
       {0, 0, 0},
       {{"a", 10'000'000, 5, 5}, {"b", 10'000'001, 6, none}, {"c", 10'000'002, 7, none}}},
      {"newest page over stored rows adds the newest",
       {{"A", 100, 1, none}, {"B", 101, 2, none}, {"C", 102, 3, none}},
       {msg("B", 2), msg("C", 3), msg("D", 4)},
       {.oldest_seq = 2, .has_older = true},
       {1, 0, 0},
       {{"A", 100, 1, none}, {"B", 101, 2, none}, {"C", 102, 3, none}, {"D", 103, 4, none}}},
      {"newest page drops stored rows newer than it",
       {{"A", 100, 1, none}, {"B", 101, 2, none}, {"X", 102, 9, none}, {"Y", 103, 10, none}},
       {msg("A", 1), msg("B", 2)},
       {.oldest_seq = 1, .has_older = true},
       {0, 1, 2},
       {{"A", 100, 1, 1}, {"B", 101, 2, none}}},
      {"history page under a marker lands below its head",
       {{"H", 500, 20, 20}, {"I", 501, 21, none}},
       {msg("p", 17), msg("q", 18), msg("r", 19)},
       {.oldest_seq = 17, .before_seq = 20, .has_older = true, .has_newer = true},
       {3, 1, 0},
       {{"p", 497, 17, 17}, {"q", 498, 18, none}, {"r", 499, 19, none}, {"H", 500, 20, none}, {"I", 501, 21, none}}},
      {"history page that begins the conversation drops rows below the head",
       {{"old", 10, 2, none}, {"H", 500, 20, 20}},
       {msg("p", 18), msg("q", 19)},
       {.oldest_seq = 18, .before_seq = 20, .has_older = false, .has_newer = true},
       {2, 1, 1},
       {{"p", 498, 18, none}, {"q", 499, 19, none}, {"H", 500, 20, none}}},
      {"empty page under a marker completes the history",
       {{"old", 10, 2, none}, {"H", 500, 20, 20}, {"I", 501, 21, none}},
       {},
       {.before_seq = 20, .has_older = false, .has_newer = true},
       {0, 1, 1},
       {{"H", 500, 20, none}, {"I", 501, 21, none}}},
      {"empty page of an empty conversation deletes every stored row",
       {{"a", 1, 1, none}, {"b", 2, 2, none}},
       {},
       {},
       {0, 0, 2},
       {}},
      {"unjoined newer group page starts a segment",
       {{"a", 100, 9, none}, {"b", 101, 10, none}},
       {msg("x", 15), msg("y", 16)},
       {.oldest_seq = 15, .has_older = true, .has_newer = false},
       {2, 0, 0},
       {{"a", 100, 9, none}, {"b", 101, 10, none}, {"x", 1'000'101, 15, 15}, {"y", 1'000'102, 16, none}}},
      {"joined newer group page follows directly",
       {{"a", 100, 9, none}, {"b", 101, 10, none}},
       {msg("x", 11), msg("y", 12)},
       {.oldest_seq = 11, .has_older = true, .has_newer = false},
       {2, 0, 0},
       {{"a", 100, 9, none}, {"b", 101, 10, none}, {"x", 102, 11, none}, {"y", 103, 12, none}}},
      {"no room between neighbours shifts the rows above",
       {{"lo", 100, 10, none}, {"hi", 102, 30, none}, {"top", 150, 31, none}},
       {msg("p", 20), msg("q", 21), msg("r", 22)},
       {.oldest_seq = 20, .has_older = true, .has_newer = true},
       {3, 2, 0},
       {{"lo", 100, 10, none},
        {"p", 101, 20, 20},
        {"q", 102, 21, none},
        {"r", 103, 22, none},
        {"hi", 1'000'104, 30, none},
        {"top", 1'000'152, 31, none}}},
      {"a shift stops at the first wide gap and splits it",
       {{"lo", 100, 10, none}, {"hi", 102, 30, none}, {"hi2", 103, 31, none}, {"far", 1'000'000, 40, none},
        {"top", 1'000'001, 41, none}},
       {msg("p", 20), msg("q", 21), msg("r", 22)},
       {.oldest_seq = 20, .has_older = true, .has_newer = true},
       {3, 2, 0},
       {{"lo", 100, 10, none},
        {"p", 101, 20, 20},
        {"q", 102, 21, none},
        {"r", 103, 22, none},
        {"hi", 500'051, 30, none},
        {"hi2", 500'052, 31, none},
        {"far", 1'000'000, 40, none},
        {"top", 1'000'001, 41, none}}},
      {"page between far neighbours is centred",
       {{"lo", 10'000'000, 10, none}, {"hi", 11'000'000, 30, none}},
       {msg("p", 20), msg("q", 21), msg("r", 22), msg("s", 23)},
       {.oldest_seq = 20, .has_older = true, .has_newer = true},
       {4, 0, 0},
       {{"lo", 10'000'000, 10, none},
        {"p", 10'499'997, 20, 20},
        {"q", 10'499'998, 21, none},
        {"r", 10'499'999, 22, none},
        {"s", 10'500'000, 23, none},
        {"hi", 11'000'000, 30, none}}},
      {"a stored first message keeps its marker",
       {{"a", 100, 5, 3}, {"b", 101, 6, none}},
       {msg("a", 5), msg("b", 6), msg("c", 7)},
       {.oldest_seq = 5, .has_older = true},
       {1, 2, 0},
       {{"a", 10'000'000, 5, 3}, {"b", 10'000'001, 6, none}, {"c", 10'000'002, 7, none}}},
      {"stored messages out of page order are parked and rewritten",
       {{"b", 10'000'000, none, none}, {"a", 10'000'001, none, none}},
       {msg("a", none, 10), msg("b", none, 20)},
       {.has_older = false, .has_newer = true},
       {0, 2, 0},
       {{"a", 10'000'000, none, none}, {"b", 10'000'001, none, none}}},
      {"a page listing one message twice keeps its last copy",
       {},
       {msg("a", 1), msg("b", 2), msg("a", 3)},
       {.oldest_seq = 1, .has_older = false},
       {2, 0, 0},
       {{"b", 10'000'000, 2, none}, {"a", 10'000'001, 3, none}}},
  };
}

TEST(Merge, Cases) {
  auto cases = merge_cases();
  ASSERT_FALSE(cases.empty());
  for (const auto& tc : cases) {
    // All cases share one test body, so the trace is what ties a failure to its case.
    SCOPED_TRACE(tc.name);
    auto c = memory_db();
    for (const auto& s : tc.stored) put_row(c, kConv, s.id, s.position, s.seq, s.gap);
    // merge_page opens no transaction of its own; the caller holds one around its many statements.
    c.exec("BEGIN");
    auto counts = merge_page(c, kConv, tc.page, tc.info);
    c.exec("COMMIT");
    EXPECT_EQ(counts.inserted, tc.counts.inserted);
    EXPECT_EQ(counts.updated, tc.counts.updated);
    EXPECT_EQ(counts.deleted, tc.counts.deleted);
    EXPECT_EQ(rows(c, kConv), tc.after);
    // Merging the same page again changes nothing.
    if (!tc.page.empty()) {
      // The page's messages are now stored in page order, so they keep their positions and
      // write_rows skips rows that already match. A dropped marker or a recomputed position would
      // show up here as a nonzero count.
      auto again = merge_page(c, kConv, tc.page, tc.info);
      EXPECT_EQ(again, (MergeCounts{0, 0, 0}));
      EXPECT_EQ(rows(c, kConv), tc.after);
    }
    // The merge writes only to messages, so this checks that the text index kept pace with its
    // inserts and deletes.
    EXPECT_EQ(count(c, "SELECT count(*) FROM messages_fts"), count(c, "SELECT count(*) FROM messages"));
  }
}

// Each unjoined page placed at the bottom lowers the lowest position by about
// a million; after a dozen of them the conversation stands below zero. A shift
// must move only the rows above the page, not every negative row.
TEST(Merge, ShiftAfterTwelveBottomSegmentsKeepsOrder) {
  auto c = memory_db();
  // The newest page, then twelve older pages, each unjoined to the one above.
  merge_page(c, kConv, {msg("n0", 1000), msg("n1", 1001)}, {.oldest_seq = 1000, .has_older = true});
  // Seqs run from 990 down to 880. Each page goes one segment gap plus its single row below the
  // lowest row: s1 at 8'999'999, s11 at -1'000'011, s12 at -2'000'012.
  for (int i = 1; i <= 12; ++i) {
    int64_t s = 1000 - 10 * i;
    merge_page(c, kConv, {msg("s" + std::to_string(i), s)}, {.oldest_seq = s, .has_older = true, .has_newer = true});
  }
  auto before = rows(c, kConv);
  ASSERT_EQ(before.size(), 14u);
  // The test proves nothing about negative rows unless the layout really reaches below zero.
  ASSERT_LT(std::get<1>(before.front()), 0);
  // A row just below the second segment (s11, seq 890) and a page of three
  // between them: no room, so everything from s11 up shifts.
  put_row(c, kConv, "u", std::get<1>(before[1]) - 1, 885);
  // The page starts at s11's old place, -1'000'011, so s11 must rise by at least 3. The gap up to
  // s10 at -10 has 499'998 to spare on each side, so the run ends there and s11 alone moves, by
  // 500'001.
  auto counts = merge_page(c, kConv, {msg("x1", 886), msg("x2", 887), msg("x3", 888)},
                           {.oldest_seq = 886, .has_older = true, .has_newer = true});
  EXPECT_EQ(counts.inserted, 3u);
  auto after = rows(c, kConv);
  ASSERT_EQ(after.size(), 18u);
  // Every row here has a seq, so strictly rising seqs in position order show that no row passed
  // another.
  for (size_t i = 1; i < after.size(); ++i)
    EXPECT_LT(std::get<2>(after[i - 1]).value_or(0), std::get<2>(after[i]).value_or(0)) << i;
  // A later merge still finds a free place.
  merge_page(c, kConv, {msg("n2", 1002)}, {.oldest_seq = 1002, .has_older = true, .has_newer = true});
  // Seq 1002 follows n1 directly, so n2 takes the position right after it.
  EXPECT_EQ(ids(c, kConv).back(), "n2");
}

// Rows above the page that span more than the move, with no gap wide enough
// to stop it: they move in pieces from the top down, or, when that would take
// too many statements, through a band far above. Either way rows below the
// page, negative ones among them, stay where they are.
TEST(Merge, LongShiftKeepsDistancesAndLeavesLowerRowsAlone) {
  for (int above_rows : {600, 9000}) {  // two pieces; too many pieces, so the band
    SCOPED_TRACE(above_rows);
    auto c = memory_db();
    put_row(c, kConv, "neg", -3'000'000, 1);
    put_row(c, kConv, "lo", 100, 10);
    c.exec("BEGIN");
    // Steps of 2001 leave (2001 - 1 - 2) / 2 = 999 spare, one short of what stops a shift. The
    // move is 1'000'002, so a piece holds 500 rows: 600 rows make 2 pieces, 9000 make 18, over the
    // limit of 16.
    for (int i = 0; i < above_rows; ++i) put_row(c, kConv, "a" + std::to_string(i), 102 + 2001 * int64_t{i}, 30 + i);
    c.exec("COMMIT");
    auto counts = merge_page(c, kConv, {msg("p", 20), msg("q", 21), msg("r", 22)},
                             {.oldest_seq = 20, .has_older = true, .has_newer = true});
    // Rows sent through the band are written twice but counted once.
    EXPECT_EQ(counts, (MergeCounts{3, static_cast<uint64_t>(above_rows), 0}));
    auto after = rows(c, kConv);
    ASSERT_EQ(after.size(), size_t(above_rows) + 5);
    // The way back from the band picks rows by position, from half the band up, so a negative row
    // is not caught by it.
    EXPECT_EQ(after[0], (RowView{"neg", -3'000'000, 1, std::nullopt}));
    EXPECT_EQ(after[1], (RowView{"lo", 100, 10, std::nullopt}));
    EXPECT_EQ(std::get<1>(after[2]), 101);
    // The first row above lands a segment gap above the page, the others keep their distances.
    EXPECT_EQ(std::get<1>(after[5]), 104 + 1'000'000);
    for (size_t i = 6; i < after.size(); ++i) ASSERT_EQ(std::get<1>(after[i]) - std::get<1>(after[i - 1]), 2001) << i;
  }
}

TEST(Merge, FailedStatementLeavesNothingWhenRolledBack) {
  auto c = memory_db();
  put_row(c, kConv, "a", 100, 1);
  // The refusal comes late on purpose: by then "a" has been parked and rewritten at 10'000'000 and
  // "b" inserted, so there is real work to undo.
  c.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.message_id = 'c' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  c.exec("BEGIN");
  EXPECT_THROW(merge_page(c, kConv, {msg("a", 1), msg("b", 2), msg("c", 3)}, {.has_older = false}),
               desktop_core::storage::SqlFailure);
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the earlier
  // writes go only with this rollback.
  c.exec("ROLLBACK");
  EXPECT_EQ(ids(c, kConv), (std::vector<std::string>{"a"}));
}

// A value can match one row by its marker and another by its seq. Here 500 matches A by marker at
// 100 and B by seq at 50.
TEST(SegmentHead, LowerPositionWinsAndBoundApplies) {
  auto c = memory_db();
  put_row(c, kConv, "A", 100, std::nullopt, 500);
  put_row(c, kConv, "B", 50, 500);
  put_row(c, kConv, "C", 200, 700, 700);
  EXPECT_EQ(find_segment_head(c, kConv, 500, INT64_MIN)->message_id, "B");
  // The bound is exclusive and removes B at 50, which leaves A.
  EXPECT_EQ(find_segment_head(c, kConv, 500, 60)->message_id, "A");
  EXPECT_EQ(find_segment_head(c, kConv, 700, INT64_MIN)->message_id, "C");
  EXPECT_FALSE(find_segment_head(c, kConv, 501, INT64_MIN));
}

// start is the first stored row not older than the page's first message, end the first one newer
// than its last. Equal values mean that the page falls between two rows and replaces none.
TEST(LocatePage, Cases) {
  auto row = [](O seq, int64_t created) {
    MessageRow r;
    r.seq = seq;
    r.created_at = created;
    return r;
  };
  std::vector<MessageRow> seqs = {row(1, 10), row(2, 20), row(5, 50), row(6, 60)};
  std::vector<PageMessage> page = {msg("p", 3, 30), msg("q", 4, 40)};
  auto p = locate_page(seqs, page);
  EXPECT_EQ(std::tie(p.start, p.end, p.joined_below, p.joined_above), std::make_tuple(2u, 2u, true, true));
  // Without stored seqs the order comes from created_at, which gives the same place. Times cannot
  // show that two messages are adjacent, so neither side counts as joined.
  std::vector<MessageRow> times = {row({}, 10), row({}, 20), row({}, 50), row({}, 60)};
  p = locate_page(times, page);
  EXPECT_EQ(std::tie(p.start, p.end, p.joined_below, p.joined_above), std::make_tuple(2u, 2u, false, false));
  // Newer than all stored rows: both indexes equal the row count, and there is no row above to
  // join.
  std::vector<PageMessage> newer = {msg("z", 9, 90)};
  p = locate_page(seqs, newer);
  EXPECT_EQ(std::tie(p.start, p.end, p.joined_above), std::make_tuple(4u, 4u, false));
}

TEST(MessageRow, NullPositionIsAConversionError) {
  auto c = memory_db();
  // Columns stand in kRowColumns order. The NULLs for seq and the gap marker are allowed; the one
  // for position is not.
  auto st = c.prepare(std::string("SELECT 'a', NULL, NULL, NULL, 0, '', '', '{}'"));
  ASSERT_TRUE(st.step());
  try {
    message_from_row(st);
    FAIL();
  } catch (const desktop_core::storage::SqlFailure& f) {
    // A value of the wrong kind must not be reported as a damaged database.
    EXPECT_FALSE(f.is_damage());
  }
}

TEST(NewestPage, StopsAtMarkerAndProbesBelow) {
  auto c = memory_db();
  for (int i = 1; i <= 5; ++i) put_row(c, kConv, "m" + std::to_string(i), i, std::nullopt);
  auto p = read_newest_page(c, kConv, 3);
  ASSERT_EQ(p.messages.size(), 3u);
  // Rows are read from the highest position down and then reversed, so a limit of 3 yields m3, m4,
  // m5. A row below m3 sets has_older.
  EXPECT_EQ(p.messages[0]["id"], "m3");
  EXPECT_TRUE(p.has_older);
  EXPECT_FALSE(read_newest_page(c, kConv, 5).has_older);
  // With no row read there is no oldest position, so the probe below is skipped.
  EXPECT_TRUE(read_newest_page(c, kConv, 0).messages.empty());
  c.exec("UPDATE messages SET gap_before_seq = 42 WHERE position = 4");
  // A row whose JSON does not parse is left out of the messages but does not end the read, which
  // goes on to m4.
  c.exec("UPDATE messages SET message_json = 'not json' WHERE position = 5");
  p = read_newest_page(c, kConv, 10);
  // The marked row m4 is itself returned; reading stops after it, so m1 to m3 stay out although
  // the limit allows them.
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0]["id"], "m4");
  EXPECT_TRUE(p.has_older);
  EXPECT_EQ(p.gap_before_seq, 42);
}

}  // namespace
