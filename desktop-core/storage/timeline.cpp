#include "desktop-core/storage/timeline.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json/json.h"

namespace desktop_core::storage::timeline {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Shifted rows pass through this band on their way up, so a shift moves only
// them: rows of the conversation that already stand below zero stay where they
// are. Far above any position a merge makes, and far from the park band.
constexpr int64_t kShiftBand = int64_t{1} << 62;

// The least free room a gap must keep on each side to stop a shift there.
constexpr int64_t kShiftSpare = 1000;
// The most statements a shift takes before it moves its rows through the band.
constexpr size_t kShiftPieces = 16;

template <class A, class B>
bool older(const A& x, const B& y) {
  if (x.seq && y.seq) return *x.seq < *y.seq;
  return x.created_at < y.created_at;
}

template <class A, class B>
bool not_newer(const A& x, const B& y) {
  if (x.seq && y.seq) return *x.seq <= *y.seq;
  return x.created_at <= y.created_at;
}

std::optional<int64_t> one_position(Statement st) {
  if (!st.step()) return std::nullopt;
  return st.i64(0);
}

std::vector<MessageRow> rows_of(Statement& st) {
  std::vector<MessageRow> out;
  while (st.step()) out.push_back(message_from_row(st));
  return out;
}

std::vector<MessageRow> rows_between(Connection& c, const std::string& conv, int64_t lo, int64_t hi) {
  auto st = c.cached(fmt::format(
      "SELECT {} FROM messages WHERE conv_stream_id = ?1 AND position BETWEEN ?2 AND ?3 ORDER BY position",
      kRowColumns));
  st.bind(1, conv).bind(2, lo).bind(3, hi);
  return rows_of(st);
}

int64_t exec_changes(Connection& c, const char* sql, const std::string& conv, std::optional<int64_t> pos = {}) {
  auto st = c.cached(sql);
  st.bind(1, conv);
  if (pos) st.bind(2, *pos);
  return st.run();
}

int64_t clear_marker(Connection& c, const std::string& conv, const std::string& id, bool only_if_set) {
  auto st = c.cached(only_if_set ? "UPDATE messages SET gap_before_seq = NULL WHERE conv_stream_id = ?1 AND "
                                    "message_id = ?2 AND gap_before_seq IS NOT NULL"
                                  : "UPDATE messages SET gap_before_seq = NULL WHERE conv_stream_id = ?1 AND "
                                    "message_id = ?2");
  st.bind(1, conv).bind(2, id);
  return st.run();
}

constexpr const char* kInsert =
    "INSERT INTO messages ( conv_stream_id, message_id, seq, position, gap_before_seq, created_at, plain_text, "
    "sender_name, message_json ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// One prepared statement for all the rows of one merge; nothing outlives the call.
struct Lazy {
  Connection& c;
  const char* sql;
  std::optional<Statement> st;
  Statement& get() {
    if (!st)
      st.emplace(c.cached(sql));
    else
      st->reset();
    return *st;
  }
};

void insert_row(Statement& st, const std::string& conv, const MessageRow& r) {
  st.bind(1, conv).bind(2, r.message_id).bind(3, r.seq).bind(4, r.position).bind(5, r.gap_before_seq);
  st.bind(6, r.created_at).bind(7, r.plain_text).bind(8, r.sender_name).bind(9, r.message_json);
  st.run();
}

// A page that lists one message twice would conflict with itself on every
// retry and never be stored: keep the last copy.
std::vector<PageMessage> without_repeats(const std::vector<PageMessage>& page) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < page.size(); ++i) last[page[i].message_id] = i;
  if (last.size() == page.size()) return page;
  std::vector<PageMessage> out;
  out.reserve(last.size());
  for (size_t i = 0; i < page.size(); ++i)
    if (last[page[i].message_id] == i) out.push_back(page[i]);
  return out;
}

// Makes room for a page below `above`: the rows from `above` up move by at
// least `need`. They move as one run up to the first gap that can take them
// with room to spare on both sides, where the free room is split evenly (at
// most a segment gap above the page); rows past that gap stay, so pages placed
// one below the other do not move everything above them again and again.
// Without such a gap every row from `above` on moves up by `need` plus a
// segment gap. Returns the rows moved.
int64_t shift_up(Connection& c, const std::string& conv, int64_t above, int64_t need) {
  int64_t delta = need + kSegmentGap;
  std::vector<int64_t> run;  // the positions that move, ascending
  {
    // Positions only: the index answers it without reading the rows.
    auto st = c.cached("SELECT position FROM messages WHERE conv_stream_id = ?1 AND position >= ?2 ORDER BY position");
    st.bind(1, conv).bind(2, above);
    while (st.step()) {
      int64_t p = st.i64(0);
      if (!run.empty()) {
        int64_t spare = (p - run.back() - 1 - need) / 2;
        if (spare >= kShiftSpare) {
          delta = need + std::min(kSegmentGap, spare);
          break;
        }
      }
      run.push_back(p);
    }
  }
  if (run.empty()) return 0;
  // Pieces spanning less than the move, moved from the top one down, never
  // meet a row on the way: one statement each, each row written once. When
  // that takes too many statements the rows pass through the band instead.
  std::vector<std::pair<int64_t, int64_t>> pieces;
  for (int64_t p : run) {
    if (pieces.empty() || p - pieces.back().first >= delta)
      pieces.emplace_back(p, p);
    else
      pieces.back().second = p;
  }
  auto up = [&](int64_t from, int64_t to, int64_t by) {
    auto st = c.cached(
        "UPDATE messages SET position = position + ?3 WHERE conv_stream_id = ?1 AND position BETWEEN ?2 AND ?4");
    st.bind(1, conv).bind(2, from).bind(3, by).bind(4, to);
    return st.run();
  };
  int64_t moved = 0;
  if (pieces.size() <= kShiftPieces) {
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) moved += up(it->first, it->second, delta);
    return moved;
  }
  moved = up(run.front(), run.back(), delta + kShiftBand);
  auto back = c.cached("UPDATE messages SET position = position - ?2 WHERE conv_stream_id = ?1 AND position >= ?3");
  back.bind(1, conv).bind(2, kShiftBand).bind(3, kShiftBand / 2);
  back.run();
  return moved;
}

}  // namespace

const char* const kRowColumns =
    "message_id, seq, position, gap_before_seq, created_at, plain_text, sender_name, message_json";

MessageRow message_from_row(const Statement& st) {
  MessageRow r;
  r.message_id = st.text(0);
  r.seq = st.opt_i64(1);
  r.position = st.i64(2);
  r.gap_before_seq = st.opt_i64(3);
  r.created_at = st.i64(4);
  r.plain_text = st.text(5);
  r.sender_name = st.text(6);
  r.message_json = st.text(7);
  return r;
}

std::optional<MessageRow> find_segment_head(Connection& c, const std::string& conv, int64_t value, int64_t above) {
  std::optional<MessageRow> found;
  for (const char* col : {"gap_before_seq", "seq"}) {
    auto st = c.cached(fmt::format(
        "SELECT {} FROM messages WHERE conv_stream_id = ?1 AND {} = ?2 AND +position > ?3 ORDER BY +position LIMIT 1",
        kRowColumns, col));
    st.bind(1, conv).bind(2, value).bind(3, above);
    if (st.step()) {
      auto row = message_from_row(st);
      if (!found || row.position < found->position) found = std::move(row);
    }
  }
  return found;
}

PagePlace locate_page(const std::vector<MessageRow>& stored, const std::vector<PageMessage>& page) {
  const auto& first = page.front();
  const auto& last = page.back();
  size_t n = stored.size();
  PagePlace p;
  p.start = n;
  for (size_t i = 0; i < n; ++i)
    if (!older(stored[i], first)) {
      p.start = i;
      break;
    }
  p.end = n;
  for (size_t i = p.start; i < n; ++i)
    if (!not_newer(stored[i], last)) {
      p.end = i;
      break;
    }
  p.joined_below = p.start > 0 && stored[p.start - 1].seq && first.seq && *stored[p.start - 1].seq + 1 == *first.seq;
  p.joined_above = p.end < n && last.seq && stored[p.end].seq && *last.seq + 1 == *stored[p.end].seq;
  return p;
}

namespace {

// 1. An empty page says something only about what is stored.
MergeCounts merge_empty_page(Connection& c, const std::string& conv, const PageInfo& info) {
  MergeCounts counts;
  if (info.has_older) return counts;
  if (!info.before_seq) {
    if (info.has_newer) return counts;
    counts.deleted = exec_changes(c, "DELETE FROM messages WHERE conv_stream_id = ?1", conv);
    return counts;
  }
  auto head = find_segment_head(c, conv, *info.before_seq, kMin);
  if (!head) return counts;
  counts.deleted =
      exec_changes(c, "DELETE FROM messages WHERE conv_stream_id = ?1 AND position < ?2", conv, head->position);
  counts.updated = clear_marker(c, conv, head->message_id, true);
  return counts;
}

// 2. Our own copy; the first message takes oldest_seq when it has no seq.
std::vector<PageMessage> own_copy(const std::vector<PageMessage>& in_page, const PageInfo& info) {
  std::vector<PageMessage> page = without_repeats(in_page);
  if (!page.front().seq) page.front().seq = info.oldest_seq;
  return page;
}

// One merge of a non-empty page, from the window of stored rows it is set
// into to the rows it writes; each step below reads what the ones before left.
struct Merge {
  Connection& c;
  const std::string& conv;
  const PageInfo& info;
  const std::vector<PageMessage> page;
  const size_t n = page.size();
  MergeCounts counts;
  std::vector<MessageRow> w;  // the window, in position order
  // Where the page falls in the window.
  std::vector<std::optional<size_t>> stored_at = std::vector<std::optional<size_t>>(n);
  size_t matched = 0;
  size_t start = 0, end = 0;
  bool jb = false, ja = false;  // the page joins the row below / above it
  size_t kept_below = 0;
  bool bottom = true;
  std::optional<int64_t> first_gap;
  // Where its rows go.
  bool has_above = false;
  int64_t above = 0, below = 0, base = 0;
  bool shift = false;
  bool keep_positions = false;
  std::vector<MessageRow> rows;
  bool parked = false;

  const PageMessage& first() const { return page.front(); }
  const PageMessage& last() const { return page.back(); }
};

// 3. Does the page meet stored rows? The lowest and highest position of its stored messages.
std::pair<std::optional<int64_t>, std::optional<int64_t>> stored_span(const Merge& m) {
  std::optional<int64_t> min_pos, max_pos;
  std::string marks;
  for (size_t i = 0; i < m.n; ++i) marks += i ? ", ?" : "?";
  // Its text follows the page's length, so it is not kept.
  auto st = m.c.prepare(fmt::format(
      "SELECT MIN(position), MAX(position) FROM messages WHERE conv_stream_id = ? AND message_id IN ({})", marks));
  st.bind(1, m.conv);
  for (size_t i = 0; i < m.n; ++i) st.bind(static_cast<int>(i + 2), m.page[i].message_id);
  if (st.step()) {
    min_pos = st.opt_i64(0);
    max_pos = st.opt_i64(1);
  }
  return {min_pos, max_pos};
}

// 4. Around the stored page messages, up to the head the page was read for.
std::vector<MessageRow> window_around_stored(const Merge& m, int64_t min_pos, int64_t max_pos) {
  Connection& c = m.c;
  const std::string& conv = m.conv;
  int64_t upper = max_pos;
  if (m.info.before_seq)
    if (auto head = find_segment_head(c, conv, *m.info.before_seq, max_pos)) upper = head->position;
  auto below = one_position(std::move(c.cached("SELECT position FROM messages WHERE conv_stream_id = ?1 AND "
                                                "position < ?2 ORDER BY position DESC LIMIT 1")
                                          .bind(1, conv)
                                          .bind(2, min_pos)));
  int64_t lower = below.value_or(min_pos);
  auto above = one_position(std::move(
      c.cached("SELECT position FROM messages WHERE conv_stream_id = ?1 AND position > ?2 ORDER BY position LIMIT 1")
          .bind(1, conv)
          .bind(2, upper)));
  upper = above.value_or(upper);
  return rows_between(c, conv, lower, upper);
}

// 5. Below the head, down to the first row older than the page.
std::vector<MessageRow> window_below_head(const Merge& m, MessageRow head) {
  std::vector<MessageRow> w;
  auto st = m.c.cached(fmt::format(
      "SELECT {} FROM messages WHERE conv_stream_id = ?1 AND position < ?2 ORDER BY position DESC", kRowColumns));
  st.bind(1, m.conv).bind(2, head.position);
  while (st.step()) {
    auto row = message_from_row(st);
    bool stop = older(row, m.first());
    w.push_back(std::move(row));
    if (stop) break;
  }
  std::reverse(w.begin(), w.end());
  w.push_back(std::move(head));
  return w;
}

// 6. Between the neighbours by the order keys.
std::vector<MessageRow> window_between_neighbours(const Merge& m) {
  Connection& c = m.c;
  const std::string& conv = m.conv;
  const PageMessage& first = m.first();
  const PageMessage& last = m.last();
  const char* key = first.seq && last.seq ? "seq" : "created_at";
  int64_t first_key = first.seq && last.seq ? *first.seq : first.created_at;
  int64_t last_key = first.seq && last.seq ? *last.seq : last.created_at;
  auto lo = one_position(std::move(
      c.cached(fmt::format("SELECT position FROM messages WHERE conv_stream_id = ?1 AND {} < ?2 ORDER BY {} "
                            "DESC LIMIT 1",
                            key, key))
          .bind(1, conv)
          .bind(2, first_key)));
  auto hi = one_position(std::move(
      c.cached(fmt::format(
                    "SELECT position FROM messages WHERE conv_stream_id = ?1 AND {} > ?2 ORDER BY {} LIMIT 1", key,
                    key))
          .bind(1, conv)
          .bind(2, last_key)));
  return rows_between(c, conv, lo.value_or(kMin), hi.value_or(kMax));
}

// The stored rows the page is merged into (steps 3 to 6).
std::vector<MessageRow> read_window(const Merge& m) {
  auto [min_pos, max_pos] = stored_span(m);
  if (min_pos && max_pos) return window_around_stored(m, *min_pos, *max_pos);
  std::optional<MessageRow> head;
  if (m.info.before_seq) head = find_segment_head(m.c, m.conv, *m.info.before_seq, kMin);
  if (head) return window_below_head(m, std::move(*head));
  return window_between_neighbours(m);
}

// 7. The conversation's first page.
void insert_first_page(Merge& m, Lazy& insert) {
  for (size_t k = 0; k < m.n; ++k) {
    const PageMessage& p = m.page[k];
    MessageRow r{p.message_id, p.seq, kFirstPosition + static_cast<int64_t>(k), std::nullopt,
                 p.created_at, p.plain_text, p.sender_name, p.message_json};
    if (k == 0 && m.info.has_older) r.gap_before_seq = m.first().seq;
    insert_row(insert.get(), m.conv, r);
  }
  m.counts.inserted = m.n;
}

// 8. The part of the window the page replaces.
void find_replaced_part(Merge& m) {
  const auto& w = m.w;
  const auto& info = m.info;
  const PageMessage& first = m.first();
  const size_t len = w.size();
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < len; ++i) index.emplace(w[i].message_id, i);
  std::optional<size_t> lo, hi;
  for (size_t k = 0; k < m.n; ++k) {
    auto it = index.find(m.page[k].message_id);
    if (it == index.end()) continue;
    m.stored_at[k] = it->second;
    ++m.matched;
    lo = lo ? std::min(*lo, it->second) : it->second;
    hi = hi ? std::max(*hi, it->second) : it->second;
  }
  auto is_head = [&](const MessageRow& r) {
    return (r.gap_before_seq && *r.gap_before_seq == *info.before_seq) || (r.seq && *r.seq == *info.before_seq);
  };
  std::optional<size_t> head_at;
  if (info.before_seq)
    for (size_t i = 0; i < len; ++i)
      if (is_head(w[i])) {
        head_at = i;
        break;
      }
  if (lo) {
    m.start = *lo;
    m.jb = *lo > 0 && w[*lo].message_id == first.message_id && !w[*lo].gap_before_seq;
    m.ja = *hi + 1 < len && !w[*hi + 1].gap_before_seq;
    if (info.before_seq) {
      m.end = *hi + 1;
      for (size_t i = *hi + 1; i < len; ++i)
        if (is_head(w[i])) {
          m.end = i;
          m.ja = true;
          break;
        }
    } else if (info.has_newer) {
      m.end = *hi + 1;
    } else {
      m.counts.deleted += exec_changes(m.c, "DELETE FROM messages WHERE conv_stream_id = ?1 AND position > ?2", m.conv,
                                       w.back().position);
      m.end = len;
      m.ja = false;
    }
  } else if (head_at) {
    size_t h = *head_at;
    m.end = h;
    m.ja = true;
    m.start = 0;
    m.jb = false;
    for (size_t i = h; i-- > 0;)
      if (older(w[i], first)) {
        m.start = i + 1;
        m.jb = w[i].seq && first.seq && *w[i].seq + 1 == *first.seq;
        break;
      }
  } else {
    auto place = locate_page(w, m.page);
    m.start = place.start;
    m.end = place.end;
    m.jb = place.joined_below;
    m.ja = place.joined_above;
  }
}

// 9. Older history.
void settle_older_history(Merge& m) {
  const auto& w = m.w;
  const PageMessage& first = m.first();
  const PageMessage& last = m.last();
  if (!m.info.has_older) {
    m.counts.deleted += exec_changes(m.c, "DELETE FROM messages WHERE conv_stream_id = ?1 AND position < ?2", m.conv,
                                     w.front().position);
    m.jb = false;
  } else {
    m.kept_below = m.start;
    if (m.start > 0) {
      m.bottom = false;
      const auto& b = w[m.start - 1];
      if (b.seq && first.seq && *b.seq + 1 == *first.seq) m.jb = true;
    }
  }
  if (m.end < w.size() && last.seq && w[m.end].seq && *w[m.end].seq == *last.seq + 1) m.ja = true;
}

// 10. Stale rows: stored where the page now stands, but not in it.
void delete_stale_rows(Merge& m) {
  std::unordered_set<std::string_view> keep;
  for (const auto& p : m.page) keep.insert(p.message_id);
  for (size_t i = 0; i < m.w.size(); ++i) {
    if (i < m.kept_below || i >= m.end || keep.count(m.w[i].message_id)) continue;
    auto st = m.c.cached("DELETE FROM messages WHERE conv_stream_id = ?1 AND message_id = ?2");
    st.bind(1, m.conv).bind(2, m.w[i].message_id);
    st.run();
    ++m.counts.deleted;
  }
}

// 11. The gap marker of the page's first row.
std::optional<int64_t> first_gap_marker(const Merge& m) {
  if (!m.info.has_older || m.jb) return std::nullopt;
  const PageMessage& first = m.first();
  if (!m.stored_at[0]) return first.seq ? first.seq : m.info.oldest_seq;
  size_t u = *m.stored_at[0];
  const auto& w = m.w;
  if (u > 0 && u == m.start && !w[u].gap_before_seq) return std::nullopt;
  return w[u].gap_before_seq ? w[u].gap_before_seq : (first.seq ? first.seq : m.info.oldest_seq);
}

// 12. Placement.
void place_page(Merge& m) {
  m.has_above = m.end < m.w.size();
  m.above = m.has_above ? m.w[m.end].position : 0;
  m.below = m.bottom ? 0 : m.w[m.start - 1].position;
  const auto ni = static_cast<int64_t>(m.n);
  if (m.bottom) {
    m.base = m.has_above ? (m.ja ? m.above - ni : m.above - ni - kSegmentGap) : kFirstPosition;
  } else if (m.has_above) {
    int64_t room = m.above - m.below - 1;
    if (room < ni) {
      m.shift = true;
      m.base = m.below + 1;
    } else if (m.jb) {
      m.base = m.below + 1;
    } else if (m.ja) {
      m.base = m.above - ni;
    } else {
      m.base = m.below + std::max<int64_t>(1, (room - ni) / 2);
    }
  } else {
    m.base = m.jb ? m.below + 1 : m.below + kSegmentGap;
  }
}

// 13. The row above: its marker goes when the page joins it; a shift makes room.
void update_row_above(Merge& m) {
  if (!m.shift) {
    if (m.ja && m.has_above && m.w[m.end].gap_before_seq) {
      clear_marker(m.c, m.conv, m.w[m.end].message_id, false);
      m.counts.updated = 1;
    }
  } else {
    // The stored page messages all lie below `above`, so step 14 still holds after the move.
    m.counts.updated = shift_up(m.c, m.conv, m.above, static_cast<int64_t>(m.n) + m.base - m.above);
    if (m.ja) clear_marker(m.c, m.conv, m.w[m.end].message_id, false);
  }
}

// 14. A page already stored in order keeps its positions.
bool keeps_positions(const Merge& m) {
  const auto& w = m.w;
  const auto& at = m.stored_at;
  const size_t n = m.n;
  bool keep = m.matched == n;
  for (size_t k = 0; keep && k < n; ++k)
    if (k > 0 && w[*at[k]].position <= w[*at[k - 1]].position) keep = false;
  if (keep && !m.bottom && !(m.below < w[*at[0]].position)) keep = false;
  if (keep && m.has_above && !(w[*at[n - 1]].position < m.above)) keep = false;
  return keep;
}

// 15. The new rows.
std::vector<MessageRow> new_rows(const Merge& m) {
  std::vector<MessageRow> rows(m.n);
  for (size_t k = 0; k < m.n; ++k) {
    const auto& p = m.page[k];
    const auto& stored = m.stored_at[k];
    auto& r = rows[k];
    r.message_id = p.message_id;
    r.created_at = p.created_at;
    r.plain_text = p.plain_text;
    r.sender_name = p.sender_name;
    r.message_json = p.message_json;
    r.seq = p.seq;
    if (!r.seq && stored) r.seq = m.w[*stored].seq;
    if (k == 0) r.gap_before_seq = m.first_gap;
    r.position = m.keep_positions ? m.w[*stored].position : m.base + static_cast<int64_t>(k);
  }
  return rows;
}

// 16. Park the stored messages that move, so no two rows meet on the way.
bool park_moving_rows(const Merge& m) {
  bool parked = false;
  for (size_t k = 0; k < m.n; ++k) {
    if (!m.stored_at[k] || m.w[*m.stored_at[k]].position == m.rows[k].position) continue;
    auto st = m.c.cached("UPDATE messages SET position = ?1 WHERE conv_stream_id = ?2 AND message_id = ?3");
    st.bind(1, kParkBase - static_cast<int64_t>(k)).bind(2, m.conv).bind(3, m.rows[k].message_id);
    st.run();
    parked = true;
  }
  return parked;
}

// 17. Write.
void write_rows(Merge& m, Lazy& insert) {
  Lazy rewrite{m.c,
               "UPDATE messages SET seq = ?1, position = ?2, gap_before_seq = ?3, created_at = ?4, plain_text = ?5, "
               "sender_name = ?6, message_json = ?7 WHERE conv_stream_id = ?8 AND message_id = ?9",
               {}};
  for (size_t k = 0; k < m.n; ++k) {
    const auto& r = m.rows[k];
    if (!m.stored_at[k]) {
      insert_row(insert.get(), m.conv, r);
      ++m.counts.inserted;
      continue;
    }
    const auto& s = m.w[*m.stored_at[k]];
    if (!m.parked && s.position == r.position && s.seq == r.seq && s.gap_before_seq == r.gap_before_seq &&
        s.message_json == r.message_json && s.plain_text == r.plain_text && s.sender_name == r.sender_name)
      continue;
    auto& st = rewrite.get();
    st.bind(1, r.seq).bind(2, r.position).bind(3, r.gap_before_seq).bind(4, r.created_at).bind(5, r.plain_text);
    st.bind(6, r.sender_name).bind(7, r.message_json).bind(8, m.conv).bind(9, r.message_id);
    st.run();
    ++m.counts.updated;
  }
}

}  // namespace

MergeCounts merge_page(Connection& c, const std::string& conv, const std::vector<PageMessage>& in_page,
                       const PageInfo& info) {
  if (in_page.empty()) return merge_empty_page(c, conv, info);
  Merge m{c, conv, info, own_copy(in_page, info)};
  m.w = read_window(m);
  Lazy insert{c, kInsert, {}};
  if (m.w.empty()) {
    insert_first_page(m, insert);
    return m.counts;
  }
  find_replaced_part(m);
  settle_older_history(m);
  delete_stale_rows(m);
  m.first_gap = first_gap_marker(m);
  place_page(m);
  update_row_above(m);
  m.keep_positions = keeps_positions(m);
  m.rows = new_rows(m);
  m.parked = park_moving_rows(m);
  write_rows(m, insert);
  return m.counts;
}

NewestPage read_newest_page(Connection& c, const std::string& conv, int64_t limit) {
  NewestPage out;
  std::optional<int64_t> oldest;
  bool stopped = false;
  {
    auto st = c.cached(
        "SELECT message_json, gap_before_seq, position FROM messages WHERE conv_stream_id = ?1 ORDER BY position "
        "DESC LIMIT ?2");
    st.bind(1, conv).bind(2, limit);
    while (st.step()) {
      auto text = st.text(0);
      auto v = base::json::parse_value(text);
      if (v) out.messages.push_back(std::move(*v));
      oldest = st.i64(2);
      auto gap = st.opt_i64(1);
      if (gap) {
        out.gap_before_seq = gap;
        stopped = true;
        break;
      }
    }
  }
  std::reverse(out.messages.begin(), out.messages.end());
  if (stopped) {
    out.has_older = true;
  } else if (oldest) {
    auto st = c.cached("SELECT 1 FROM messages WHERE conv_stream_id = ?1 AND position < ?2 LIMIT 1");
    st.bind(1, conv).bind(2, *oldest);
    out.has_older = st.step();
  }
  return out;
}

}  // namespace desktop_core::storage::timeline
