/*
 * Turns a JSON message into a store record by typed lookups that treat a missing or wrongly typed
 * member as absent. The text blocks are gathered first and then trimmed and joined by search_text,
 * which also decides whether the sender's name stays. The whole message is kept as compact JSON
 * beside the extracted fields.
 */
#include "desktop-core/messages/page_message.h"

#include "base/json/json.h"
#include "desktop-core/messages/search_text.h"

namespace desktop_core::messages {
namespace {

std::optional<int64_t> i64_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would turn negative in the cast: 9223372036854775808 gives
  // none, one less is accepted.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

// The pointer refers into `obj` and holds only while that object lives unchanged.
const std::string* text_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::vector<std::string> readable_pieces(const nlohmann::json& message) {
  std::vector<std::string> pieces;
  auto blocks = message.find("blocks");
  if (blocks == message.end() || !blocks->is_array()) return pieces;
  for (const auto& b : *blocks) {
    if (!b.is_object()) continue;
    const std::string* type = text_member(b, "type");
    if (!type) continue;
    // The mere presence of `billingNotice` drops the block, even when its value is null or false.
    if (*type == "text" && !b.contains("billingNotice")) {
      if (auto* t = text_member(b, "text")) pieces.push_back(*t);
    } else if (*type == "notice") {
      auto* key = text_member(b, "key");
      if (key && *key == "scheduled_run")
        if (auto* t = text_member(b, "text")) pieces.push_back(*t);
    } else if (*type == "attachment") {
      if (auto* n = text_member(b, "name")) pieces.push_back(*n);
    }
  }
  return pieces;
}

std::optional<storage::timeline::PageMessage> page_message_from_json(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  const std::string* id = text_member(message, "id");
  if (!id) return std::nullopt;
  storage::timeline::PageMessage m;
  m.message_id = *id;
  m.seq = i64_member(message, "seq");
  m.created_at = i64_member(message, "createdAt").value_or(0);
  std::string author;
  auto* kind = text_member(message, "author");
  // A missing or non-text `author` counts as not human, so `authorName` is still taken; for a
  // human the name stays empty.
  if (!kind || *kind != "human")
    if (auto* name = text_member(message, "authorName")) author = *name;
  auto joined = search_text::join_lines(readable_pieces(message), std::move(author));
  m.plain_text = std::move(joined.first);
  m.sender_name = std::move(joined.second);
  m.message_json = base::json::dump_compact(message);
  return m;
}

}  // namespace desktop_core::messages
