/*
 * Keeps each workspace's inbox list as JSON texts in inbox_rows, with a few fields copied into
 * columns for lookup and order. replace_rows swaps a workspace's whole list, while mark_read and
 * set_preference edit members inside the stored JSON and leave those columns alone. The reads
 * fetch texts through the store and parse them after the wait. Lookups by conversation go through
 * stream_key_for_row, which picks the column and value to match.
 */
#include <fmt/format.h>

#include "base/json/json.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/kernel/model/stream_id.h"

namespace desktop_core::storage::inbox {

// The order comes from list_pos, which replace_rows fills from each row's index in the incoming
// list.
std::vector<std::string> read_row_texts(Connection& c, const std::string& ws) {
  std::vector<std::string> out;
  auto st = c.cached("SELECT row_json FROM inbox_rows WHERE workspace_id = ?1 ORDER BY list_pos");
  st.bind(1, ws);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

// A text that fails to parse is skipped, so the result can be shorter than the input and its
// indexes need not match list_pos.
std::vector<nlohmann::json> parse_rows(const std::vector<std::string>& texts) {
  std::vector<nlohmann::json> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto v = base::json::parse_value(t);
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<nlohmann::json> read_rows(Connection& c, const std::string& ws) { return parse_rows(read_row_texts(c, ws)); }

// The column is formatted into the SQL because a bound parameter can stand for a value but not for
// a column name; the check therefore has to come before the statement is built.
std::optional<std::string> read_row_by(Connection& c, const std::string& ws, std::string_view column,
                                       const std::string& value) {
  // Only the two constant column names reach the statement text.
  if (column != "session_id" && column != "row_key") return std::nullopt;
  auto st = c.cached(fmt::format("SELECT row_json FROM inbox_rows WHERE workspace_id = ?1 AND {} = ?2", column));
  st.bind(1, ws).bind(2, value);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

Op<std::vector<nlohmann::json>> rows(Store store, std::string ws) {
  // The rows are parsed here, on the caller's thread: their many small
  // allocations are then made and freed on one thread.
  auto body = [ws = std::move(ws)](Connection& c) { return read_row_texts(c, ws); };
  auto r = co_await store.read(std::move(body));
  if (!r) co_return std::move(r).error();
  co_return Revisioned<std::vector<nlohmann::json>>{r->rev, parse_rows(r->value)};
}

// A stream id that selects no row gives none at the current revision, without a read. A missing
// row and one whose text does not parse also come back as none; only a failed read is an error.
Op<std::optional<nlohmann::json>> row(Store store, std::string ws, std::string conv) {
  auto where = inbox::stream_key_for_row(conv);
  if (!where) co_return Revisioned<std::optional<nlohmann::json>>{store.current_rev(), std::nullopt};
  auto body = [ws = std::move(ws), column = where->first, value = where->second](Connection& c) {
    return read_row_by(c, ws, column, value);
  };
  auto r = co_await store.read(std::move(body));
  if (!r) co_return std::move(r).error();
  Revisioned<std::optional<nlohmann::json>> out{r->rev, std::nullopt};
  if (r->value) {
    auto v = base::json::parse_value(*r->value);
    if (v) out.value = std::move(*v);
  }
  co_return out;
}

boost::asio::awaitable<Result<uint64_t>> replace_rows(Store store, std::string ws, std::vector<nlohmann::json> list) {
  struct Prepared {
    InboxRowRecord rec;
    int64_t pos;
    std::string json;
  };
  std::vector<Prepared> rows;
  for (size_t i = 0; i < list.size(); ++i) {
    auto rec = row_from_json(list[i]);
    if (!rec) continue;
    // The position is the index in the incoming list, so skipped entries leave gaps: if entry 1 of
    // 0, 1, 2 yields no record, the stored positions are 0 and 2, still in order.
    rows.push_back({std::move(*rec), static_cast<int64_t>(i), base::json::dump_compact(list[i])});
  }
  auto body = [ws = std::move(ws), rows = std::move(rows)](Connection& c) {
    // The delete shares one write body with the inserts. An empty list, or one with no usable
    // entry, leaves the workspace without rows.
    auto del = c.cached("DELETE FROM inbox_rows WHERE workspace_id = ?1");
    del.bind(1, ws);
    del.run();
    auto ins = c.cached(
        "INSERT OR REPLACE INTO inbox_rows (workspace_id, row_key, kind, session_id, peer_user_id, list_pos, "
        "last_activity_at, row_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (const auto& r : rows) {
      // One statement serves the whole loop, so it is reset before the next row's values are
      // bound.
      ins.reset();
      ins.bind(1, ws).bind(2, r.rec.row_key).bind(3, r.rec.kind).bind(4, r.rec.session_id);
      ins.bind(5, r.rec.peer_user_id).bind(6, r.pos).bind(7, r.rec.last_activity_at).bind(8, r.json);
      ins.run();
    }
    return Nothing{};
  };
  auto r = co_await store.write(std::move(body));
  if (!r) co_return std::move(r).error();
  co_return r->rev;
}

// Clears `unread` plus one member chosen by the stream's kind: `session:5` sets
// has_unread_delivery to false where session_id is 5, and `direct:5` sets notify_seq to 0 where
// row_key is `direct:5`. Other kinds return the current revision without a write.
boost::asio::awaitable<Result<uint64_t>> mark_read(Store store, std::string ws, std::string conv) {
  auto parsed = StreamId::parse(conv);
  std::string_view edit;
  if (parsed) {
    std::string_view prefix = parsed->kind;
    if (prefix == "session")
      edit = "'$.has_unread_delivery', json('false')";
    else if (prefix == "direct")
      edit = "'$.notify_seq', 0";
    else if (prefix == "group")
      edit = "'$.mentioned', json('false')";
  }
  auto where = inbox::stream_key_for_row(conv);
  if (edit.empty() || !where) co_return store.current_rev();
  // Both pieces of the statement text are constants chosen above. A stored
  // row that is not JSON counts as absent: json_set would fail on it.
  auto sql = fmt::format(
      "UPDATE inbox_rows SET row_json = json_set(row_json, '$.unread', json('false'), {}) WHERE workspace_id = ?1 "
      "AND {} = ?2 AND json_valid(row_json)",
      edit, where->first);
  auto body = [sql = std::move(sql), ws = std::move(ws), value = where->second](Connection& c) {
    auto st = c.cached(sql);
    st.bind(1, ws).bind(2, value);
    st.run();
    return Nothing{};
  };
  auto r = co_await store.write(std::move(body));
  if (!r) co_return std::move(r).error();
  co_return r->rev;
}

boost::asio::awaitable<Result<uint64_t>> set_preference(Store store, std::string ws, std::string key,
                                                        std::optional<bool> pinned, std::optional<bool> muted) {
  auto valid = inbox::parse_row_key(key);
  if (!valid) co_return std::move(valid).error();
  auto body = [ws = std::move(ws), key = std::move(key), pinned, muted](Connection& c) {
    // json(?2) turns the bound text into a JSON boolean; bound directly, it would be stored as the
    // string "true". A preference passed as none leaves its member untouched.
    auto set = [&](const char* path, bool v) {
      auto st = c.cached(
          "UPDATE inbox_rows SET row_json = json_set(row_json, ?1, json(?2)) WHERE workspace_id = ?3 AND row_key = ?4 "
          "AND json_valid(row_json)");
      st.bind(1, path).bind(2, v ? "true" : "false").bind(3, ws).bind(4, key);
      st.run();
    };
    if (pinned) set("$.pinned", *pinned);
    if (muted) set("$.muted", *muted);
    return Nothing{};
  };
  auto r = co_await store.write(std::move(body));
  if (!r) co_return std::move(r).error();
  co_return r->rev;
}

}  // namespace desktop_core::storage::inbox
