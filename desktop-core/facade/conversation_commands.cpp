/*
 * Prepares conversation streams before anything is sent in them, closes a stream a window shows
 * and toggles reactions. Each handler resolves the caller's account scope first, and a failed
 * check returns its error before the handler has changed anything. The two prepare handlers build
 * a stream name and a meta object, then share one helper that writes a record when the store holds
 * none. Close and the reaction toggle wait for no write of their own, so they answer with the
 * scope's current revision.
 */
#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/storage/inbox_row.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::facade::commands {

namespace {

// The stream's record when there is none yet: the write's revision, else the current one.
boost::asio::awaitable<CallOutcome> prepare_record(std::shared_ptr<scope::AccountScope> s, storage::Store store,
                                                   std::string stream, std::string workspace, Json meta) {
  auto existing = co_await storage::read_conversation(store, stream);
  // A failed read is an error, not a missing record: going on from here could write over a
  // conversation that exists.
  if (!existing.ok()) co_return std::move(existing).error();
  Json answer{{"convStreamId", stream}};
  // An existing record stays as it is and the meta passed in is dropped. Preparing session "s1"
  // twice therefore answers "session:s1" both times, and the second call writes nothing.
  if (existing->value) co_return CallResult{s->current_rev(), std::move(answer)};
  auto written = co_await storage::upsert_conversation(store, stream, workspace, std::nullopt, std::move(meta),
                                                       std::nullopt, true);
  if (!written.ok()) co_return std::move(written).error();
  co_return CallResult{*written, std::move(answer)};
}

}  // namespace

Outcome prepare_session(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto ws = args::workspace_id(caller, params, s.get());
  if (!ws.ok()) co_return std::move(ws).error();
  auto session = args::required_str(params, "sessionId", "session_id");
  if (!session.ok()) co_return std::move(session).error();
  auto agent = topic_agent_or_error(agent_with_id(param(params, "agent")));
  if (!agent.ok()) co_return std::move(agent).error();
  auto store = store_of(*s);
  if (!store.ok()) co_return std::move(store).error();
  Json meta = Json::object();
  meta["id"] = *session;
  meta["agent"] = *agent;
  // The stream name carries the prefix and the meta the bare id: sessionId "42" gives stream
  // "session:42" with meta id "42".
  co_return co_await prepare_record(s, *store, "session:" + *session, *ws, std::move(meta));
}

// Prefers the direct conversation the inbox already knows and falls back to a stream named after
// the peer. For user "u7", an inbox row with direct id "d3" answers "direct:d3" without a write;
// with no such row the answer is "direct:u7", backed by a record.
Outcome prepare_direct(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto ws = args::workspace_id(caller, params, s.get());
  if (!ws.ok()) co_return std::move(ws).error();
  auto peer = direct_peer_or_error(peer_with_user_id(param(params, "peer")));
  if (!peer.ok()) co_return std::move(peer).error();
  auto store = store_of(*s);
  if (!store.ok()) co_return std::move(store).error();
  std::string user_id = (*peer)["user_id"].get<std::string>();
  auto rows = co_await storage::inbox::rows(*store, *ws);
  if (!rows.ok()) co_return std::move(rows).error();
  for (const auto& row : rows->value) {
    auto rec = storage::inbox::row_from_json(row);
    // A row that cannot be read is skipped like one of another kind or peer, so it does not fail
    // the call.
    if (!rec || rec->kind != "direct" || rec->peer_user_id != user_id) continue;
    auto direct = peer_direct_id(&row);
    if (direct && !direct->empty())
      co_return CallResult{s->current_rev(), Json{{"convStreamId", "direct:" + *direct}}};
    // The first row that matches the peer decides. When it has no direct id yet, later rows are
    // not searched and the fallback below applies.
    break;
  }
  Json meta = Json::object();
  // The key is written as an explicit null because no direct id was found; the peer is what
  // identifies the conversation here.
  meta["direct_id"] = nullptr;
  meta["peer"] = *peer;
  co_return co_await prepare_record(s, *store, "direct:" + user_id, *ws, std::move(meta));
}

// The stream is optional here, and the answer is the same whether or not the window was showing
// it.
Outcome conv_close(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto stream = args::optional_str(params, "convStreamId", "conv_stream_id");
  const Json* pane = param(params, "pane");
  // The type test has to come first, since get_ref throws on a value that is not a string. A
  // missing pane, or one with another value, closes as a non-thread pane.
  bool thread = pane && pane->is_string() && pane->get_ref<const std::string&>() == "thread";
  messages::window_views(*s).close(caller.windowId, stream, thread);
  co_return CallResult{s->current_rev(), Json{{"closed", true}}};
}

// Checks all the ids before the reaction is spawned, so an incomplete call starts nothing. The
// answer says that the toggle was started, not that the server took it.
Outcome toggle_reaction(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto ws = args::workspace_id(caller, params, s.get());
  if (!ws.ok()) co_return std::move(ws).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  auto message = args::required_str(params, "messageId", "message_id");
  if (!message.ok()) co_return std::move(message).error();
  auto emoji = args::required_str(params, "emoji", "emoji");
  if (!emoji.ok()) co_return std::move(emoji).error();
  std::string surface = scope::reaction_surface(any_string(params, "source"));
  scope::spawn_reaction(s, {*ws, *stream, *message, *emoji}, surface);
  // Nothing is stored yet: the conversation's refresh after the post announces
  // the message once the store holds its reaction, and a notice now would have
  // a reader find the message as it was.
  co_return CallResult{s->current_rev(), Json{{"toggled", true}}};
}

}  // namespace desktop_core::facade::commands
