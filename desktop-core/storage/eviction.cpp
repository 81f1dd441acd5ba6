#include <algorithm>

#include "desktop-core/storage/operations.h"

namespace desktop_core::storage::eviction {
namespace {

constexpr uint64_t kSmallStore = 4'194'304;
constexpr size_t kKeepNewest = 60;

int64_t pragma_value(Connection& c, const char* sql) {
  auto st = c.cached(sql);
  if (!st.step()) throw SqlFailure(-1, std::string(sql) + " gave no row");
  return st.i64(0);
}

uint64_t estimate(Connection& c) {
  auto st = c.cached("SELECT COALESCE(SUM(LENGTH(message_json) + LENGTH(plain_text) + 128), 0) FROM messages");
  st.step();
  int64_t v = st.i64(0);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

std::vector<std::string> column_of(Connection& c, const char* sql) {
  std::vector<std::string> out;
  auto st = c.cached(sql);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t used_bytes(Connection& c) {
  int64_t pages = pragma_value(c, "PRAGMA page_count");
  int64_t free_pages = pragma_value(c, "PRAGMA freelist_count");
  int64_t size = pragma_value(c, "PRAGMA page_size");
  int64_t used = std::max<int64_t>(pages - free_pages, 0);
  return static_cast<uint64_t>(used) * static_cast<uint64_t>(std::max<int64_t>(size, 0));
}

uint64_t store_size(Connection& c) {
  uint64_t used = used_bytes(c);
  uint64_t est = estimate(c);
  return used <= kSmallStore ? est : std::max(used, est);
}

std::vector<EvictionRow> conversation_rows(Connection& c, const std::string& conv) {
  std::vector<EvictionRow> out;
  auto st = c.cached(
      "SELECT message_id, position, seq, (LENGTH(message_json) + LENGTH(plain_text) + 128) AS approx_bytes FROM "
      "messages WHERE conv_stream_id = ?1 ORDER BY position ASC");
  st.bind(1, conv);
  while (st.step()) {
    int64_t bytes = st.i64(3);
    out.push_back({st.opt_i64(2), st.text(0), st.i64(1), bytes < 0 ? 0 : static_cast<uint64_t>(bytes)});
  }
  return out;
}

std::optional<size_t> cut_index(const std::vector<EvictionRow>& rows, uint64_t remaining, size_t cut) {
  size_t top = std::min<uint64_t>({rows.size() - 1, remaining, std::max<size_t>(cut, 1)});
  for (size_t i = top; i >= 1; --i)
    if (rows[i].seq) return i;
  return std::nullopt;
}

std::optional<size_t> find_last_marked(const std::vector<EvictionRow>& rows, uint64_t remaining) {
  size_t top = std::min<uint64_t>(rows.size() - 1, remaining);
  for (size_t i = top; i >= 1; --i)
    if (rows[i].seq) return i;
  return std::nullopt;
}

EvictionReport evict(Connection& c, const EvictionBudget& budget, const std::set<std::string>& shown) {
  uint64_t used = used_bytes(c);
  if (used <= budget.high_mark) return {0, 0, used};
  uint64_t running = store_size(c);
  if (running <= budget.high_mark) return {0, 0, running};
  const uint64_t allowance = std::clamp<uint64_t>(budget.max_rows, 1, 2000);

  auto candidates = column_of(c,
                              "SELECT c.conv_stream_id FROM conversations c WHERE EXISTS (SELECT 1 FROM messages m "
                              "WHERE m.conv_stream_id = c.conv_stream_id) ORDER BY c.opened_at ASC, c.conv_stream_id "
                              "ASC");
  for (auto& s : column_of(c,
                           "SELECT DISTINCT m.conv_stream_id FROM messages m WHERE NOT EXISTS (SELECT 1 FROM "
                           "conversations c WHERE c.conv_stream_id = m.conv_stream_id) ORDER BY m.conv_stream_id ASC"))
    candidates.push_back(std::move(s));
  std::erase_if(candidates, [&](const std::string& s) { return shown.count(s) > 0; });

  uint64_t dropped = 0, trimmed = 0;
  if (!candidates.empty()) {
    // Trim long conversations to their newest rows, leaving a marker on the oldest kept.
    for (const auto& conv : candidates) {
      if (running <= budget.low_mark || dropped >= allowance) break;
      auto rows = conversation_rows(c, conv);
      if (rows.size() < 2) continue;
      uint64_t remaining = allowance - dropped;
      size_t cut = rows.size() >= kKeepNewest ? rows.size() - kKeepNewest : 0;
      auto k = cut_index(rows, remaining, cut);
      if (!k) k = find_last_marked(rows, remaining);
      if (!k) continue;
      uint64_t freed = 0;
      for (size_t i = 0; i < *k; ++i) freed += rows[i].approx_bytes;
      running = minus(running, freed);
      auto del = c.cached("DELETE FROM messages WHERE conv_stream_id = ?1 AND position < ?2");
      del.bind(1, conv).bind(2, rows[*k].position);
      del.run();
      auto mark = c.cached("UPDATE messages SET gap_before_seq = ?1 WHERE conv_stream_id = ?2 AND message_id = ?3");
      mark.bind(1, *rows[*k].seq).bind(2, conv).bind(3, rows[*k].message_id);
      mark.run();
      dropped += *k;
      ++trimmed;
    }
    if (dropped > 0) running = store_size(c);
    // Whole conversations, least recently opened first, never the last candidate.
    if (running > budget.low_mark && dropped < allowance && candidates.size() >= 2) {
      for (size_t i = 0; i + 1 < candidates.size(); ++i) {
        if (running <= budget.low_mark || dropped >= allowance) break;
        auto rows = conversation_rows(c, candidates[i]);
        if (rows.size() > allowance - dropped) continue;
        uint64_t bytes = 0;
        for (const auto& r : rows) bytes += r.approx_bytes;
        auto del = c.cached("DELETE FROM messages WHERE conv_stream_id = ?1");
        del.bind(1, candidates[i]);
        int64_t n = del.run();
        dropped += static_cast<uint64_t>(n);
        if (n > 0) {
          ++trimmed;
          running = minus(running, bytes);
        }
      }
    }
  }
  return {dropped, trimmed, store_size(c)};
}

}  // namespace desktop_core::storage::eviction
