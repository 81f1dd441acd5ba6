/*
 * Holds the plain value records of a conversation and the rules for their JSON form. Most records
 * carry a `json_schema` beside them that names each field and says whether it is required or left
 * out when empty. `OutboxItem` and `ConversationState` have a handwritten `to_value` instead.
 * Small records nest in the larger ones, so changing a mention or a reply reference also changes
 * the JSON of outgoing messages and drafts.
 */
#pragma once
// Conversation records: the open conversation, outgoing messages, staged files,
// drafts, and the two small records that also arrive as call arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core {

// The entity type a stored mention without one takes.
inline constexpr std::string_view kDefaultEntityType = "mention";

struct MentionEntity {
  // Starts as the default, so a mention read without a "type" still has one.
  std::string type = std::string(kDefaultEntityType);
  std::string kind;
  std::optional<std::string> id;
  std::string name;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const MentionEntity&) const = default;
};
// The `std::type_identity` tag carries no data. It lets argument-dependent lookup find this
// overload through the record's namespace, so the function must stay in the same namespace as its
// record.
constexpr auto json_schema(std::type_identity<MentionEntity>) {
  using namespace base::json;
  // `type` is the one field not required besides the optional `id`. `offset` and `length` must be
  // present even when they are 0, because a missing position is not the same as the start of the
  // text.
  return record<MentionEntity>("struct MentionEntity", field("type", &MentionEntity::type),
                               field("kind", &MentionEntity::kind).required(),
                               field("id", &MentionEntity::id).omit_if_none(),
                               field("name", &MentionEntity::name).required(),
                               field("offset", &MentionEntity::offset).required(),
                               field("length", &MentionEntity::length).required());
}

// A reference to the quoted message with its sender and an excerpt, so the quote can be shown from
// this record alone.
struct ReplyQuoteRef {
  std::string message_id;
  std::string sender_name;
  std::string sender_kind;
  std::string excerpt;
  bool operator==(const ReplyQuoteRef&) const = default;
};
constexpr auto json_schema(std::type_identity<ReplyQuoteRef>) {
  using namespace base::json;
  // All four fields are required, so a partial reference is refused as a whole and no half-filled
  // quote results.
  return record<ReplyQuoteRef>("struct ReplyQuoteRef", field("message_id", &ReplyQuoteRef::message_id).required(),
                               field("sender_name", &ReplyQuoteRef::sender_name).required(),
                               field("sender_kind", &ReplyQuoteRef::sender_kind).required(),
                               field("excerpt", &ReplyQuoteRef::excerpt).required());
}

// The message being streamed, as held in `ConversationState::streaming_preview`. When there is
// none, the state writes null for the whole record.
struct StreamingPreview {
  std::string message_id;
  std::string sender_id;
  std::string sender_name;
  std::string stage;
  std::string content;
  // Kept as raw JSON, as are the `screen` entries, so their inner shape is not checked here.
  std::optional<nlohmann::json> ui;
  std::vector<nlohmann::json> screen;
  bool operator==(const StreamingPreview&) const = default;
};
constexpr auto json_schema(std::type_identity<StreamingPreview>) {
  using namespace base::json;
  using P = StreamingPreview;
  // `ui` and `screen` disappear from the output when unset or empty, so a reader must take a
  // missing "screen" as an empty list.
  return record<P>("struct StreamingPreview", field("message_id", &P::message_id),
                   field("sender_id", &P::sender_id), field("sender_name", &P::sender_name),
                   field("stage", &P::stage), field("content", &P::content),
                   field("ui", &P::ui).omit_if_none(), field("screen", &P::screen).omit_if_empty());
}

struct AttachmentPreview {
  std::string id;
  std::string name;
  std::string mime_type;
  uint64_t size_bytes = 0;
  std::string url;
  // None means the size is unknown and drops the key, whereas a stored 0 would be written as 0.
  // The same holds for `height`.
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<std::string> local_path;
  std::optional<std::string> computer_id;
  bool operator==(const AttachmentPreview&) const = default;
};
constexpr auto json_schema(std::type_identity<AttachmentPreview>) {
  using namespace base::json;
  using A = AttachmentPreview;
  // The unconditional fields are written even when empty, so `url` appears as "" when unset; only
  // the four optional ones can be absent.
  return record<A>("struct AttachmentPreview", field("id", &A::id), field("name", &A::name),
                   field("mime_type", &A::mime_type), field("size_bytes", &A::size_bytes), field("url", &A::url),
                   field("width", &A::width).omit_if_none(), field("height", &A::height).omit_if_none(),
                   field("local_path", &A::local_path).omit_if_none(),
                   field("computer_id", &A::computer_id).omit_if_none());
}

// The one record of an outgoing message. The `conv.sendMessage` handler reads
// its parameters into it, the send preparation changes it in place, the outbox
// queues it (giving it its local id, status and time) and the delivery posts
// it. `to_value` is what JavaScript sees of it; `has_voice_input` is kept with
// the stored entry and reaches only analytics.
struct OutboxItem {
  // Empty until the outbox assigns it, as are `status` and `created_at`; code that runs before
  // queuing must not rely on them.
  std::string local_id;
  std::string conv_stream_id;
  std::string workspace_id;
  std::string content;
  std::vector<MentionEntity> entities;
  std::vector<std::string> attachment_ids;
  std::vector<AttachmentPreview> attachments_preview;
  std::optional<ReplyQuoteRef> reply_to;
  std::optional<std::string> thread_root_id;
  std::string status;  // "sending", "sent", "failed"
  // Independent of `status` as far as the type goes: whoever changes one must keep the other in
  // step.
  std::optional<Error> error;
  int64_t created_at = 0;
  bool has_voice_input = false;  // the text was dictated
  // Compares every member, including `has_voice_input`, so two items with the same JSON can still
  // differ.
  bool operator==(const OutboxItem&) const = default;
};
// Written by hand where the error sits: its JSON form is the core error's own.
nlohmann::json to_value(const OutboxItem& item);

// A file staged for a conversation, before it belongs to a message. `local_id` identifies it from
// the start, while `attachment_id` stays none until one is assigned.
struct StagedAttachment {
  std::string local_id;
  std::string conv_stream_id;
  std::string name;
  std::string mime_type;
  uint64_t size_bytes = 0;
  int64_t progress = 0;
  // A plain string, so the compiler does not catch a misspelled state.
  std::string status;  // "uploading", "uploaded", "failed"
  std::optional<std::string> attachment_id;
  std::optional<std::string> preview_url;
  std::optional<std::string> error_message;
  bool operator==(const StagedAttachment&) const = default;
};
constexpr auto json_schema(std::type_identity<StagedAttachment>) {
  using namespace base::json;
  using S = StagedAttachment;
  // The three optional fields are left out when none, so their presence in the JSON tells a reader
  // that a value was set.
  return record<S>("struct StagedAttachment", field("local_id", &S::local_id),
                   field("conv_stream_id", &S::conv_stream_id), field("name", &S::name),
                   field("mime_type", &S::mime_type), field("size_bytes", &S::size_bytes),
                   field("progress", &S::progress), field("status", &S::status),
                   field("attachment_id", &S::attachment_id).omit_if_none(),
                   field("preview_url", &S::preview_url).omit_if_none(),
                   field("error_message", &S::error_message).omit_if_none());
}

// One draft, with its mentions already parsed. In the drafts table `entities` is one JSON column,
// and `quote` and `reply_to` share another.
struct DraftRecord {
  std::string conv_stream_id;
  std::string workspace_id;
  std::string text;
  std::vector<MentionEntity> entities;
  std::optional<std::string> quote;
  std::optional<ReplyQuoteRef> reply_to;
  int64_t updated_at = 0;
  bool operator==(const DraftRecord&) const = default;
};
constexpr auto json_schema(std::type_identity<DraftRecord>) {
  using namespace base::json;
  using D = DraftRecord;
  // This form differs from the table's: here an unset `quote` or `reply_to` is left out, while
  // `quote_json` writes null for it.
  return record<D>("struct DraftRecord", field("conv_stream_id", &D::conv_stream_id),
                   field("workspace_id", &D::workspace_id), field("text", &D::text),
                   field("entities", &D::entities), field("quote", &D::quote).omit_if_none(),
                   field("reply_to", &D::reply_to).omit_if_none(), field("updated_at", &D::updated_at));
}

// A snapshot of an open conversation. It has no equality operator, unlike the records it nests,
// and a new member reaches the UI only once `to_value` writes it.
struct ConversationState {
  std::string conv_stream_id;
  // None becomes null in the JSON, as for `pending`, so both keys are present in every snapshot.
  std::optional<nlohmann::json> meta;
  std::optional<nlohmann::json> pending;
  std::vector<nlohmann::json> messages;
  bool has_older = false;
  bool loading = false;
  std::vector<OutboxItem> outbox;
  std::optional<StreamingPreview> streaming_preview;
  std::vector<std::string> writing;
};
nlohmann::json to_value(const ConversationState& state);

// The drafts table's JSON columns.
std::string entities_json(const std::vector<MentionEntity>& entities);
// Packs two values into one column text, so a change to either means writing both again.
std::string quote_json(const std::optional<std::string>& quote, const std::optional<ReplyQuoteRef>& reply_to);
std::vector<MentionEntity> read_entities_json(const std::optional<std::string>& text);
// What one column text unpacks to. Either member may be set without the other.
struct QuoteColumns {
  std::optional<std::string> quote;
  std::optional<ReplyQuoteRef> reply_to;
};
QuoteColumns read_quote_json(const std::optional<std::string>& text);

}  // namespace desktop_core
