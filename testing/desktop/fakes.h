#pragma once
// In-memory doubles of the desktop core's ports, for tests: a store that can
// refuse to open or never finish closing, an accounts index, and recording
// telemetry, host, request and module ports.
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.h"
#include "base/async/sync.h"
#include "desktop-core/kernel/client_context.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/ports/services.h"
#include "desktop-core/kernel/ports/store_port.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_fakes {

using desktop_core::Result;

struct StoreControls {
  std::mutex m;
  bool fail_file_open = false;
  bool fail_memory_open = false;
  bool close_never_returns = false;  // until `release_closes()`
  std::shared_ptr<base::async::Notify> close_gate = std::make_shared<base::async::Notify>();
  // Lets stuck closes finish (a fixture's teardown), so none stays parked after the test.
  void release_closes() {
    {
      std::lock_guard lk(m);
      close_never_returns = false;
    }
    close_gate->notify_all();
    close_gate->notify_one();  // kept for a close about to wait
  }
  std::vector<nlohmann::json> workspaces;
  std::map<std::string, std::vector<nlohmann::json>> inbox;
  // What happened.
  std::atomic<int> file_opens{0};
  std::atomic<int> memory_opens{0};
  std::atomic<int> closes_started{0};
  std::atomic<int> closes_done{0};
  std::atomic<int> closes_abandoned{0};  // ended by their caller before they finished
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
  std::vector<std::string> enabled;  // the identities analytics was switched on with
  std::function<desktop_core::ClientContext()> context;
  std::atomic<int> loops_started{0};
  std::atomic<int> loops_ended{0};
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
  void enable(const std::string& identity, std::function<desktop_core::ClientContext()> ctx) override {
    std::lock_guard lk(m);
    enabled.push_back(identity);
    context = std::move(ctx);
  }
  boost::asio::awaitable<void> send_loop(base::async::CancellationToken token) override;
  std::vector<std::string> event_names() {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (const auto& [e, p] : events) out.push_back(e);
    return out;
  }
};

// Counts checks; its computer poller's two works run until they are cancelled, the
// first reading its bus listener.
class CountingHost final : public desktop_core::ports::HostController {
 public:
  std::atomic<int> checks{0};
  std::atomic<int> pollers_started{0};
  std::atomic<int> poller_events{0};
  void request_check() override { ++checks; }
  std::array<boost::asio::awaitable<void>, 2> computer_poller(std::shared_ptr<desktop_core::scope::AccountScope> scope,
                                                              desktop_core::bus::Receiver listener) override;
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

// Records each standing loop's start (in order), the events its listener got, and
// each operation polled with what its handler kept.
class RecordingModules final : public desktop_core::ports::Modules {
 public:
  std::mutex m;
  std::vector<std::string> started;
  std::map<std::string, int> events;
  std::map<std::string, bool> got_state;
  std::vector<std::pair<desktop_core::ports::ModuleMethod, desktop_core::ports::ModuleCall>> operations;
  boost::asio::awaitable<void> run_loop(desktop_core::ports::StandingModule module,
                                        std::shared_ptr<desktop_core::scope::AccountScope> scope,
                                        desktop_core::bus::Receiver listener, base::async::CancellationToken token,
                                        std::shared_ptr<desktop_core::ports::NotificationsState> state) override;
  boost::asio::awaitable<Result<nlohmann::json>> run_operation(desktop_core::ports::ModuleMethod method,
                                                               desktop_core::ports::ModuleCall call) override;
  std::vector<std::string> started_order() {
    std::lock_guard lk(m);
    return started;
  }
  int events_of(const std::string& module) {
    std::lock_guard lk(m);
    return events[module];
  }
};

// Every log line as "target: text", for the checks on what was logged (and
// that a secret never was).
class LogLines final : public desktop_core::LogSink {
 public:
  void append(desktop_core::LogLevel, std::string_view target, std::string_view text, bool) override {
    std::lock_guard lk(m_);
    lines_.push_back(std::string(target) + ": " + std::string(text));
  }
  std::vector<std::string> all() {
    std::lock_guard lk(m_);
    return lines_;
  }
  std::vector<std::string> matching(std::string_view part) {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// The person the desktop tests sign in: user "u_1", "Ada", at `origin`.
desktop_core::ShellIdentity test_identity(const std::string& origin);

// Enters `id`'s account on the kernel with `token` held, as a finished sign-in
// does: the switch lock taken, the token trusted.
boost::asio::awaitable<desktop_core::Result<desktop_core::scope::EnterResult>> enter_signed_in(
    std::shared_ptr<desktop_core::KernelShared> kernel, desktop_core::ShellIdentity id, std::string token);
// The same after storing `token` in the kernel's vault, as a sign-in that saved it does.
boost::asio::awaitable<desktop_core::Result<desktop_core::scope::EnterResult>> enter_with_stored_token(
    std::shared_ptr<desktop_core::KernelShared> kernel, desktop_core::ShellIdentity id, std::string token);

}  // namespace desktop_fakes
