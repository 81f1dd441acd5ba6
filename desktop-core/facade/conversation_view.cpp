/*
 * Opens a conversation for a window and answers with a snapshot of it, collects the outbox items
 * and staged files that belong to it, and passes API requests on to the server. Opening goes in a
 * fixed order: activate the workspace, mark the stream as shown, load its entry, then capture
 * revision and messages together. A first showing also starts tasks and marks the stream's failed
 * messages seen, which is what removes them from the previews built for the inbox.
 */
#include "desktop-core/facade/conversation_view.h"

#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/conversation.h"
#include "desktop-core/messages/local_facts.h"
#include "desktop-core/outbox/outbox.h"
#include "desktop-core/outbox/deliver.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/kernel/model/stream_id.h"

namespace desktop_core::facade {

namespace asio = boost::asio;
using nlohmann::json;

std::vector<StagedAttachment> staged_for(const scope::EnteredWorkspace& ws, const std::string& conv_stream_id) {
  return ws.staged->staged_for(conv_stream_id);
}

std::vector<OutboxItem> outbox_list(const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id,
                                    const std::optional<std::string>& conv_stream_id) {
  // The outbox belongs to the account and can hold items of several workspaces, so its list is
  // filtered here. The list is a local copy, which lets matching items be moved out in their
  // order.
  auto all = outbox::account_outbox(scope)->list(conv_stream_id);
  std::vector<OutboxItem> out;
  for (auto& i : all)
    if (i.workspace_id == workspace_id) out.push_back(std::move(i));
  return out;
}

namespace {

// The inbox row a failed message shows under; none when it has none.
asio::awaitable<std::optional<std::string>> row_key_of(std::shared_ptr<scope::AccountScope> scope,
                                                       std::string workspace_id, std::string stream) {
  // Each kind finds its row differently: a thread shows under its group, a session under its
  // agent, and other kinds under the stream name itself. A thread whose first part is "g1" gives
  // "group:g1".
  auto parsed = StreamId::parse(stream);
  if (!parsed) co_return std::nullopt;
  std::string kind(parsed->kind);
  if (kind == "thread") {
    std::string group(parsed->first());
    if (group.empty()) co_return std::nullopt;
    co_return "group:" + group;
  }
  if (kind == "session") {
    auto facts = messages::scope_facts(scope);
    auto agent = co_await messages::conversation_agent(*facts, workspace_id, stream);
    // Without an agent that has a string id there is no row to name, so the caller leaves the
    // message out of the previews.
    if (!agent || !agent->is_object()) co_return std::nullopt;
    auto id = agent->find("id");
    if (id == agent->end() || !id->is_string()) co_return std::nullopt;
    co_return "agent:" + id->get<std::string>();
  }
  co_return stream;
}

}  // namespace

asio::awaitable<json> unsent_previews(std::shared_ptr<scope::AccountScope> scope, std::string workspace_id,
                                      std::shared_ptr<scope::EnteredWorkspace>) {
  json out = json::object();
  for (const auto& item : outbox::account_outbox(scope)->unseen_failures()) {
    if (item.workspace_id != workspace_id) continue;
    auto key = co_await row_key_of(scope, workspace_id, item.conv_stream_id);
    // Several streams can share a row, and a later item overwrites an earlier one: failures "a"
    // then "b" under one key leave "b". The newest text wins only while the outbox lists its
    // failures oldest first.
    if (key) out[*key] = item.content;
  }
  co_return out;
}

// The caller's window id is read again after the coroutine has been suspended, so the objects
// behind both references must live until it ends.
asio::awaitable<CallOutcome> conversation_open(std::shared_ptr<Core> core, const CallerContext& caller,
                                               const json& params) {
  auto s = core->shared()->require_scope(caller);
  if (!s.ok()) co_return std::move(s).error();
  auto scope = *s;
  auto ws = args::workspace_id(caller, params, scope.get());
  if (!ws.ok()) co_return std::move(ws).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  auto entered = scope->activate_workspace(caller.windowId, *ws);
  if (!entered.ok()) co_return std::move(entered).error();
  auto shown = messages::window_views(*scope).show(caller.windowId, *stream, *ws);
  auto opened = co_await messages::Conversations::open(scope, shown.entry);
  if (!opened.ok()) co_return std::move(opened).error();
  // The throttle is asked only for a newly shown stream, because the first operand short-circuits;
  // opening a stream the window already shows does not reach it.
  if (shown.newly_shown && shown.entry->throttle_10s()) messages::start_conversation_tasks(scope, shown.entry, 0, true);
  uint64_t rev = 0;
  ConversationState snapshot;
  auto now = shown.entry->now();
  // Revision and messages are taken in one callback so that they belong together. A revision read
  // later could claim changes that the snapshot does not contain.
  shown.entry->with_window([&](const conversations::MessageWindow& w, bool worker_active) {
    rev = scope->current_rev();
    snapshot = messages::views::capture(*stream, w, worker_active, now);
    return 0;
  });
  // Copied before mark_seen runs below, so the answer holds the items as they stood when the
  // window opened the stream.
  snapshot.outbox = outbox_list(scope, *ws, *stream);
  if (shown.newly_shown) {
    messages::spawn_session_sync(scope, *ws, *stream);
    // Other calls may have run while this one was suspended in the open and activated another
    // workspace for the window; this makes the opened one active again. A failure here ends the
    // call before the failed messages are marked seen.
    auto again = scope->activate_workspace(caller.windowId, *ws);
    if (!again.ok()) co_return std::move(again).error();
    auto seen = co_await outbox::account_outbox(scope)->mark_seen(*stream);
    // A failed mark does not fail the open, and the inbox notice goes out only if something was
    // marked. The lambda's own rev hides the outer one, which stays the snapshot's revision for
    // the answer.
    if (seen.ok() && *seen)
      scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::inbox_updated(rev, *ws); });
  }
  co_return CallResult{rev, to_value(snapshot)};
}

asio::awaitable<CallOutcome> api_request(std::shared_ptr<Core> core, const CallerContext& caller,
                                         const json& params) {
  auto s = core->shared()->require_scope(caller);
  if (!s.ok()) co_return std::move(s).error();
  auto scope = *s;
  auto read = read_api_request_params(params);
  if (!read.ok()) co_return std::move(read).error();
  ApiRequestParams p = std::move(*read);
  // The space: the params', else the caller's, else the window's, else the active one.
  if (!p.workspaceId || p.workspaceId->empty()) {
    if (caller.workspaceId)
      p.workspaceId = caller.workspaceId;
    else if (auto w = scope->workspace_of_window(caller.windowId))
      p.workspaceId = w;
    else
      p.workspaceId = scope->active_workspace();
  }
  auto& services = *core->services();
  // Checked before the dependencies are built, since the next lines dereference this service.
  if (!services.requests) co_return unavailable("the request layer");
  net::gateway::ApiRequestDeps deps;
  deps.env = *services.requests;
  deps.listed = services.listed_tokens(scope->generation);
  // A read mark sent this way counts on the scope like the core's own: the
  // shell task's reload waits for it to end.
  auto tasks = scope->state<desktop_core::scope::AccountTaskState>();
  // This pointer shares ownership of the whole task state while pointing at one member, so the
  // watch stays valid for as long as the request holds it.
  deps.read_marks = std::shared_ptr<base::async::Watch<uint64_t>>(tasks, &tasks->read_state);
  deps.shell = core->shared()->deps.shell;
  std::optional<std::string> trace;
  if (!caller.traceId.empty()) trace = caller.traceId;
  // Method and path are copied because p is moved into the request, and the failure log still
  // needs them afterwards. "/a/b?x=1" is logged as "/a/b"; a path without "?" or "#" is kept
  // whole.
  std::string method = p.method;
  std::string path = p.path.substr(0, p.path.find_first_of("?#"));
  auto r = co_await net::gateway::api_request(deps, scope, std::move(p), trace);
  if (!r.ok()) {
    // The path without its query: parameters may carry what the log must not keep.
    warn("desktop_core", "api {} {} failed: {} {}", method, path, r.error().code, r.error().message);
    co_return std::move(r).error();
  }
  co_return CallResult{scope->current_rev(), std::move(*r)};
}

}  // namespace desktop_core::facade
