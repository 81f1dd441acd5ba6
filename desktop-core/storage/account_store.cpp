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

boost::asio::awaitable<Result<ports::AccountStore::Read>> SqliteAccountStore::list_cache_get(std::string ws,
                                                                                         std::string key) {
  auto r = co_await list_cache::get(store_, std::move(ws), std::move(key));
  if (!r) co_return std::move(r).error();
  Read out;
  out.rev = r->rev;
  if (r->value) out.row = CachedRow{r->value->fetched_at, std::move(r->value->body_json)};
  co_return out;
}

boost::asio::awaitable<Result<ports::AccountStore::Written>> SqliteAccountStore::list_cache_put(std::string ws,
                                                                                            std::string key,
                                                                                            std::string body) {
  auto r = co_await list_cache::put(store_, std::move(ws), std::move(key), std::move(body));
  if (!r) co_return std::move(r).error();
  co_return Written{r->rev, r->value ? 1u : 0u};
}

boost::asio::awaitable<Result<ports::AccountStore::Written>> SqliteAccountStore::list_cache_delete(std::string ws,
                                                                                               std::string key) {
  auto r = co_await list_cache::remove(store_, std::move(ws), std::move(key));
  if (!r) co_return std::move(r).error();
  co_return Written{r->rev, static_cast<uint64_t>(r->value)};
}

boost::asio::awaitable<Result<ports::AccountStore::Written>> SqliteAccountStore::list_cache_mark_stale(
    std::string path, std::optional<std::string> ws) {
  auto r = co_await list_cache::invalidate(store_, std::move(path), std::move(ws));
  if (!r) co_return std::move(r).error();
  co_return Written{r->rev, static_cast<uint64_t>(r->value)};
}

boost::asio::awaitable<void> SqliteAccountStore::close() { co_await store_.close(close_bound_); }

Result<std::shared_ptr<ports::AccountStore>> SqliteStoreOpener::open_file(const std::filesystem::path& file,
                                                                          RevCounter rev) {
  auto s = Store::open(file, std::move(rev), pool_, clock_);
  if (!s) return std::move(s).error();
  return std::shared_ptr<ports::AccountStore>(std::make_shared<SqliteAccountStore>(std::move(*s)));
}

Result<std::shared_ptr<ports::AccountStore>> SqliteStoreOpener::open_in_memory(RevCounter rev) {
  auto s = Store::open_in_memory(std::move(rev), pool_, clock_);
  if (!s) return std::move(s).error();
  return std::shared_ptr<ports::AccountStore>(std::make_shared<SqliteAccountStore>(std::move(*s)));
}

}  // namespace desktop_core::storage
