#include "testing/desktop/fakes.h"

#include "desktop-core/scope.h"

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

boost::asio::awaitable<void> MemoryStore::close() {
  ++c_->closes_started;
  bool stuck;
  {
    std::lock_guard lk(c_->m);
    stuck = c_->close_never_returns;
  }
  if (stuck) co_await never_.notified();  // a query that never ends
  closed_ = true;
  ++c_->closes_done;
}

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

boost::asio::awaitable<Result<nlohmann::json>> RecordingRequests::send(std::shared_ptr<desktop_core::scope::AccountScope>,
                                                                       const desktop_core::ApiRequest& r) {
  {
    std::lock_guard lk(m);
    sent.push_back(r);
  }
  co_return nlohmann::json::object();
}

}  // namespace desktop_fakes
