#include "desktop-core/messages/inbox_refresh.h"

#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/inbox_state.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<Result<InboxPages>> fetch_inbox_pages(const messages::Messages& m, std::string workspace_id,
                                                      uint64_t page_limit) {
  page_limit = std::clamp<uint64_t>(page_limit, 1, kMaxInboxPages);
  InboxPages out;
  uint64_t count = 0;
  for (;;) {
    ++count;
    messages::QueryPairs query;
    bool first = !out.cursor;
    if (out.cursor) query.emplace_back("cursor", *out.cursor);
    std::string path = "/api/app/views/inbox";
    auto page = co_await messages::get_with_query(m, workspace_id, std::move(path), std::move(query));
    if (!page) co_return std::move(page).error();
    const json& rows = messages::member(*page, "rows");
    if (rows.is_array())
      for (const auto& r : rows) out.rows.push_back(r);
    if (first) {
      out.first_page_rows = out.rows.size();
      const json& d = messages::member(*page, "unread_deliveries");
      if (d.is_array()) out.deliveries = d;
    }
    const json& next = messages::member(*page, "next_cursor");
    if (next.is_string()) out.cursor = next.get<std::string>();
    else out.cursor.reset();
    if (!out.cursor || count >= page_limit) break;
  }
  co_return out;
}

asio::awaitable<void> publish_inbox_from_store(messages::Messages m, std::string workspace_id,
                                               std::optional<std::pair<json, uint64_t>> deliveries) {
  auto store = messages::store_of(*m.scope);
  if (!store) {
    warn("desktop_core::sync", "inbox rows unreadable: {}", store.error().to_string());
    co_return;
  }
  auto rows = co_await storage::inbox::rows(*store, workspace_id);
  if (!rows) {
    warn("desktop_core::sync", "inbox rows unreadable: {}", rows.error().to_string());
    co_return;
  }
  bus::InboxChanged ev;
  ev.workspace_id = workspace_id;
  ev.rows = std::make_shared<const std::vector<json>>(std::move(rows->value));
  if (deliveries) {
    std::vector<json> items;
    if (deliveries->first.is_array()) items = deliveries->first.get<std::vector<json>>();
    ev.read = std::make_shared<const std::vector<json>>(std::move(items));
    ev.first_page_rows = deliveries->second;
  }
  m.scope->bus().publish(new_uuid_string(), std::move(ev));
}

asio::awaitable<Result<void>> refresh_inbox_pages(messages::Messages m, std::string workspace_id) {
  auto& sync = inbox_state(*m.scope);
  uint64_t limit = std::max<uint64_t>(sync.inbox_page_depth(workspace_id).first, 1);
  auto fetched = co_await fetch_inbox_pages(m, workspace_id, limit);
  if (!fetched) co_return std::move(fetched).error();
  bool has_more_changed = false;
  {
    std::lock_guard lk(sync.depth_m);
    auto& entry = sync.inbox_page_depth_table[workspace_id];
    // The user paged further meanwhile: the pass with the new count stores instead.
    if (std::max<uint64_t>(entry.first, 1) != limit) co_return Result<void>();
    bool more = fetched->cursor.has_value();
    has_more_changed = entry.second != more;
    entry.second = more;
  }
  auto store = messages::store_of(*m.scope);
  if (!store) co_return std::move(store).error();
  auto stored = co_await storage::inbox::rows(*store, workspace_id);
  if (!stored) co_return std::move(stored).error();
  if (stored->value == fetched->rows) {
    if (has_more_changed) {
      m.scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::inbox_updated(rev, workspace_id); });
    }
  } else {
    auto rev = co_await storage::inbox::replace_rows(*store, workspace_id, fetched->rows);
    if (!rev) co_return std::move(rev).error();
    // The write's revision was taken before this resumed: the notice takes its own.
    m.scope->emit_next([&](uint64_t r) { return ui_events::UiEventItem::inbox_updated(r, workspace_id); });
  }
  auto deliveries = std::make_optional(std::make_pair(std::move(fetched->deliveries), fetched->first_page_rows));
  co_await publish_inbox_from_store(m, workspace_id, std::move(deliveries));
  co_return Result<void>();
}

asio::awaitable<void> refresh_inbox(messages::Messages m, std::string workspace_id) {
  auto pass = co_await refresh_inbox_pages(m, workspace_id);
  if (!pass.ok()) {
    warn("desktop_core::sync", "inbox refresh failed: {}", pass.error().to_string());
    auto& sync = inbox_state(*m.scope);
    {
      std::lock_guard lk(sync.signals_m);
      sync.refresh_signals.erase(workspace_id);  // the task's receiver sees it closed
    }
    {
      std::lock_guard lk(sync.stamps_m);
      sync.refresh_stamps.erase("inbox:" + workspace_id);
    }
    co_return;
  }
  scope::spawn_history_load(m.scope, workspace_id);
}

}  // namespace desktop_core::messages
