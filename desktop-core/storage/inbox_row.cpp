/*
 * Maps between server rows, row keys and conversation streams without touching the database.
 * row_from_json derives the key and columns to store, and row_selector_for_stream gives the column
 * and value that find such a row again. The two must agree on the `group:` and `direct:` prefixes,
 * or a stored row could not be found by its stream.
 */
#include "desktop-core/storage/inbox_row.h"
#include "desktop-core/kernel/model/stream_id.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace desktop_core::storage::inbox {

Result<void> parse_row_key(std::string_view key) {
  for (std::string_view p : {"agent:", "group:", "direct:"}) {
    if (key.substr(0, p.size()) != p) continue;
    if (!base::utf8::trim(key.substr(p.size())).empty()) return ok();
    // No key can match two of the prefixes, so a match with a blank rest, such as `agent: `, goes
    // straight to the error.
    break;
  }
  return Error::validation("invalid_row_key",
                           fmt::format("inbox row_key must be agent:<id> | group:<id> | direct:<id>, got `{}`", key));
}

namespace {
const nlohmann::json* string_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? &*it : nullptr;
}
}  // namespace

std::optional<InboxRowRecord> row_from_json(const nlohmann::json& row) {
  auto* kind = string_member(row, "kind");
  if (!kind) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  const nlohmann::json* id = nullptr;
  std::string prefix;
  // A session row is keyed by its agent: kind `session` with agent id `a1` gives row_key
  // `agent:a1`. Its session_id is kept separately, since session streams are looked up by that
  // column.
  if (k == "session") {
    auto agent = row.find("agent");
    if (agent != row.end()) id = string_member(*agent, "id");
    prefix = "agent:";
  } else if (k == "direct") {
    id = string_member(row, "direct_id");
    prefix = "direct:";
  } else if (k == "group") {
    id = string_member(row, "group_id");
    prefix = "group:";
  }
  if (!id) return std::nullopt;
  InboxRowRecord r;
  r.row_key = prefix + id->get<std::string>();
  r.kind = k;
  if (auto* sid = string_member(row, "session_id")) r.session_id = sid->get<std::string>();
  if (auto peer = row.find("peer"); peer != row.end())
    if (auto* uid = string_member(*peer, "user_id")) r.peer_user_id = uid->get<std::string>();
  if (auto la = row.find("last_activity_at"); la != row.end() && la->is_number_integer()) {
    // An unsigned JSON integer can exceed int64_t; a value above INT64_MAX becomes 0 instead of
    // turning negative. Fractions and other types leave the default 0.
    if (la->is_number_unsigned()) {
      auto u = la->get<uint64_t>();
      r.last_activity_at = u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
    } else {
      r.last_activity_at = la->get<int64_t>();
    }
  }
  return r;
}

std::optional<std::pair<std::string, std::string>> row_selector_for_stream(std::string_view key) {
  auto parsed = StreamId::parse(key);
  if (!parsed) return std::nullopt;
  std::string_view prefix = parsed->kind, rest = parsed->rest;
  if (prefix == "direct" || prefix == "group") return std::pair<std::string, std::string>{"row_key", std::string(key)};
  if (prefix == "session") return std::pair<std::string, std::string>{"session_id", std::string(rest)};
  return std::nullopt;
}

std::optional<std::string> json_id(const nlohmann::json& value) {
  if (auto* id = string_member(value, "id")) return id->get<std::string>();
  return std::nullopt;
}

}  // namespace desktop_core::storage::inbox
