#include "desktop-core/storage/account_store.h"

#include "desktop-core/storage/operations.h"

namespace desktop_core::storage {

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> SqliteAccountStore::cached_workspaces() {
  auto r = co_await list_cache::cached_workspaces(store_);
  if (!r) co_return std::move(r).error();
  co_return std::move(r->value);
}

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> SqliteAccountStore::inbox_rows(std::string ws) {
  auto r = co_await inbox::rows(store_, std::move(ws));
  if (!r) co_return std::move(r).error();
  co_return std::move(r->value);
}

boost::asio::awaitable<Result<void>> SqliteAccountStore::clear_drafts() {
  auto r = co_await storage::clear_drafts(store_);
  if (!r) co_return std::move(r).error();
  co_return ok();
}

boost::asio::awaitable<void> SqliteAccountStore::close() { co_await store_.close(close_bound_); }

Result<std::shared_ptr<ports::AccountStore>> SqliteStoreOpener::open_file(const std::filesystem::path& file,
                                                                          RevCounter rev) {
  auto s = Store::open(file, std::move(rev), pool_);
  if (!s) return std::move(s).error();
  return std::shared_ptr<ports::AccountStore>(std::make_shared<SqliteAccountStore>(std::move(*s)));
}

Result<std::shared_ptr<ports::AccountStore>> SqliteStoreOpener::open_in_memory(RevCounter rev) {
  auto s = Store::open_in_memory(std::move(rev), pool_);
  if (!s) return std::move(s).error();
  return std::shared_ptr<ports::AccountStore>(std::make_shared<SqliteAccountStore>(std::move(*s)));
}

}  // namespace desktop_core::storage
