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
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/error.h"
#include "desktop-core/revisions.h"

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
