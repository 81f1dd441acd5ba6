/*
 * Maps a conversation id to its server path and uses that path to send a reaction toggle. The
 * direction of the toggle comes from the locally stored message, not from the server. Once the
 * request was made, its outcome goes to telemetry and the conversation is touched. The path lookup
 * may suspend, since a direct conversation must first find its peer.
 */
#include "desktop-core/messages/reactions.h"

#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/kernel/json_helpers.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/kernel/path_segment.h"
#include "desktop-core/kernel/ports/services.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/kernel/model/stream_id.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

// `m` is held by reference across a suspension, so the caller must keep it alive until this
// finishes; toggle_reaction does so with its own copy.
asio::awaitable<std::optional<std::string>> conversation_api_path(const messages::Messages& m,
                                                                  std::string workspace_id, std::string stream_id) {
  auto parsed = StreamId::parse(stream_id);
  if (!parsed) co_return std::nullopt;
  std::string kind(parsed->kind);
  std::string rest(parsed->rest);
  std::string prefix;
  std::string id;
  if (kind == "session") {
    prefix = "sessions/";
    id = rest;
  } else if (kind == "group") {
    prefix = "groups/";
    id = rest;
  } else if (kind == "thread") {
    // A thread is addressed through its group: the first part of its id becomes the path and the
    // root is only required to be there.
    if (!parsed->second()) co_return std::nullopt;
    prefix = "groups/";
    id = std::string(parsed->first());
  } else if (kind == "direct") {
    auto peer = co_await messages::resolve_direct_peer(m, std::move(workspace_id), stream_id);
    if (!peer) co_return std::nullopt;
    prefix = "direct-conversations/";
    id = std::move(*peer);
  } else {
    co_return std::nullopt;
  }
  auto seg = path_segment(id);
  if (!seg) co_return std::nullopt;
  co_return prefix + *seg;
}

// Looks at the prefix alone, without parsing, so an id of any other form, even a malformed one,
// reads as "agent". The colon is part of the test: "groups:1" is not a group.
std::string conversation_surface(const std::string& stream_id) {
  if (stream_id.rfind("thread:", 0) == 0) return "thread";
  if (stream_id.rfind("direct:", 0) == 0) return "dm";
  if (stream_id.rfind("group:", 0) == 0) return "group";
  return "agent";
}

namespace {

// The order matters. An error without a status is taken as a network failure, and the peer_left
// code is tested before the status so that a 403 or 404 carrying it is not reported as "forbidden"
// or "not_found".
std::string failure_reason(const Error& e) {
  if (!e.http_status) return "network";
  if (e.code == "direct_peer_left") return "peer_left";
  if (*e.http_status == 404) return "not_found";
  if (*e.http_status == 403) return "forbidden";
  return "server";
}

// Telemetry is optional; without it the event is dropped silently.
void capture(const std::shared_ptr<scope::AccountScope>& s, const std::string& event, json props) {
  auto t = s->kernel()->deps.telemetry;
  if (t) t->capture(event, std::move(props));
}

}  // namespace

asio::awaitable<void> toggle_reaction(messages::Messages m, ReactionInput in) {
  auto path = co_await conversation_api_path(m, in.workspace_id, in.stream_id);
  if (!path) co_return;
  // The message id is one segment too: a "/" or "?" in it must not reach another route.
  auto message_seg = path_segment(in.message_id);
  if (!message_seg) co_return;
  std::string user = m.scope->user_id();
  // Stays false, meaning add, when there is no store, the message is not stored or its `reactions`
  // is not an array. Only a stored reaction by this user with the same emoji turns the call into a
  // removal.
  bool remove = false;
  if (auto store = messages::store_of(*m.scope)) {
    auto stored = co_await storage::message(*store, in.stream_id, in.message_id);
    if (stored && stored->value) {
      const json& reactions = messages::member(*stored->value, "reactions");
      if (reactions.is_array())
        remove = json_helpers::reacted_by(reactions.get<std::vector<json>>(), in.emoji, user);
    }
  }
  json body = {{"emoji", in.emoji}};
  if (remove) body["remove"] = true;
  net::gateway::GatewayCall call;
  call.scope = m.scope;
  call.method = "POST";
  call.path = "/api/app/" + *path + "/messages/" + *message_seg + "/react";
  call.workspace_id = in.workspace_id;
  call.body = std::move(body);
  // Copied because the call is moved into the request, and the failure log still needs the path.
  std::string logged_path = call.path;
  auto got = co_await net::gateway::request_json(m.env, std::move(call));
  json props = {{"surface", conversation_surface(in.stream_id)}, {"workspace_id", in.workspace_id}};
  if (got.ok()) {
    props["source"] = in.source;
    capture(m.scope, remove ? "reaction_removed" : "reaction_added", std::move(props));
  } else {
    warn("desktop_core::sync", "POST {} failed: {}", net::request::route_template(logged_path), got.error().to_string());
    props["action"] = remove ? "remove" : "add";
    props["reason"] = failure_reason(got.error());
    capture(m.scope, "reaction_failed", std::move(props));
  }
  // Runs after success and failure alike; only the early returns above, where nothing was sent,
  // skip it.
  messages::touch_conversation(m.scope, in.workspace_id, in.stream_id, 0);
}

}  // namespace desktop_core::messages
