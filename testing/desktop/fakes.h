#pragma once
// In-memory doubles of the desktop core's ports, for tests: a store that can
// refuse to open or never finish closing, an accounts index, and recording
// telemetry, host, request and module ports.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.h"
#include "desktop-core/ports/services.h"
#include "desktop-core/ports/store_port.h"
#include "desktop-core/request.h"

namespace desktop_fakes {

using desktop_core::Result;

struct StoreControls {
  std::mutex m;
  bool fail_file_open = false;
  bool fail_memory_open = false;
  bool close_never_returns = false;
  std::vector<nlohmann::json> workspaces;
  std::map<std::string, std::vector<nlohmann::json>> inbox;
  // What happened.
  std::atomic<int> file_opens{0};
  std::atomic<int> memory_opens{0};
  std::atomic<int> closes_started{0};
  std::atomic<int> closes_done{0};
  std::atomic<int> drafts_cleared{0};
  // The list cache rows, (workspace, path key) -> row; `now_ms` stamps the puts.
  std::map<std::pair<std::string, std::string>, desktop_core::ports::AccountStore::CachedRow> list_cache;
  std::function<int64_t()> now_ms = [] { return int64_t{1}; };
  bool fail_mark_stale = false;
};

class MemoryStore final : public desktop_core::ports::AccountStore {
 public:
  MemoryStore(std::shared_ptr<StoreControls> c, desktop_core::RevCounter rev) : c_(std::move(c)), rev_(std::move(rev)) {}
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> cached_workspaces() override;
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> inbox_rows(std::string workspace_id) override;
  boost::asio::awaitable<Result<void>> clear_drafts() override;
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<Result<Read>> list_cache_get(std::string workspace_id, std::string path_key) override;
  boost::asio::awaitable<Result<Written>> list_cache_put(std::string workspace_id, std::string path_key,
                                                         std::string body_json) override;
  boost::asio::awaitable<Result<Written>> list_cache_delete(std::string workspace_id, std::string path_key) override;
  boost::asio::awaitable<Result<Written>> list_cache_mark_stale(std::string path,
                                                                std::optional<std::string> workspace_id) override;
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<StoreControls> c_;
  desktop_core::RevCounter rev_;
  std::atomic<bool> closed_{false};
  base::async::Notify never_;
};

class MemoryStoreOpener final : public desktop_core::ports::StoreOpener {
 public:
  explicit MemoryStoreOpener(std::shared_ptr<StoreControls> c) : c_(std::move(c)) {}
  Result<std::shared_ptr<desktop_core::ports::AccountStore>> open_file(const std::filesystem::path& file,
                                                                       desktop_core::RevCounter rev) override;
  Result<std::shared_ptr<desktop_core::ports::AccountStore>> open_in_memory(desktop_core::RevCounter rev) override;

 private:
  std::shared_ptr<StoreControls> c_;
};

class MemoryAccounts final : public desktop_core::ports::AccountsStore {
 public:
  desktop_core::ports::AccountsIndex index;
  bool migrate_changes = false;
  int saves = 0;
  desktop_core::ports::AccountsIndex load() override { return index; }
  Result<void> save(const desktop_core::ports::AccountsIndex& i) override {
    index = i;
    ++saves;
    return desktop_core::ok();
  }
  bool migrate_origins(desktop_core::ports::AccountsIndex&) override { return migrate_changes; }
};

class RecordingTelemetry final : public desktop_core::ports::Telemetry {
 public:
  std::mutex m;
  std::vector<std::string> users;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> forgotten;
  void set_user(const std::string& u) override {
    std::lock_guard lk(m);
    users.push_back(u);
  }
  void capture(const std::string& e, nlohmann::json p) override {
    std::lock_guard lk(m);
    events.emplace_back(e, std::move(p));
  }
  void forget_window(const std::string& w) override {
    std::lock_guard lk(m);
    forgotten.push_back(w);
  }
};

class CountingHost final : public desktop_core::ports::HostController {
 public:
  std::atomic<int> checks{0};
  void request_check() override { ++checks; }
};

// Answers by path (the default answer: an empty object); `hold` keeps requests waiting
// until `release()`.
class RecordingRequests final : public desktop_core::ports::RequestLayer {
 public:
  std::mutex m;
  std::vector<desktop_core::ApiRequest> sent;
  std::map<std::string, Result<nlohmann::json>> answers;
  bool hold = false;
  void release() {
    {
      std::lock_guard lk(m);
      hold = false;
    }
    gate_.notify_all();
  }
  size_t count() {
    std::lock_guard lk(m);
    return sent.size();
  }
  boost::asio::awaitable<Result<nlohmann::json>> send(std::shared_ptr<desktop_core::scope::AccountScope>,
                                                      const desktop_core::ApiRequest& r) override;

 private:
  base::async::Notify gate_;
};

class CountingModules final : public desktop_core::ports::Modules {
 public:
  std::atomic<int> starts{0};
  void start_standing_tasks(std::shared_ptr<desktop_core::scope::AccountScope>) override { ++starts; }
};

}  // namespace desktop_fakes
