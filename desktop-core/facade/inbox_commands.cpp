/*
 * Changes and pages the inbox of one workspace. The handlers start with `scoped`, which gathers
 * the account scope, the workspace and the message store. Preference and read changes are written
 * to the local store first, then announced to the windows and on the account's bus, and then
 * handed to a spawned task. Loading more reads pages from the server and replaces the stored rows
 * with them. Its page count and "has more" flag live in a table shared by calls, guarded by
 * `depth_m`, which is released before each await.
 */
#include "desktop-core/kernel/account_tasks.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/messages/inbox_state.h"
#include "desktop-core/storage/inbox_row.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/operations.h"

namespace desktop_core::facade::commands {

namespace asio = boost::asio;

namespace {

// Tells the account's tasks what the space's inbox now holds; a failed read tells nothing.
asio::awaitable<void> publish_inbox_from_store(std::shared_ptr<scope::AccountScope> s, storage::Store store,
                                               std::string workspace, std::string trace,
                                               std::shared_ptr<const std::vector<Json>> deliveries) {
  // Reads the rows back from the store, so the bus carries what was really stored and not what a
  // handler meant to write.
  auto rows = co_await storage::inbox::rows(store, workspace);
  if (!rows.ok()) co_return;
  auto list = std::make_shared<const std::vector<Json>>(std::move(rows->value));
  // An empty trace gets a fresh id, so the event still has one.
  s->bus().publish(trace.empty() ? new_uuid_string() : trace, bus::InboxChanged{workspace, list, deliveries});
}

// Holds the scope by shared pointer, which keeps the account scope alive while a handler is
// suspended.
struct Scoped {
  std::shared_ptr<scope::AccountScope> scope;
  std::string workspace;
  storage::Store store;
};

// The scope comes first because both the workspace and the store are read from it; the first
// failure is returned as it is.
Result<Scoped> scoped(Core& core, const CallerContext& caller, const Json& params) {
  auto sr = core.shared()->require_scope(caller);
  if (!sr.ok()) return std::move(sr).error();
  auto ws = args::workspace_id(caller, params, sr->get());
  if (!ws.ok()) return std::move(ws).error();
  auto store = store_of(**sr);
  if (!store.ok()) return std::move(store).error();
  return Scoped{*sr, *ws, *store};
}

}  // namespace

Outcome inbox_set_preference(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sc = scoped(*core, caller, params);
  if (!sc.ok()) co_return std::move(sc).error();
  auto row_key = args::required_str(params, "rowKey", "row_key");
  if (!row_key.ok()) co_return std::move(row_key).error();
  // Both flags stay optional, so a missing one is passed on as none and not as false.
  auto pinned = optional_flag(params, "pinned");
  auto muted = optional_flag(params, "muted");
  // Parsed only to reject a malformed key before the write; the store receives the original text.
  auto checked = storage::inbox::parse_row_key(*row_key);
  if (!checked.ok()) co_return std::move(checked).error();
  auto written = co_await storage::inbox::set_preference(sc->store, sc->workspace, *row_key, pinned, muted);
  if (!written.ok()) co_return std::move(written).error();
  uint64_t rev =
      sc->scope->emit_next([&](uint64_t r) { return ui_events::UiEventItem::inbox_updated(r, sc->workspace); });
  co_await publish_inbox_from_store(sc->scope, sc->store, sc->workspace, caller.traceId, nullptr);
  // Started after the local write has succeeded, so a failed write spawns nothing. The answer does
  // not wait for this task.
  scope::spawn_set_preference(sc->scope, sc->workspace, *row_key, pinned, muted);
  co_return CallResult{rev, Json{{"updated", true}}};
}

// Marks a conversation as read locally, announces the new inbox, spawns the task that follows and
// then publishes the read mark itself. The reply carries the revision given by the store's write.
Outcome inbox_mark_read(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sc = scoped(*core, caller, params);
  if (!sc.ok()) co_return std::move(sc).error();
  auto stream = args::required_str(params, "convStreamId", "conv_stream_id");
  if (!stream.ok()) co_return std::move(stream).error();
  auto written = co_await storage::inbox::mark_read(sc->store, sc->workspace, *stream);
  if (!written.ok()) co_return std::move(written).error();
  uint64_t rev = *written;
  sc->scope->emit_next([&](uint64_t r) { return ui_events::UiEventItem::inbox_updated(r, sc->workspace); });
  co_await publish_inbox_from_store(sc->scope, sc->store, sc->workspace, caller.traceId, nullptr);
  scope::spawn_mark_read(sc->scope, {sc->workspace, *stream, caller.traceId});
  std::string trace = caller.traceId.empty() ? new_uuid_string() : caller.traceId;
  sc->scope->bus().publish(trace, bus::ConversationReadMarked{sc->workspace, *stream});
  co_return CallResult{rev, Json{{"marked", true}}};
}

namespace {

// One page of the space's inbox; the cursor names the page after the first.
asio::awaitable<Result<Json>> inbox_page(std::shared_ptr<ports::RequestLayer> requests,
                                         std::shared_ptr<scope::AccountScope> s, std::string workspace,
                                         std::optional<std::string> cursor) {
  // The workspace goes with the request itself, while the cursor is a query parameter that the
  // first page does without.
  ApiRequest r = ApiRequest::get("/api/app/views/inbox");
  r.workspace_id = workspace;
  if (cursor) r.query.emplace_back("cursor", *cursor);
  co_return co_await requests->send(s, r);
}

// Lowers the space's page count again (not below 0).
void give_back_page(scope::AccountScope& s, const std::string& workspace) {
  // Takes `depth_m` itself; the calls below are made with the lock released. The check for 0
  // matters because the count is unsigned and would wrap to a huge number.
  auto& sync = messages::inbox_state(s);
  std::lock_guard lk(sync.depth_m);
  auto& entry = sync.inbox_page_depth_table[workspace];
  if (entry.first > 0) --entry.first;
}

// The most pages one call reads: the inbox is paged by the server, and a count
// raised without end by repeated calls must not turn into endless requests.
constexpr uint64_t kMaxInboxPages = 200;

}  // namespace

// Raises the workspace's page count by one and reads the inbox again from its first page up to
// that count. When the last known state says there is nothing more, it answers at once without a
// request.
Outcome inbox_load_more(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sc = scoped(*core, caller, params);
  if (!sc.ok()) co_return std::move(sc).error();
  auto s = sc->scope;
  auto entered = s->activate_workspace(caller.windowId, sc->workspace);
  if (!entered.ok()) co_return std::move(entered).error();
  auto requests = core->shared()->deps.requests;
  uint64_t pages = 0;
  bool had_more = false;
  {
    auto& sync = messages::inbox_state(*s);
    std::lock_guard lk(sync.depth_m);
    auto& entry = sync.inbox_page_depth_table[sc->workspace];
    had_more = entry.second;
    if (had_more && requests) {
      // The page already shown counts as one even when the table still says 0: 0 becomes 2, 3
      // becomes 4, and 200 stays 200.
      entry.first = std::min<uint64_t>(std::max<uint64_t>(entry.first, 1) + 1, kMaxInboxPages);
      pages = entry.first;
    }
  }
  if (!had_more) co_return CallResult{s->current_rev(), Json{{"loaded", true}}};
  if (!requests) co_return unavailable("the request layer");
  {
    auto& sync = messages::inbox_state(*s);
    std::lock_guard lk(sync.stamps_m);
    // The injected clock: the refresh task compares the stamp with it.
    sync.refresh_stamps["inbox:" + sc->workspace] = s->kernel()->deps.clock->now();
  }
  std::vector<Json> collected;
  std::shared_ptr<const std::vector<Json>> deliveries;
  std::optional<std::string> cursor;
  bool more = false;
  // Starts at the first page because the stored rows are replaced as a whole; reading just the new
  // page would lose the earlier ones.
  for (uint64_t n = 0; n < pages; ++n) {
    auto page = co_await inbox_page(requests, s, sc->workspace, cursor);
    if (!page.ok()) {
      // A failed call undoes its raise, so the next attempt asks for the same depth again.
      give_back_page(*s, sc->workspace);
      co_return std::move(page).error();
    }
    const Json& body = *page;
    if (body.is_object()) {
      auto rows = body.find("rows");
      if (rows != body.end() && rows->is_array())
        for (const auto& r : *rows) collected.push_back(r);
      // Unread deliveries are taken from the first page alone. Without such an array the pointer
      // stays null.
      if (n == 0) {
        auto d = body.find("unread_deliveries");
        if (d != body.end() && d->is_array())
          deliveries = std::make_shared<const std::vector<Json>>(d->begin(), d->end());
      }
    }
    const Json* next = body.is_object() && body.contains("next_cursor") ? &body["next_cursor"] : nullptr;
    more = next && next->is_string();
    // The server may run out early: with a count of 4 and no cursor on page 2, the loop ends after
    // two requests.
    if (!more) break;
    cursor = next->get<std::string>();
  }
  bool flag_changed = false;
  bool overtaken = false;
  {
    auto& sync = messages::inbox_state(*s);
    std::lock_guard lk(sync.depth_m);
    auto& entry = sync.inbox_page_depth_table[sc->workspace];
    // Another call that moved the count meanwhile sets the state itself.
    overtaken = entry.first != pages;
    if (!overtaken) {
      flag_changed = entry.second != more;
      entry.second = more;
    }
  }
  if (!overtaken) {
    auto stored = co_await storage::inbox::rows(sc->store, sc->workspace);
    if (!stored.ok()) {
      give_back_page(*s, sc->workspace);
      co_return std::move(stored).error();
    }
    // Equal rows need no write, but a changed flag must still be announced, since windows would
    // not otherwise learn that the end was reached.
    if (stored->value == collected) {
      if (flag_changed) {
        s->emit_next([&](uint64_t rev) {
          return ui_events::UiEventItem::inbox_updated(rev, sc->workspace);
        });
      }
    } else {
      auto written = co_await storage::inbox::replace_rows(sc->store, sc->workspace, collected);
      if (!written.ok()) {
        give_back_page(*s, sc->workspace);
        co_return std::move(written).error();
      }
      s->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::inbox_updated(rev, sc->workspace); });
    }
    // Published even when the rows were equal, because the deliveries may be new.
    co_await publish_inbox_from_store(s, sc->store, sc->workspace, caller.traceId, deliveries);
  }
  co_return CallResult{s->current_rev(), Json{{"loaded", true}}};
}

}  // namespace desktop_core::facade::commands
