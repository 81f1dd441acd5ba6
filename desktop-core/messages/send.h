#pragma once
// Sending a message: the request that posts it (path and body by conversation
// kind) and the preparation before it is queued, which turns a body over 8,000
// bytes into a preview plus the full text uploaded as "message.md".
//
// Every id pasted into a path goes through `path_segment`, so an id from
// the server or the store cannot reach another route.
//
// Thread safety: the functions keep no state; `LocalFacts` implementations
// accept calls from any thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/messages/local_facts.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/net/request.h"

namespace desktop_core::scope {
class AccountScope;
}
namespace desktop_core::net::transfer {
struct UploadContext;
}

namespace desktop_core::messages {

// Bodies longer than this (compact JSON) are sent as a preview and a file.
inline constexpr size_t kMaxMessageBody = 8000;
// A message carries at most this many attachments, the long-text file included.
inline constexpr size_t kMaxMessageFiles = 100;

struct MessageRequest {
  std::string path;
  nlohmann::json body;
};

// Mentions as the server reads them: {type, start, end, data {kind, id}}.
nlohmann::json mentions_json(const std::vector<MentionEntity>& entities);

// The path and body that post the message: its conversation, content, mentions,
// attachment ids and the id of the message it replies to. Errors: invalid_conv,
// unknown_agent, unknown_peer, invalid_path_segment.
boost::asio::awaitable<Result<MessageRequest>> message_request(const OutboxItem& message, LocalFacts& facts,
                                                               std::string workspace_id);

// Where a conversation's files are uploaded: {"id", "kind"}. Error: unknown_upload_target.
boost::asio::awaitable<Result<nlohmann::json>> resolve_upload_target(LocalFacts& facts, std::string workspace_id,
                                                                     std::string conv_stream_id);

struct SendDeps {
  std::shared_ptr<LocalFacts> facts;
  std::shared_ptr<net::transfer::UploadContext> uploads;
  net::request::Env env;
  std::shared_ptr<scope::AccountScope> scope;
};

struct Prepared {
  OutboxItem message;                        // as it is to be queued
  std::optional<AttachmentPreview> preview;  // the uploaded full text, when converted
};

// Runs before the message is queued. A message naming more than
// `kMaxMessageFiles` attachments is refused, whatever its length. A message
// whose request cannot be built is left as it is (the sender meets the same
// error); a long one is converted, which needs room for one more file. A failed
// conversion leaves the message untouched. Errors: too_many_attachments, the
// upload target's, the upload's, upload_failed ("no upload result"),
// upload_slot_missing ("the server gave no attachment id").
boost::asio::awaitable<Result<Prepared>> send_message(SendDeps deps, OutboxItem message, std::string workspace_id);

}  // namespace desktop_core::messages
