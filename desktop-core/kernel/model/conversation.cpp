/*
 * Turns conversation records into JSON for the UI and drafts into text columns and back. Writing
 * keeps a fixed shape, while reading is lenient: absent or unreadable column text gives empty
 * values instead of an error.
 */
#include "desktop-core/kernel/model/conversation.h"

namespace desktop_core {

nlohmann::json to_value(const OutboxItem& item) {
  nlohmann::json j = nlohmann::json::object();
  j["local_id"] = item.local_id;
  j["conv_stream_id"] = item.conv_stream_id;
  j["workspace_id"] = item.workspace_id;
  j["content"] = item.content;
  j["entities"] = base::json::to_value(item.entities);
  j["attachment_ids"] = base::json::to_value(item.attachment_ids);
  j["attachments_preview"] = base::json::to_value(item.attachments_preview);
  // Optional members are left out when none, unlike in `ConversationState`, where they are written
  // as null.
  if (item.reply_to) j["reply_to"] = base::json::to_value(*item.reply_to);
  if (item.thread_root_id) j["thread_root_id"] = *item.thread_root_id;
  j["status"] = item.status;
  if (item.error) j["error"] = item.error->to_json();
  j["created_at"] = item.created_at;
  return j;
}

nlohmann::json to_value(const ConversationState& s) {
  nlohmann::json j = nlohmann::json::object();
  j["conv_stream_id"] = s.conv_stream_id;
  j["meta"] = s.meta ? *s.meta : nlohmann::json(nullptr);
  j["pending"] = s.pending ? *s.pending : nlohmann::json(nullptr);
  // Parentheses matter here: braces could wrap the vector in a further array.
  j["messages"] = nlohmann::json(s.messages);
  j["has_older"] = s.has_older;
  j["loading"] = s.loading;
  nlohmann::json outbox = nlohmann::json::array();
  for (const auto& o : s.outbox) outbox.push_back(to_value(o));
  j["outbox"] = std::move(outbox);
  j["streaming_preview"] =
      s.streaming_preview ? base::json::to_value(*s.streaming_preview) : nlohmann::json(nullptr);
  j["writing"] = base::json::to_value(s.writing);
  return j;
}

std::string entities_json(const std::vector<MentionEntity>& entities) {
  return base::json::to_compact(entities);
}

// Both keys are always written. With neither value the text is {"quote":null,"reply_to":null},
// which `read_quote_json` reads back as two empty optionals.
std::string quote_json(const std::optional<std::string>& quote, const std::optional<ReplyQuoteRef>& reply_to) {
  nlohmann::json j = nlohmann::json::object();
  j["quote"] = quote ? nlohmann::json(*quote) : nlohmann::json(nullptr);
  j["reply_to"] = reply_to ? base::json::to_value(*reply_to) : nlohmann::json(nullptr);
  return base::json::dump_compact(j);
}

// The list is read as a whole, so one unreadable mention empties the result instead of being
// skipped.
std::vector<MentionEntity> read_entities_json(const std::optional<std::string>& text) {
  if (!text) return {};
  auto r = base::json::read_text<std::vector<MentionEntity>>(*text);
  if (!r) return {};
  return std::move(*r);
}

// The two keys are read independently: {"quote":"hi","reply_to":{"message_id":"m1"}} keeps the
// quote "hi" and drops the reply, which lacks required fields.
QuoteColumns read_quote_json(const std::optional<std::string>& text) {
  QuoteColumns out;
  if (!text) return out;
  auto v = base::json::parse_value(*text);
  if (!v || !v->is_object()) return out;
  auto q = v->find("quote");
  if (q != v->end() && q->is_string()) out.quote = q->get<std::string>();
  auto r = v->find("reply_to");
  if (r != v->end() && !r->is_null())
    if (auto reply = base::json::read_value<ReplyQuoteRef>(*r)) out.reply_to = std::move(*reply);
  return out;
}

}  // namespace desktop_core
