#pragma once
// The account's message store as the scope sees it. The SQLite store plugs in
// here; `testing/desktop` has an in-memory double that can fail or stall.
//
// Opening blocks (the scope calls `open_file` on the blocking pool). A failed
// file open makes the scope fall back to `open_in_memory` for the run. `close`
// closes the idle readers under the reader pool's lock, closes the pool's
// permits, then waits for the writer and closes it; afterwards every operation
// fails with `errors::account_changed`. The scope bounds its wait for `close`.
//
// Thread safety: implementations accept calls from any thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/revisions.h"

namespace desktop_core::ports {

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // The `workspaces` array of the cached account shell.
  virtual boost::asio::awaitable<Result<std::vector<nlohmann::json>>> cached_workspaces() = 0;
  // A space's stored inbox rows, in list order.
  virtual boost::asio::awaitable<Result<std::vector<nlohmann::json>>> inbox_rows(std::string workspace_id) = 0;
  // Deletes every stored draft in one write.
  virtual boost::asio::awaitable<Result<void>> clear_drafts() = 0;

  // The list cache: one row per (workspace id, path key); `fetched_at` 0 marks a row stale.
  // Reads report the revision current when they ran; writes the revision after their commit.
  struct CachedRow {
    int64_t fetched_at = 0;
    std::string body_json;
  };
  struct Read {
    std::optional<CachedRow> row;
    uint64_t rev = 0;
  };
  struct Written {
    uint64_t rev = 0;
    uint64_t changed = 0;  // put: 1 when the body is new or differs; delete / mark: rows touched
  };
  virtual boost::asio::awaitable<Result<Read>> list_cache_get(std::string workspace_id, std::string path_key) = 0;
  virtual boost::asio::awaitable<Result<Written>> list_cache_put(std::string workspace_id, std::string path_key,
                                                                 std::string body_json) = 0;
  virtual boost::asio::awaitable<Result<Written>> list_cache_delete(std::string workspace_id,
                                                                    std::string path_key) = 0;
  // Every row whose path key is `path` or `path?…`, in one workspace or (none) all of them.
  virtual boost::asio::awaitable<Result<Written>> list_cache_mark_stale(std::string path,
                                                                        std::optional<std::string> workspace_id) = 0;
  // Readers, then the writer; may wait for running work.
  virtual boost::asio::awaitable<void> close() = 0;
};

class StoreOpener {
 public:
  virtual ~StoreOpener() = default;
  // Blocking: opens (creating) the store file; `rev` is the scope's revision counter,
  // which the store advances after each committed write.
  virtual Result<std::shared_ptr<AccountStore>> open_file(const std::filesystem::path& file, RevCounter rev) = 0;
  virtual Result<std::shared_ptr<AccountStore>> open_in_memory(RevCounter rev) = 0;
};

}  // namespace desktop_core::ports
