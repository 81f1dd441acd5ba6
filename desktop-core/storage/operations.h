#pragma once
// The store's typed operations: list cache, inbox rows, conversation records,
// message reads, drafts, the timeline merge, local search and eviction. Each
// is one `Store::read` or `Store::write` (or a read, then a write when
// needed); the result carries the store revision of that frame.
//
// Stored JSON that does not parse counts as absent, never as an error. JSON
// is written compact with object members in byte order of their keys.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/storage/inbox_row.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/storage/store.h"
#include "desktop-core/storage/timeline.h"

namespace desktop_core::storage {

template <class T>
using Op = boost::asio::awaitable<Result<Revisioned<T>>>;

// ---- list cache ----------------------------------------------------------
namespace list_cache {

inline constexpr std::string_view kShellPath = "/api/app/views/shell";

struct ListCacheEntry {
  int64_t fetched_at = 0;
  std::string body_json;
  bool operator==(const ListCacheEntry&) const = default;
};

Op<std::optional<ListCacheEntry>> get(Store store, std::string workspace_id, std::string path_key);
// True unless the stored body equals `body_json` byte for byte; refreshes fetched_at either way.
Op<bool> put(Store store, std::string workspace_id, std::string path_key, std::string body_json);
Op<int64_t> remove(Store store, std::string workspace_id, std::string path_key);
// Marks `path` and `path?…` stale, in one space or in all.
Op<int64_t> invalidate(Store store, std::string path, std::optional<std::string> workspace_id);
Op<std::vector<nlohmann::json>> cached_workspaces(Store store);
Op<bool> set_workspace_unread(Store store, std::string workspace_id, bool unread);

}  // namespace list_cache

// ---- inbox rows -----------------------------------------------------------
namespace inbox {

// The space's row texts in list order, and their values (unparsable ones left out).
std::vector<std::string> read_row_texts(Connection& c, const std::string& workspace_id);
std::vector<nlohmann::json> parse_rows(const std::vector<std::string>& texts);
std::vector<nlohmann::json> read_rows(Connection& c, const std::string& workspace_id);
// `column` is one of the constants "session_id" and "row_key".
std::optional<std::string> read_row_by(Connection& c, const std::string& workspace_id, std::string_view column,
                                       const std::string& value);

Op<std::vector<nlohmann::json>> rows(Store store, std::string workspace_id);
Op<std::optional<nlohmann::json>> row(Store store, std::string workspace_id, std::string conv_stream_id);
boost::asio::awaitable<Result<uint64_t>> replace_rows(Store store, std::string workspace_id,
                                                      std::vector<nlohmann::json> rows);
boost::asio::awaitable<Result<uint64_t>> mark_read(Store store, std::string workspace_id, std::string conv_stream_id);
boost::asio::awaitable<Result<uint64_t>> set_preference(Store store, std::string workspace_id, std::string row_key,
                                                        std::optional<bool> pinned, std::optional<bool> muted);

}  // namespace inbox

// ---- conversation records ------------------------------------------------
struct StoredConversation {
  nlohmann::json meta;
  std::optional<nlohmann::json> pending;
};

// The text before the stream id's first ":"; empty without one.
std::string conversation_kind(std::string_view conv_stream_id);
Op<std::optional<StoredConversation>> read_conversation(Store store, std::string conv_stream_id);
boost::asio::awaitable<Result<uint64_t>> upsert_conversation(Store store, std::string conv_stream_id,
                                                             std::string workspace_id,
                                                             std::optional<int64_t> newest_seq, nlohmann::json meta,
                                                             std::optional<nlohmann::json> pending, bool opened);

// ---- messages -------------------------------------------------------------
std::optional<std::string> read_message(Connection& c, const std::string& conv_stream_id,
                                        const std::string& message_id);
Op<timeline::NewestPage> newest_page(Store store, std::string conv_stream_id, int64_t limit);
Op<std::optional<nlohmann::json>> message(Store store, std::string conv_stream_id, std::string message_id);
// The HTML pieces of a message's cards, depth first, card after card.
std::vector<std::string> card_pieces(const nlohmann::json& message);
boost::asio::awaitable<Result<std::optional<std::string>>> message_card_html(Store store, std::string conv_stream_id,
                                                                              std::string message_id, uint32_t index);
// One history page merged in one write.
Op<timeline::MergeCounts> merge_page(Store store, std::string conv_stream_id, std::vector<timeline::PageMessage> page,
                                     timeline::PageInfo info);

// ---- drafts -----------------------------------------------------------------
// Blank text (Unicode White_Space trimmed) and neither quote nor reply.
bool draft_is_empty(const DraftRecord& d);
Op<std::optional<DraftRecord>> read_draft(Store store, std::string conv_stream_id);
// The stored record with `updated_at` of this save; none for an empty draft (which is removed).
Op<std::optional<DraftRecord>> save_draft(Store store, DraftRecord draft);
Op<std::map<std::string, std::string>> draft_previews(Store store, std::string workspace_id);
Op<Nothing> clear_drafts(Store store);

// ---- local search ---------------------------------------------------------
// A search field holds a few words; a longer query is refused ("query_too_long").
inline constexpr size_t kSearchQueryMaxChars = 1000;

struct LocalSearchQuery {
  std::string query;  // trimmed, never empty, at most kSearchQueryMaxChars characters
  std::string workspace_id;
  std::optional<std::string> conv_stream_id;
  size_t query_chars = 0;
  size_t limit = 30;  // 1..100
};

struct LocalSearchHit {
  std::string conv_stream_id;
  std::string message_id;
  std::string conversation_title;
  std::string sender_name;
  std::string snippet;
  int64_t created_at = 0;
  bool operator==(const LocalSearchHit&) const = default;
};

std::string escape_like(std::string_view text);
// The query as one FTS5 string: inner double quotes doubled.
std::string fts_phrase(std::string_view query);
LocalSearchHit search_hit_from_row(const Statement& st);
std::vector<LocalSearchHit> search_local(Connection& c, const LocalSearchQuery& q);
nlohmann::json to_value(const LocalSearchHit& hit);

// ---- eviction ---------------------------------------------------------------
namespace eviction {

struct EvictionBudget {
  uint64_t high_mark = 1'073'741'824;
  uint64_t low_mark = 943'718'400;
  uint64_t max_rows = 2000;
};

struct EvictionRow {
  std::optional<int64_t> seq;
  std::string message_id;
  int64_t position = 0;
  uint64_t approx_bytes = 0;
};

struct EvictionReport {
  uint64_t rows_dropped = 0;
  uint64_t conversations_touched = 0;
  uint64_t size_after = 0;
};

uint64_t used_bytes(Connection& c);
uint64_t store_size(Connection& c);
std::vector<EvictionRow> conversation_rows(Connection& c, const std::string& conv_stream_id);
std::optional<size_t> cut_index(const std::vector<EvictionRow>& rows, uint64_t remaining, size_t cut);
std::optional<size_t> find_last_marked(const std::vector<EvictionRow>& rows, uint64_t remaining);
EvictionReport evict(Connection& c, const EvictionBudget& budget, const std::set<std::string>& shown);

}  // namespace eviction

}  // namespace desktop_core::storage
