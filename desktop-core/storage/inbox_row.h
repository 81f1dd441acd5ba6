#pragma once
// Inbox row keys ("agent:<id>", "group:<id>", "direct:<id>"), the row record of a
// server row, and the row a conversation stream names. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"

namespace desktop_core::storage::inbox {

// "agent:", "group:" or "direct:" and a non-blank rest; else "invalid_row_key".
Result<void> parse_row_key(std::string_view row_key);

struct InboxRowRecord {
  std::string row_key;
  std::string kind;
  std::optional<std::string> session_id;
  std::optional<std::string> peer_user_id;
  int64_t last_activity_at = 0;
  bool operator==(const InboxRowRecord&) const = default;
};
std::optional<InboxRowRecord> row_from_json(const nlohmann::json& row);

// The column and value that find a conversation's inbox row: ("row_key", key) for
// group and direct streams, ("session_id", id) for sessions; none otherwise.
std::optional<std::pair<std::string, std::string>> row_selector_for_stream(std::string_view stream_key);
inline std::optional<std::pair<std::string, std::string>> stream_key_for_row(std::string_view stream_key) {
  return row_selector_for_stream(stream_key);
}
std::optional<std::string> json_id(const nlohmann::json& value);

}  // namespace desktop_core::storage::inbox
