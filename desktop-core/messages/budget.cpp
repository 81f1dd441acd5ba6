/*
 * Runs the periodic trim of an account's message store. Each pass picks size marks from the free
 * disk space, collects the streams on show and hands both to the eviction inside a store write. A
 * failed pass logs a warning and returns, so the loop carries on to its next tick.
 */
#include "desktop-core/messages/budget.h"

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/context.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/window_views.h"
#include "platform/platform.h"

namespace desktop_core::messages {

namespace asio = boost::asio;

storage::eviction::EvictionBudget budget_for(std::optional<uint64_t> available) {
  storage::eviction::EvictionBudget b;
  // The comparison is strict: exactly 2 GiB free, or an unknown amount, keeps the 1 GiB and 900
  // MiB marks; one byte less selects 256 MiB and about 90% of it.
  if (available && *available < kLowFreeSpace) {
    b.high_mark = 268'435'456;
    b.low_mark = 241'591'910;
  } else {
    b.high_mark = 1'073'741'824;
    b.low_mark = 943'718'400;
  }
  b.max_rows = 2000;
  return b;
}

std::optional<uint64_t> store_free_space(const std::optional<std::filesystem::path>& store_path) {
  if (!store_path || !store_path->has_parent_path()) return std::nullopt;
  return platform::free_space(store_path->parent_path());
}

asio::awaitable<void> store_budget_pass(std::shared_ptr<scope::AccountScope> scope) {
  auto store = store_of(*scope);
  if (!store) {
    warn("desktop_core::messages", "message store cleanup failed: {}", store.error().message);
    co_return;
  }
  auto budget = budget_for(store_free_space(store->in_memory() ? std::nullopt : store->path()));
  // Taken before the write is awaited, so the eviction works with the streams shown at this
  // moment.
  auto shown = window_views(*scope).shown_streams();
  auto body = [budget, shown = std::move(shown)](storage::Connection& c) {
    return storage::eviction::evict(c, budget, shown);
  };
  auto done = co_await store->write(std::move(body));
  if (!done) {
    warn("desktop_core::messages", "message store cleanup failed: {}", done.error().message);
    co_return;
  }
  const auto& report = done->value;
  if (report.rows_dropped > 0)
    log(LogLevel::kInfo, "desktop_core::messages", "message store over budget: dropped {} rows of {} conversations",
        report.rows_dropped, report.conversations_touched);
}

asio::awaitable<void> run_store_budget(std::shared_ptr<scope::AccountScope> scope) {
  auto clock = scope->kernel()->deps.clock;
  auto tick = clock->now() + kBudgetFirstPass;
  for (;;) {
    if (clock->now() < tick) co_await clock->sleep_until(tick);
    co_await store_budget_pass(scope);
    // Advances from the planned tick, not from the current time. If the tick at 1920 s is reached
    // only at 4000 s, the passes for 1920 and 3720 run back to back and the next waits for 5520.
    tick += kBudgetEvery;
  }
}

}  // namespace desktop_core::messages
