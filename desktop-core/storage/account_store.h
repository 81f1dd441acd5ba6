#pragma once
// The SQLite store behind the account scope's store port.
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/async/blocking.h"
#include "desktop-core/kernel/ports/store_port.h"
#include "desktop-core/storage/store.h"

namespace desktop_core::storage {

class SqliteAccountStore final : public ports::AccountStore {
 public:
  // `close_bound` stays below the scope's own bound, so a stuck statement is
  // interrupted and reported here before the scope gives up on the close.
  explicit SqliteAccountStore(Store store, std::chrono::milliseconds close_bound = std::chrono::seconds(4))
      : store_(std::move(store)), close_bound_(close_bound) {}
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> cached_workspaces() override;
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> inbox_rows(std::string workspace_id) override;
  boost::asio::awaitable<Result<void>> clear_drafts() override;
  boost::asio::awaitable<Result<Read>> list_cache_get(std::string workspace_id, std::string path_key) override;
  boost::asio::awaitable<Result<Written>> list_cache_put(std::string workspace_id, std::string path_key,
                                                         std::string body_json) override;
  boost::asio::awaitable<Result<Written>> list_cache_delete(std::string workspace_id, std::string path_key) override;
  boost::asio::awaitable<Result<Written>> list_cache_mark_stale(std::string path,
                                                                std::optional<std::string> workspace_id) override;
  boost::asio::awaitable<void> close() override;
  const Store& store() const { return store_; }

 private:
  Store store_;
  std::chrono::milliseconds close_bound_;
};

class SqliteStoreOpener final : public ports::StoreOpener {
 public:
  SqliteStoreOpener(std::shared_ptr<base::async::BlockingPool> pool, std::shared_ptr<base::Clock> clock)
      : pool_(std::move(pool)), clock_(std::move(clock)) {}
  Result<std::shared_ptr<ports::AccountStore>> open_file(const std::filesystem::path& file, RevCounter rev) override;
  Result<std::shared_ptr<ports::AccountStore>> open_in_memory(RevCounter rev) override;

 private:
  std::shared_ptr<base::async::BlockingPool> pool_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace desktop_core::storage
