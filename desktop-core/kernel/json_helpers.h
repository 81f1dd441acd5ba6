#pragma once
// Small pure operations on server JSON and on records, for the dispatcher, the
// messages module and request building. A member of a non-object, or a missing
// one, reads as null; a "string of a text" matches byte for byte.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/model/conversation.h"

namespace desktop_core::json_helpers {

bool any_has_id(const std::vector<nlohmann::json>& items, std::string_view id);
const nlohmann::json* find_direct_row(const std::vector<nlohmann::json>& rows, std::string_view user_id);
// The first record with `local_id`; the records before it are dropped from `list`.
std::optional<StagedAttachment> find_staged_attachment(std::vector<StagedAttachment>& list, std::string_view local_id);
std::vector<std::string> staged_attachment_ids(const std::vector<StagedAttachment>& list);
bool reacted_by(const std::vector<nlohmann::json>& reactions, std::string_view emoji, std::string_view user_id);
// (name, text) pairs of an object's members in key order; nulls skipped, strings bare,
// everything else in its compact JSON form.
std::vector<std::pair<std::string, std::string>> json_query_pairs(const nlohmann::json& object);

// One message of a page as the store keeps it.
struct MessageRow {
  std::optional<int64_t> seq;
  std::string message_id;
  std::string search_text;
  std::string author;
  std::string message_json;  // compact, keys in byte order
  int64_t created_at = 0;
  bool operator==(const MessageRow&) const = default;
};

// The rows of a page's message objects, one per call of `next()`, in page order:
// the message `skip_id` names and messages without a text `id` give none. The
// search text starts with `plain_text` of the `content` (the messages module's
// markup removal), then the names and alt texts of the attachments. `page` must
// outlive the reader.
class PageTexts {
 public:
  using PlainText = std::function<std::string(std::string_view content)>;
  PageTexts(const std::vector<nlohmann::json>& page, std::optional<std::string> skip_id, std::string user_id,
            PlainText plain_text)
      : page_(page), skip_(std::move(skip_id)), user_(std::move(user_id)), plain_(std::move(plain_text)) {}
  std::optional<MessageRow> next();

 private:
  const std::vector<nlohmann::json>& page_;
  size_t at_ = 0;
  std::optional<std::string> skip_;
  std::string user_;
  PlainText plain_;
};
// All of them at once.
std::vector<MessageRow> page_texts(const std::vector<nlohmann::json>& page, const std::optional<std::string>& skip_id,
                                   const std::string& user_id, const PageTexts::PlainText& plain_text);

}  // namespace desktop_core::json_helpers
