/*
 * Answers the session list query and keeps the cached lists in step with events from the bus. A
 * query without a cursor goes through the list resource, while one with a cursor is fetched
 * directly. The watcher handles one event at a time and awaits each refresh before receiving the
 * next. A refresh invalidates the lists and then emits an event, so windows are told only after
 * the old data is dropped.
 */
#include "desktop-core/messages/topics.h"

#include "desktop-core/messages/local_facts.h"
#include "desktop-core/kernel/resource.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// With an agent the key carries an extra parameter, so filtered and unfiltered lists are cached
// apart. The query and `cached_unread` both build their key here; if they differed, the lookup
// would miss the row.
resource::ListKey sessions_key(const std::string& ws, const std::optional<std::string>& agent_id) {
  auto key = resource::ListKey::make(ws, kSessionsPath);
  if (agent_id) key.params.emplace_back("agent_id", *agent_id);
  return key;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

// A `workspaceId` that is absent, not a string or empty is an error. An `agentId` or `cursor` that
// is not a string is treated as not given.
asio::awaitable<Result<json>> topics_query(Messages m, json params) {
  const json& ws = member(params, "workspaceId");
  if (!ws.is_string() || ws.get_ref<const std::string&>().empty()) co_return errors::missing_parameter("workspaceId");
  std::string workspace = ws.get<std::string>();
  std::optional<std::string> agent;
  if (const json& a = member(params, "agentId"); a.is_string()) agent = a.get<std::string>();
  if (const json& c = member(params, "cursor"); c.is_string()) {
    QueryPairs q;
    // The agent filter has to travel with the cursor, or the next page would be requested from the
    // unfiltered list.
    if (agent) q.emplace_back("agent_id", *agent);
    q.emplace_back("cursor", c.get<std::string>());
    std::string path = kSessionsPath;
    auto got = co_await get_with_query(m, workspace, std::move(path), std::move(q));
    co_return got;
  }
  resource::ListKey key = sessions_key(workspace, agent);
  auto loaded = co_await resource::get(std::move(key), m.scope, resource::kTopicsSpec);
  if (!loaded) co_return std::move(loaded).error();
  co_return std::move(loaded->doc);
}

asio::awaitable<void> topics::refresh(std::shared_ptr<scope::AccountScope> scope, std::string workspace_id) {
  std::string path = kSessionsPath;
  // Awaited before the event goes out; in the other order a window could query again on the event
  // and still get the old list.
  co_await resource::invalidate(scope, std::move(path), workspace_id);
  scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::module_changed(rev, "topics", workspace_id); });
}

namespace {

// A read mark elsewhere turned an unread session in the cached list read: the list is stale.
asio::awaitable<bool> cached_unread(const Messages& m, const std::string& ws, const std::string& session_id) {
  // The session's agent decides which cached list is searched: the agent's own when its id is
  // known, otherwise the unfiltered one.
  auto facts = scope_facts(m.scope);
  std::string stream = "session:" + session_id;
  auto agent = co_await conversation_agent(*facts, ws, std::move(stream));
  std::optional<std::string> agent_id;
  if (agent) {
    const json& id = member(*agent, "id");
    if (id.is_string()) agent_id = id.get<std::string>();
  }
  auto key = sessions_key(ws, agent_id);
  std::string path_key = key.path_key();
  auto cached = co_await m.scope->store()->list_cache_get(ws, std::move(path_key));
  if (!cached || !cached->row) co_return false;
  // Exceptions are switched off: a throw on a malformed body would pass through the watcher's loop
  // and end it.
  json body = json::parse(cached->row->body_json, nullptr, false);
  const json& sessions = member(body, "sessions");
  if (!sessions.is_array()) co_return false;
  for (const auto& s : sessions) {
    const json& id = member(s, "id");
    // The first entry with this id decides; a missing or non-boolean `has_unread` counts as read.
    if (!id.is_string() || id != session_id) continue;
    const json& unread = member(s, "has_unread");
    co_return unread.is_boolean() && unread.get<bool>();
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> watch_topics(Messages m, bus::Receiver listener) {
  for (;;) {
    auto got = co_await listener.recv();
    if (got.closed()) co_return;
    // A receiver that lagged has missed events, so there is no telling which space changed and
    // each live one is refreshed.
    if (got.lagged()) {
      auto entries = m.scope->live_entries();
      for (const auto& ws : entries) co_await topics::refresh(m.scope, ws->workspace_id);
      continue;
    }
    if (!got) continue;
    const bus::KernelEvent& event = (*got.value)->event;
    if (const auto* h = std::get_if<bus::HintReceived>(&event)) {
      const json& type = member(h->hint, "type");
      if (!type.is_string()) continue;
      const json& sid = member(h->hint, "session_id");
      if (type == "session_changed") {
        // A session on screen in some window does not trigger a refresh. A hint without a string
        // `session_id` cannot be matched this way and goes on to refresh its space.
        if (sid.is_string() && window_views(*m.scope).shown_streams().count("session:" + sid.get<std::string>())) continue;
        const json& ws = member(h->hint, "workspace_id");
        if (ws.is_string()) {
          std::string id = ws.get<std::string>();
          co_await topics::refresh(m.scope, std::move(id));
        }
      } else if (type == "read_changed" && sid.is_string()) {
        std::string session_id = sid.get<std::string>();
        // The space is not taken from the hint, so each live one is checked, and only those whose
        // cached list still has the session unread are refreshed. A repeated read mark thus causes
        // no further events.
        auto entries = m.scope->live_entries();
        for (const auto& ws : entries) {
          bool stale = co_await cached_unread(m, ws->workspace_id, session_id);
          if (stale) co_await topics::refresh(m.scope, ws->workspace_id);
        }
      }
    } else if (const auto* w = std::get_if<bus::WriteSucceeded>(&event)) {
      if (!w->workspace_id) continue;
      const std::string& p = w->path;
      // The trailing slashes limit the prefixes to paths below the collection:
      // "/api/app/sessions/s1" matches, "/api/app/sessions2" does not.
      if (p == kSessionsPath || starts_with(p, "/api/app/sessions/") || starts_with(p, "/api/app/agents/"))
        co_await topics::refresh(m.scope, *w->workspace_id);
    }
  }
}

}  // namespace desktop_core::messages
