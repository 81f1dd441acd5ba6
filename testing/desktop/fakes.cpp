/*
 * Backs the desktop tests' ports with plain memory that the test scripts and reads. Stores made by
 * one opener work on the same StoreControls, so rows outlive a closed store and appear again in
 * the next; the closed flag is each store's own. Once a close has finished, that store's reads and
 * writes answer account_changed. Calls that can be held re-read their flag under the mutex but
 * suspend without it, because the test takes that mutex to release them.
 */
#include "testing/desktop/fakes.h"

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_fakes {

using desktop_core::errors::account_changed;

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> MemoryStore::cached_workspaces() {
  if (closed_) co_return account_changed();
  std::lock_guard lk(c_->m);
  co_return c_->workspaces;
}

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> MemoryStore::inbox_rows(std::string workspace_id) {
  if (closed_) co_return account_changed();
  std::lock_guard lk(c_->m);
  auto it = c_->inbox.find(workspace_id);
  co_return it == c_->inbox.end() ? std::vector<nlohmann::json>{} : it->second;
}

boost::asio::awaitable<Result<void>> MemoryStore::clear_drafts() {
  if (closed_) co_return account_changed();
  ++c_->drafts_cleared;
  rev_->fetch_add(1);
  co_return desktop_core::ok();
}

// The guard lives in the coroutine frame, so destroying the frame during the wait runs its
// destructor and counts the close as abandoned. closed_ then stays false and closes_done is not
// raised.
boost::asio::awaitable<void> MemoryStore::close() {
  ++c_->closes_started;
  struct Abandoned {
    StoreControls* c;
    bool finished = false;
    ~Abandoned() {
      if (!finished) ++c->closes_abandoned;
    }
  } guard{c_.get()};
  // A query that does not end until the test lets it.
  auto gate = c_->close_gate;
  for (;;) {
    {
      std::lock_guard lk(c_->m);
      if (!c_->close_never_returns) break;
    }
    co_await gate->notified();
  }
  // Set after the wait, so a store whose close is stuck still answers queries.
  closed_ = true;
  ++c_->closes_done;
  guard.finished = true;
}

// The path is ignored, and the open is counted before the failure switch is read, so file_opens
// includes refused opens.
Result<std::shared_ptr<desktop_core::ports::AccountStore>> MemoryStoreOpener::open_file(const std::filesystem::path&,
                                                                                        desktop_core::RevCounter rev) {
  ++c_->file_opens;
  std::lock_guard lk(c_->m);
  if (c_->fail_file_open)
    return desktop_core::Error::with_category(desktop_core::ErrorCategory::kInternal, "db_open_failed",
                                              "unable to open database file", false);
  return std::shared_ptr<desktop_core::ports::AccountStore>(std::make_shared<MemoryStore>(c_, std::move(rev)));
}

Result<std::shared_ptr<desktop_core::ports::AccountStore>> MemoryStoreOpener::open_in_memory(
    desktop_core::RevCounter rev) {
  ++c_->memory_opens;
  std::lock_guard lk(c_->m);
  if (c_->fail_memory_open)
    return desktop_core::Error::with_category(desktop_core::ErrorCategory::kInternal, "db_open_memory_failed",
                                              "out of memory", false);
  return std::shared_ptr<desktop_core::ports::AccountStore>(std::make_shared<MemoryStore>(c_, std::move(rev)));
}

// The request is recorded before any wait, so count() includes held ones. The answer is looked up
// after the wait, so a test may fill it in meanwhile. The caller must keep r alive until the
// coroutine ends, since r.path is read after suspension.
boost::asio::awaitable<Result<nlohmann::json>> RecordingRequests::send(std::shared_ptr<desktop_core::scope::AccountScope>,
                                                                       const desktop_core::ApiRequest& r) {
  bool wait;
  {
    std::lock_guard lk(m);
    sent.push_back(r);
    wait = hold;
  }
  while (wait) {
    co_await gate_.notified();
    std::lock_guard lk(m);
    wait = hold;
  }
  std::lock_guard lk(m);
  auto it = answers.find(r.path);
  if (it == answers.end()) co_return nlohmann::json::object();
  co_return it->second;
}

// loops_ended rises only when the wait on the token completes; a frame destroyed while waiting
// leaves it behind loops_started.
boost::asio::awaitable<void> RecordingTelemetry::send_loop(base::async::CancellationToken token) {
  ++loops_started;
  co_await token.cancelled();
  ++loops_ended;
}

namespace {
boost::asio::awaitable<void> poller_reader(CountingHost* host, desktop_core::bus::Receiver listener) {
  ++host->pollers_started;
  for (;;) {
    auto r = co_await listener.recv();
    if (r.closed()) co_return;
    ++host->poller_events;
  }
}
boost::asio::awaitable<void> poller_ticker(CountingHost* host, std::shared_ptr<base::async::Notify> never) {
  ++host->pollers_started;
  co_await never->notified();  // ends when its task is cancelled
}
}  // namespace

std::array<boost::asio::awaitable<void>, 2> CountingHost::computer_poller(std::shared_ptr<desktop_core::scope::AccountScope>,
                                                                          desktop_core::bus::Receiver listener) {
  // The ticker alone holds this Notify, so nothing can wake it. Neither coroutine runs until it is
  // awaited or spawned, so pollers_started counts works really begun.
  return {poller_reader(this, std::move(listener)), poller_ticker(this, std::make_shared<base::async::Notify>())};
}

boost::asio::awaitable<void> RecordingModules::run_loop(desktop_core::ports::StandingModule module,
                                                        std::shared_ptr<desktop_core::scope::AccountScope>,
                                                        desktop_core::bus::Receiver listener,
                                                        base::async::CancellationToken token,
                                                        std::shared_ptr<desktop_core::ports::NotificationsState> state) {
  std::string name(desktop_core::ports::module_name(module));
  {
    std::lock_guard lk(m);
    started.push_back(name);
    got_state[name] = state != nullptr;
  }
  // The token is read only between events: one that arrives during the wait, after a cancel, is
  // still counted before the loop ends.
  while (!token.is_cancelled()) {
    auto r = co_await listener.recv();
    if (r.closed()) co_return;
    std::lock_guard lk(m);
    ++events[name];
  }
}

boost::asio::awaitable<Result<nlohmann::json>> RecordingModules::run_operation(desktop_core::ports::ModuleMethod method,
                                                                               desktop_core::ports::ModuleCall call) {
  // Copied before the call is moved into the record, since call.params must not be read
  // afterwards. Params {"a":1} come back as {"params":{"a":1}}.
  nlohmann::json params = call.params;
  {
    std::lock_guard lk(m);
    operations.emplace_back(method, std::move(call));
  }
  co_return nlohmann::json{{"params", std::move(params)}};
}

using Row = desktop_core::ports::AccountStore::CachedRow;
using Read = desktop_core::ports::AccountStore::Read;
using Written = desktop_core::ports::AccountStore::Written;

// List cache writes raise the revision under this same lock, so the revision read here fits the
// row. A missing key still reports the revision.
boost::asio::awaitable<Result<Read>> MemoryStore::list_cache_get(std::string ws, std::string key) {
  if (closed_) co_return account_changed();
  std::lock_guard lk(c_->m);
  Read r;
  auto k = std::make_pair(std::move(ws), std::move(key));  // g++ 12: no braced temporaries in coroutines
  auto it = c_->list_cache.find(k);
  if (it != c_->list_cache.end()) r.row = it->second;
  r.rev = rev_->load();
  co_return r;
}

boost::asio::awaitable<Result<Written>> MemoryStore::list_cache_put(std::string ws, std::string key, std::string body) {
  if (closed_) co_return account_changed();
  std::lock_guard lk(c_->m);
  auto k = std::make_pair(std::move(ws), std::move(key));
  // operator[] creates the row when the key is new, so an empty body is the sign of a first put.
  auto& row = c_->list_cache[k];
  bool existed = !row.body_json.empty();
  bool changed = !existed || row.body_json != body;
  row.body_json = std::move(body);
  row.fetched_at = c_->now_ms();
  // fetch_add returns the old value, so +1 reports this write's revision: from 4 it answers 5.
  // Putting "[1]" twice counts 1, then 0, yet both raise the revision.
  co_return Written{rev_->fetch_add(1) + 1, changed ? 1u : 0u};
}

boost::asio::awaitable<Result<Written>> MemoryStore::list_cache_delete(std::string ws, std::string key) {
  if (closed_) co_return account_changed();
  std::lock_guard lk(c_->m);
  auto k = std::make_pair(std::move(ws), std::move(key));
  uint64_t n = c_->list_cache.erase(k);
  co_return Written{rev_->fetch_add(1) + 1, n};
}

boost::asio::awaitable<Result<Written>> MemoryStore::list_cache_mark_stale(std::string path,
                                                                         std::optional<std::string> ws) {
  if (closed_) co_return account_changed();
  std::lock_guard lk(c_->m);
  // Fails before a row or the revision is touched.
  if (c_->fail_mark_stale)
    co_return desktop_core::Error::with_category(desktop_core::ErrorCategory::kInternal, "db_write_failed",
                                                 "disk I/O error", false);
  uint64_t n = 0;
  for (auto& kv : c_->list_cache) {
    const auto& k = kv.first;
    auto& row = kv.second;
    // Matches the path itself or the path followed by a query: "/v1/inbox" takes
    // "/v1/inbox?limit=5" but not "/v1/inboxes" or "/v1/inbox/7". The size test keeps the index of
    // '?' in range. Without ws, rows of every workspace qualify.
    bool match = k.second == path || (k.second.size() > path.size() && k.second.compare(0, path.size(), path) == 0 &&
                                      k.second[path.size()] == '?');
    if (match && (!ws || k.first == *ws)) {
      row.fetched_at = 0;
      ++n;
    }
  }
  co_return Written{rev_->fetch_add(1) + 1, n};
}

desktop_core::ShellIdentity test_identity(const std::string& origin) {
  desktop_core::ShellIdentity id;
  id.origin = origin;
  id.user_id = "u_1";
  id.name = "Ada";
  id.account_key = desktop_core::account_key(id.origin, id.user_id);
  return id;
}

boost::asio::awaitable<desktop_core::Result<desktop_core::scope::EnterResult>> enter_signed_in(
    std::shared_ptr<desktop_core::KernelShared> kernel, desktop_core::ShellIdentity id, std::string token) {
  using namespace desktop_core;
  // The guard stays in this frame until enter_account has answered, so the switch lock covers the
  // whole entry.
  auto guard = co_await scope::lock_account_switch(kernel);
  scope::TokenState held = scope::TokenHeld{platform::SecretText::from_view(token), true};
  auto entered = co_await scope::enter_account(kernel, std::move(id), std::move(held), 0, guard);
  co_return entered;
}

// The vault write comes first because the next statement moves id and token away. Its result is
// dropped, so a failed write does not stop the entry.
boost::asio::awaitable<desktop_core::Result<desktop_core::scope::EnterResult>> enter_with_stored_token(
    std::shared_ptr<desktop_core::KernelShared> kernel, desktop_core::ShellIdentity id, std::string token) {
  (void)kernel->deps.secrets->write_token(id.origin, id.user_id, platform::SecretText::from_view(token));
  co_return co_await enter_signed_in(std::move(kernel), std::move(id), std::move(token));
}

}  // namespace desktop_fakes
