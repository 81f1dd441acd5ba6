#include "desktop-core/facade/conversation_view.h"

#include "desktop-core/args.h"
#include "desktop-core/conversation_tasks.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/hint_actions.h"
#include "desktop-core/kernel.h"
#include "desktop-core/log.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/scope.h"
#include "desktop-core/window_views.h"

namespace desktop_core::facade {

namespace asio = boost::asio;
using nlohmann::json;

std::vector<StagedAttachment> staged_for(const scope::EnteredWorkspace& ws, const std::string& conv_stream_id) {
  return ws.staged->staged_for(conv_stream_id);
}

std::vector<OutboxItem> outbox_list(const scope::EnteredWorkspace&, const std::optional<std::string>&) { return {}; }

asio::awaitable<json> unsent_previews(std::shared_ptr<scope::AccountScope>, std::string,
                                      std::shared_ptr<scope::EnteredWorkspace>) {
  co_return json::object();
}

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
  auto shown = scope->views().show(caller.windowId, *stream, *ws);
  if (shown.newly_shown && shown.entry->throttle_10s()) scope::start_conversation_tasks(scope, shown.entry, 0, true);
  uint64_t rev = 0;
  ConversationState snapshot;
  auto now = shown.entry->now();
  shown.entry->with_window([&](const conversations::MessageWindow& w, bool worker_active) {
    rev = scope->current_rev();
    snapshot = views::capture(*stream, w, worker_active, now);
    return 0;
  });
  snapshot.outbox = outbox_list(**entered, *stream);
  if (shown.newly_shown) {
    scope::spawn_session_sync(scope, *ws, *stream);
    auto again = scope->activate_workspace(caller.windowId, *ws);
    if (!again.ok()) co_return std::move(again).error();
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
  if (!services.requests) co_return unavailable("the request layer");
  net::gateway::ApiRequestDeps deps;
  deps.env = *services.requests;
  deps.listed = services.listed_tokens(scope->generation);
  deps.shell = core->shared()->deps.shell;
  std::optional<std::string> trace;
  if (!caller.traceId.empty()) trace = caller.traceId;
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
