/*
 * Prepares an outgoing message so that its request body fits the size limit. send_message builds
 * the request once to measure it and hands a message that fits back unchanged. Otherwise it
 * uploads the full text as a file, adds that file's id to the attachments and replaces the content
 * with a short preview. Conversation ids are turned into routes and upload targets with the help
 * of local facts, which supply the agent of a session and the peer of a direct conversation.
 */
#include "desktop-core/messages/send.h"

#include "desktop-core/messages/preview.h"
#include "desktop-core/kernel/path_segment.h"
#include "desktop-core/net/uploads.h"
#include "desktop-core/kernel/model/stream_id.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

Error invalid_conv(const std::string& message) { return Error::validation("invalid_conv", message); }
Error unknown_conversation(const std::string& id) { return invalid_conv("unknown conversation `" + id + "`"); }

json ids_json(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// `base` must end with a slash. An id that cannot be made into one path segment passes its error
// on to the caller.
Result<std::string> messages_path(std::string_view base, std::string_view id) {
  auto seg = path_segment(id);
  if (!seg) return std::move(seg).error();
  return std::string(base) + *seg + "/messages";
}

// The replace handler matters: by default dump throws on ill-formed UTF-8, and here the size of
// such a body must still be measured.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// `end` is exclusive: a "member" with id "u1" at offset 3 and length 4 becomes start 3, end 7 and
// kind "user". For "all" the entity's own id is ignored; otherwise a missing id is sent as null.
json mentions_json(const std::vector<MentionEntity>& entities) {
  json out = json::array();
  for (const auto& e : entities) {
    json data = json::object();
    if (e.kind == "all") {
      data["kind"] = "all";
      data["id"] = "all";
    } else {
      data["kind"] = e.kind == "member" ? std::string("user") : e.kind;
      data["id"] = optional_text(e.id);
    }
    json m = json::object();
    m["type"] = "mention";
    m["start"] = e.offset;
    m["end"] = e.offset + e.length;
    m["data"] = std::move(data);
    out.push_back(std::move(m));
  }
  return out;
}

// `message` and `facts` are references used after suspensions, so the caller must keep both alive
// until the result is there. send_message holds them in its own frame and moves the message only
// afterwards.
asio::awaitable<Result<MessageRequest>> message_request(const OutboxItem& message, LocalFacts& facts,
                                                        std::string workspace_id) {
  const std::string& id = message.conv_stream_id;
  auto parsed = StreamId::parse(id);
  if (!parsed) co_return unknown_conversation(id);
  const std::string kind(parsed->kind);
  const std::string rest(parsed->rest);
  MessageRequest req;
  req.body = json::object();
  req.body["content"] = message.content;
  req.body["attachment_ids"] = ids_json(message.attachment_ids);
  // Each branch below replaces this empty start value, so a bad id segment from any of them is
  // caught by the single check after the chain.
  Result<std::string> path = std::string();
  if (kind == "session") {
    auto agent = co_await conversation_agent(facts, workspace_id, id);
    if (!agent) co_return Error::validation("unknown_agent", "no agent for this session");
    auto aid = agent->find("id");
    // An agent without an id is sent as null, whereas having no agent at all fails the request.
    req.body["agent_id"] = aid == agent->end() ? json(nullptr) : *aid;
    path = messages_path("/api/app/sessions/", rest);
  } else if (kind == "group" || kind == "thread") {
    std::string group = rest;
    if (kind == "thread") {
      auto root = parsed->second();
      if (!root) co_return invalid_conv("bad thread id");
      group = std::string(parsed->first());
      // A thread posts to its group's route; only this field tells it from a message to the group
      // itself.
      req.body["thread_root_id"] = std::string(*root);
    }
    // Mentions and the reply go out for groups and threads only; sessions and direct conversations
    // carry neither.
    req.body["entities"] = mentions_json(message.entities);
    req.body["reply_to_id"] = message.reply_to ? json(message.reply_to->message_id) : json(nullptr);
    path = messages_path("/api/app/groups/", group);
  } else if (kind == "direct") {
    auto peer = co_await resolve_direct_peers(facts, workspace_id, id);
    if (!peer) co_return Error::validation("unknown_peer", "no peer for this conversation");
    path = messages_path("/api/app/direct-conversations/", *peer);
  } else {
    co_return unknown_conversation(id);
  }
  if (!path) co_return std::move(path).error();
  req.path = std::move(*path);
  co_return req;
}

asio::awaitable<Result<json>> resolve_upload_target(LocalFacts& facts, std::string workspace_id,
                                                    std::string conv_stream_id) {
  const std::string& id = conv_stream_id;
  auto parsed = StreamId::parse(id);
  std::optional<json> target;
  if (parsed) {
    const std::string kind(parsed->kind);
    const std::string rest(parsed->rest);
    if (kind == "group") {
      target = json{{"kind", "group"}, {"id", rest}};
    } else if (kind == "thread") {
      // Files of a thread belong to its group, so the root is only checked for presence.
      if (parsed->second()) target = json{{"kind", "group"}, {"id", std::string(parsed->first())}};
    } else if (kind == "session") {
      auto agent = co_await conversation_agent(facts, workspace_id, id);
      if (agent)
        if (auto aid = agent->find("id"); aid != agent->end() && aid->is_string())
          target = json{{"kind", "agent"}, {"id", *aid}};
    } else if (kind == "direct") {
      auto peer = co_await resolve_direct_peers(facts, workspace_id, id);
      if (peer) target = json{{"kind", "direct"}, {"id", *peer}};
    }
  }
  // One error covers an id that does not parse, a kind without a target and an agent or peer not
  // known locally.
  if (!target) co_return Error::validation("unknown_upload_target", "no upload target for `" + id + "`");
  co_return std::move(*target);
}

asio::awaitable<Result<Prepared>> send_message(SendDeps deps, OutboxItem message, std::string workspace_id) {
  // The composer stages at most as many files as a message may carry; the ids
  // come from the caller, so the bound holds for a short message too.
  auto too_many = [] {
    return Error::validation("too_many_attachments",
                             "at most " + std::to_string(kMaxMessageFiles) + " files per message");
  };
  // Exactly kMaxMessageFiles ids pass here. A long text needs one more place for its own file, so
  // the later check refuses that same count.
  if (message.attachment_ids.size() > kMaxMessageFiles) co_return too_many();
  Prepared out;
  // Facts supplied by the caller win; the scope's store is the fallback.
  if (!deps.facts) deps.facts = scope_facts(deps.scope);
  auto req = co_await message_request(message, *deps.facts, workspace_id);
  // The whole serialized body is measured, not just the content, so ids, mentions and escapes
  // count: a line feed takes two bytes. A message whose request cannot be built also leaves here
  // unchanged, and that error is not returned.
  if (!req || compact(req->body).size() <= kMaxMessageBody) {
    out.message = std::move(message);
    co_return out;
  }
  if (message.attachment_ids.size() >= kMaxMessageFiles) co_return too_many();
  auto target = co_await resolve_upload_target(*deps.facts, workspace_id, message.conv_stream_id);
  if (!target) co_return std::move(target).error();

  // Taken in bytes before the content is replaced, because both the upload descriptor and the
  // preview record must give the full text's size.
  const uint64_t size = message.content.size();
  std::vector<net::transfer::FileToUpload> files(1);
  files[0].descriptor = json{{"name", kLongMessageFile}, {"type", kLongMessageType}, {"size", size}};
  files[0].attachment.content_type = std::string(kLongMessageType);
  // Copied rather than moved: the preview is cut from the same content once the upload is done.
  files[0].attachment.bytes = message.content;
  std::optional<std::string> ws = workspace_id;
  std::optional<json> tgt = std::move(*target);
  std::optional<std::string> purpose = std::string("attachment");
  auto uploaded = co_await net::transfer::upload_attachments(deps.uploads, deps.env, deps.scope, ws, std::move(files),
                                                             tgt, purpose);
  // Two levels of failure: this one is for the call as a whole, while the outcome checked below
  // belongs to the single file.
  if (!uploaded) co_return std::move(uploaded).error();
  if (uploaded->empty())
    co_return Error::with_category(ErrorCategory::kInternal, "upload_failed", "no upload result", false);
  auto& outcome = uploaded->front();
  if (!outcome) co_return outcome.error();
  const json& slot = *outcome;
  auto sid = slot.is_object() ? slot.find("id") : slot.end();
  if (!slot.is_object() || sid == slot.end() || !sid->is_string())
    co_return Error::with_category(ErrorCategory::kInternal, "upload_slot_missing",
                                   "the server gave no attachment id", false);

  AttachmentPreview preview;
  preview.id = sid->get<std::string>();
  preview.name = std::string(kLongMessageFile);
  preview.mime_type = std::string(kLongMessageType);
  preview.size_bytes = size;
  // The URL is optional; without a text `file_url` the preview keeps its default, and the send
  // goes on.
  if (auto fu = slot.find("file_url"); fu != slot.end() && fu->is_string()) preview.url = media_url(fu->get<std::string>());

  // The message is changed only from here on, after each check of the upload has passed. The new
  // id goes behind the user's own files.
  message.attachment_ids.push_back(preview.id);
  auto parsed = StreamId::parse(message.conv_stream_id);
  const std::string kind = parsed ? std::string(parsed->kind) : std::string();
  // Only these kinds send mentions, so only their entities must be refitted to the shortened text;
  // the others get the plain notice.
  if (kind == "group" || kind == "thread") {
    auto fitted = build_send_request(message.content, message.entities);
    message.content = std::move(fitted.text);
    message.entities = std::move(fitted.entities);
  } else {
    message.content = preview_notice(message.content);
  }
  out.message = std::move(message);
  out.preview = std::move(preview);
  co_return out;
}

}  // namespace desktop_core::messages
