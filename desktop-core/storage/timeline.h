#pragma once
// A conversation's stored timeline: rows ordered by `position`, in segments
// whose oldest row may carry a gap marker (`gap_before_seq`), and the merge of
// a fetched history page into it.
//
// Everything here runs on the writer connection inside the write frame's
// transaction, except `read_newest_page`, which runs in a read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-core/storage/sqlite.h"

namespace desktop_core::storage::timeline {

struct MessageRow {
  std::string message_id;
  std::optional<int64_t> seq;
  int64_t position = 0;
  std::optional<int64_t> gap_before_seq;
  int64_t created_at = 0;
  std::string plain_text;
  std::string sender_name;
  std::string message_json;
};

struct PageMessage {
  std::optional<int64_t> seq;
  std::string message_id;
  std::string plain_text;
  std::string sender_name;
  std::string message_json;
  int64_t created_at = 0;
};

struct PageInfo {
  std::optional<int64_t> oldest_seq;
  std::optional<int64_t> before_seq;
  bool has_older = false;
  bool has_newer = false;
};

struct MergeCounts {
  uint64_t inserted = 0;
  uint64_t updated = 0;
  uint64_t deleted = 0;
  bool operator==(const MergeCounts&) const = default;
};

struct PagePlace {
  size_t start = 0;
  size_t end = 0;
  bool joined_below = false;
  bool joined_above = false;
};

inline constexpr int64_t kFirstPosition = 10'000'000;
inline constexpr int64_t kSegmentGap = 1'000'000;
inline constexpr int64_t kParkBase = -1'000'000'000'000;

// "message_id, seq, position, gap_before_seq, created_at, plain_text, sender_name, message_json"
extern const char* const kRowColumns;

// Throws SqlFailure on a column of another type.
MessageRow message_from_row(const Statement& st);

// The row with the lowest position above `above` whose gap marker or seq is `value`.
std::optional<MessageRow> find_segment_head(Connection& c, const std::string& conv_stream_id, int64_t value,
                                            int64_t above);

// Where a non-empty page falls among `stored` (position order) by the order keys.
PagePlace locate_page(const std::vector<MessageRow>& stored, const std::vector<PageMessage>& page);

// Merges one page (oldest first) into the conversation's stored rows.
MergeCounts merge_page(Connection& c, const std::string& conv_stream_id, const std::vector<PageMessage>& page,
                       const PageInfo& info);

struct NewestPage {
  std::vector<nlohmann::json> messages;  // oldest first
  bool has_older = false;
  std::optional<int64_t> gap_before_seq;
};

// Down from the newest row, at most `limit` rows, stopping at the first gap marker.
NewestPage read_newest_page(Connection& c, const std::string& conv_stream_id, int64_t limit);

}  // namespace desktop_core::storage::timeline
