/*
 * Runs the kernel's conversation and account work as coroutines. A follow-up fetches a history
 * page into the store, settles the outbox against what is stored, then publishes the window from
 * the store. The prefetch does the fetch and publish steps for the top inbox conversations, with
 * two workers sharing one list. Read marks, reactions, the store budget and the topics watcher
 * pass on to this module's free functions, the remaining works to `rest_`. Both `outbox_` and
 * `rest_` may be null, and their steps are then skipped.
 */
#include "desktop-core/messages/tasks.h"

#include <atomic>

#include "base/async/task.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/budget.h"
#include "desktop-core/messages/history.h"
#include "desktop-core/messages/topics.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/reactions.h"
#include "desktop-core/messages/read_marks.h"
#include "desktop-core/kernel/time.h"
#include "desktop-core/messages/window_views.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using conversations::ConversationEntry;
using conversations::MessageWindow;
using nlohmann::json;

// The cut to 10 comes before the filter, so a skipped row uses up a place: of 12 rows with an
// unknown kind in the third, at most 9 streams come out and rows 11 and 12 are not looked at. Row
// order is kept, which makes the first inbox rows the first to be fetched.
std::vector<std::string> prefetch_streams(const std::vector<json>& rows) {
  std::vector<std::string> out;
  size_t n = std::min<size_t>(rows.size(), 10);
  for (size_t i = 0; i < n; ++i) {
    const json& kind = member(rows[i], "kind");
    if (!kind.is_string()) continue;
    const char* id_key = nullptr;
    const char* prefix = nullptr;
    if (kind == "direct") {
      id_key = "direct_id";
      prefix = "direct:";
    } else if (kind == "session") {
      id_key = "session_id";
      prefix = "session:";
    } else if (kind == "group") {
      id_key = "group_id";
      prefix = "group:";
    } else {
      continue;
    }
    const json& id = member(rows[i], id_key);
    if (!id.is_string()) continue;
    out.push_back(prefix + id.get<std::string>());
  }
  return out;
}

// A failed fetch does not end the follow-up: sent items can still be settled against the stored
// page, and the window may still need publishing. `stream` refers into `entry`, which this
// coroutine's own parameter keeps alive across the awaits.
asio::awaitable<void> MessageWork::follow_up(std::shared_ptr<scope::AccountScope> scope,
                                             std::shared_ptr<ConversationEntry> entry,
                                             conversations::FollowUpFlags flags) {
  // The kernel's worker holds the entry's fetch permit across this call.
  const std::string& stream = entry->stream_key;
  Messages m = messages(scope);
  std::optional<int64_t> newest;
  auto fetched = co_await fetch_history_page(std::move(m), entry, newest, flags.immediate, flags.level_at_least_1);
  bool changed = false;
  if (fetched.ok()) {
    changed = *fetched;
  } else {
    // `rfind(prefix, 0) == 0` tests for a prefix. Not-found fails the unsent items for groups and
    // threads alone; for other streams, such as `direct:`, it is just logged. The outbox notice
    // goes out when an item really changed.
    bool gone = fetched.error().category == ErrorCategory::kNotFound &&
                (stream.rfind("group:", 0) == 0 || stream.rfind("thread:", 0) == 0);
    // The person's unsent messages are never deleted here: they fail, with the reason.
    if (gone && outbox_ && co_await outbox_->fail_conversation(scope, stream, fetched.error())) {
      scope->emit_next([&](uint64_t rev) {
        return ui_events::UiEventItem::for_conversation(rev, stream, ui_events::UiEventKind::kOutboxChanged);
      });
    }
    warn("desktop_core::messages", "reading {} failed: {}", stream, fetched.error().message);
  }
  // An active window that is still empty gets a store read below even if the fetch failed or
  // brought nothing new.
  bool loading = entry->with_window([](MessageWindow& w, bool active) { return active && w.messages.empty(); });
  bool removed = false;
  if (outbox_ && outbox_->has_sent(scope, stream)) {
    // The window takes the stored page before a sent item leaves the outbox: a
    // reader in between would find the message in neither.
    if (changed) {
      auto shown = co_await load_older(scope, entry);
      if (!shown.ok())
        warn("desktop_core::messages", "reading {} from the store failed: {}", stream, shown.error().message);
    }
    auto page = co_await stored_page_messages(scope, stream);
    std::vector<OwnPageMessage> own;
    if (page.ok()) own = std::move(*page);  // unreadable: only the time rule can settle
    // `level_2` goes in as `final_follow_up`, so the last follow-up also clears sent items that
    // the page does not show, unless the conversation streams.
    removed = co_await outbox_->settle_sent(scope, stream, std::move(own), flags.level_2);
  }
  // Reads the store last, so what is published reflects both the fetched page and the outbox after
  // settling. Without a reason to publish, the window is left alone.
  if (changed || removed || loading || flags.level_2) co_await read_from_store(scope, entry);
}

asio::awaitable<void> MessageWork::publish_from_store(std::shared_ptr<scope::AccountScope> scope,
                                                      std::shared_ptr<ConversationEntry> entry) {
  co_await read_from_store(std::move(scope), std::move(entry));
}

namespace {

// The throttle is asked before the lock, so a recently refreshed conversation costs no wait.
// `held` lives to the end of the coroutine, which keeps the fetch and the publish under one lock.
// A failed fetch is logged and the worker goes on with its next stream.
asio::awaitable<void> prefetch_one(Messages m, std::string ws, std::string stream) {
  auto entry = window_views(*m.scope).get_or_create(stream, ws);
  if (!entry->throttle_10s()) co_return;  // refreshed within the last 10 seconds
  auto held = co_await entry->first_lock.lock();
  std::optional<int64_t> newest;
  auto got = co_await fetch_history_page(m, entry, newest, false, true);
  if (!got.ok()) {
    log(LogLevel::kInfo, "desktop_core::messages", "prefetch of {}: {}", stream, got.error().message);
  } else if (*got) {
    co_await read_from_store(m.scope, entry);
  }
}

// Aborts the workers when the prefetch's frame is destroyed before both joins are done, so that
// they don't run on without it.
struct AbortAll {
  std::vector<base::async::Task> tasks;
  ~AbortAll() {
    for (auto& t : tasks) t.abort();
  }
};

}  // namespace

asio::awaitable<void> MessageWork::prefetch_history(std::shared_ptr<scope::AccountScope> s, std::string workspace_id) {
  // The kernel has waited its 800 ms and let this space through once.
  auto rows = co_await s->store()->inbox_rows(workspace_id);
  // An unreadable inbox ends the prefetch quietly; there is no caller to report to.
  if (!rows) co_return;
  // List and counter are shared because the workers are tasks of their own and hold them
  // independently of this frame.
  auto streams = std::make_shared<const std::vector<std::string>>(prefetch_streams(*rows));
  auto next = std::make_shared<std::atomic<size_t>>(0);
  // The lambda captures nothing and takes its state as parameters: a coroutine copies parameters
  // into its frame, while captures would stay in the lambda object and could dangle.
  auto worker = [](Messages m, std::string ws, std::shared_ptr<const std::vector<std::string>> list,
                   std::shared_ptr<std::atomic<size_t>> at) -> asio::awaitable<void> {
    for (;;) {
      // `fetch_add` hands an index to one worker alone. With 3 streams the workers share out 0, 1
      // and 2; the next two calls return 3 and 4, and both loops end.
      size_t i = at->fetch_add(1);
      if (i >= list->size()) co_return;
      std::string stream = (*list)[i];
      co_await prefetch_one(m, ws, std::move(stream));
    }
  };
  AbortAll running;
  for (int k = 0; k < 2; ++k)
    running.tasks.push_back(base::async::spawn(s->kernel()->deps.ex, worker(messages(s), workspace_id, streams, next)));
  for (auto& t : running.tasks) co_await t.join();
}

// Fewer than three texts end the call without an error. The stream id goes first in the call below
// and the workspace id second, the reverse of their order in `texts`. The `messages::` qualifier
// is needed, since a bare `mark_read` would find this member.
asio::awaitable<void> MessageWork::mark_read(std::shared_ptr<scope::AccountScope> s, std::vector<std::string> texts) {
  if (texts.size() < 3) co_return;
  Messages m = messages(s);
  co_await messages::mark_read(std::move(m), std::move(texts[1]), std::move(texts[0]), std::move(texts[2]));
}

asio::awaitable<void> MessageWork::react(std::shared_ptr<scope::AccountScope> s, std::array<std::string, 4> texts,
                                         std::string surface) {
  // Positional: the order of `texts` must match the field order of `ReactionInput`.
  messages::ReactionInput in{texts[0], texts[1], texts[2], texts[3], std::move(surface)};
  Messages m = messages(s);
  co_await messages::toggle_reaction(std::move(m), std::move(in));
}

asio::awaitable<void> MessageWork::evict_messages(std::shared_ptr<scope::AccountScope> s) {
  co_await run_store_budget(std::move(s));
}

asio::awaitable<void> MessageWork::message_topics(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener) {
  Messages m = messages(s);
  co_await watch_topics(std::move(m), std::move(listener));
}

// With no `rest_`, this and the forwarding methods below complete normally, so a caller cannot
// tell that nothing was done.
asio::awaitable<void> MessageWork::send_outbox(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                               std::string stream_key) {
  if (rest_) co_await rest_->send_outbox(std::move(s), std::move(workspace_id), std::move(stream_key));
}

asio::awaitable<void> MessageWork::settle_outbox(std::shared_ptr<scope::AccountScope> s, ports::OutboxSettle why,
                                                 std::optional<std::string> workspace_id) {
  if (rest_) co_await rest_->settle_outbox(std::move(s), why, std::move(workspace_id));
}

asio::awaitable<void> MessageWork::set_preference(std::shared_ptr<scope::AccountScope> s, std::string workspace_id,
                                                  json body) {
  if (rest_) co_await rest_->set_preference(std::move(s), std::move(workspace_id), std::move(body));
}

asio::awaitable<void> MessageWork::account_shell(std::shared_ptr<scope::AccountScope> s, bus::Receiver listener,
                                                 base::async::WatchReceiver<uint64_t> read_state) {
  if (rest_) co_await rest_->account_shell(std::move(s), std::move(listener), std::move(read_state));
}

asio::awaitable<void> MessageWork::upload(std::shared_ptr<KernelShared> kernel, std::shared_ptr<scope::AccountScope> s,
                                          std::shared_ptr<scope::StagedRegistry> area, std::string stream_key,
                                          std::string text, json value,
                                          std::vector<std::pair<std::string, StagedAttachment>> found) {
  if (rest_)
    co_await rest_->upload(std::move(kernel), std::move(s), std::move(area), std::move(stream_key), std::move(text),
                           std::move(value), std::move(found));
}

}  // namespace desktop_core::messages
