#pragma once
// The host status of one space as the windows see it, built from the
// daemon's answers and the host's files, and the controller that keeps the
// last one to tell changes apart.
//
// Thread safety: `HostController` may be used from any task; each mutex is
// held only to copy, compare or store, never across a daemon call.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/cancel.h"
#include "base/async/sync.h"
#include "base/clock.h"
#include "desktop-core/host_control/daemon_link.h"
#include "desktop-core/host_control/install.h"
#include "desktop-core/host_control/links.h"
#include "desktop-core/host_control/home.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core {
class KernelShared;
namespace scope {
class AccountScope;
}
}  // namespace desktop_core

namespace desktop_core::host_control {

struct WorkspaceLink {
  std::string workspace_id;
  std::string state = "off";  // "off", "connecting", "linked", "error"
  std::optional<std::string> computer_id;
  bool confirmed = false;
  bool computer_use_enabled = false;
  std::optional<std::string> error_message;
  bool operator==(const WorkspaceLink&) const = default;
};

struct ActiveComputerUse {
  std::string operator_name, target_app;
  std::int64_t started_at = 0;
  bool operator==(const ActiveComputerUse&) const = default;
};

struct HostStatusSnapshot {
  std::string install_state = "not_installed";
  std::optional<std::string> host_version;
  std::optional<std::string> machine_id;
  WorkspaceLink workspace_link;
  PermissionTexts permissions;
  bool keep_awake_on_ac = false;
  std::optional<ActiveComputerUse> active_computer_use;
  bool operator==(const HostStatusSnapshot&) const = default;
};

// Members in ascending key order (the answers of the host commands).
nlohmann::json snapshot_json(const HostStatusSnapshot& s);
// Members in declared order (the payload of `host_status_changed`).
std::string snapshot_event_text(const HostStatusSnapshot& s);

struct LocalFacts {
  std::optional<LocalComputerPref> pref;
  std::optional<std::string> machine_id;
  bool installed = false;
  bool computer_use_enabled = false;
  bool keep_awake = false;
};

// The snapshot for a daemon that answered `status` (none: it did not).
HostStatusSnapshot build_snapshot(const LocalFacts& facts, const std::string& origin, const std::string& workspace_id,
                                  const std::optional<nlohmann::json>& status, const PermissionTexts& permissions);

// Whether config.json links this machine to the space with computer use on.
bool linked_hub(const std::filesystem::path& home, const std::string& origin, const std::string& workspace_id);

// 60 s after a clean round; 120, 240, 480 s after one to three failed rounds in a row; 600 s from four on.
std::chrono::seconds reconcile_delay_after(std::uint32_t failures);

class HostController : public std::enable_shared_from_this<HostController> {
 public:
  using Emit = std::function<void(const HostStatusSnapshot&)>;
  HostController(bool dev, std::filesystem::path home, std::filesystem::path preferences_path,
                 std::shared_ptr<base::Clock> clock, Emit emit);

  boost::asio::awaitable<HostStatusSnapshot> refresh_status(std::string origin, std::string workspace_id,
                                                            bool with_permissions);
  // Switches computer use on every hub link of the space (each `config.json`
  // edit holds the host's lock); "host_not_linked" or "host_unresponsive"
  // when no link took it.
  boost::asio::awaitable<Result<void>> set_computer_use(std::string origin, std::string workspace_id, bool on);
  // Makes sure the daemon answers: `bin/corvane-host service install`, then
  // up to `attempts` status calls `pause` apart. "host_not_running" otherwise.
  boost::asio::awaitable<Result<void>> ensure_daemon(std::chrono::milliseconds service_limit = std::chrono::seconds(60),
                                                     int attempts = 20,
                                                     std::chrono::milliseconds pause = std::chrono::milliseconds(500));
  // True for the first caller only: the controller loop runs once per core.
  bool claim_loop_start();
  // Brings the next reconcile forward (only while no failures are counted)
  // and wakes the loop; a wake given while the loop is busy is kept.
  void request_check();
  bool check_requested();

  // --- install and start (blocking children run on a pool of their own) ---
  void set_tools(PlatformTools tools);
  PlatformTools tools() const;
  boost::asio::awaitable<bool> host_busy();
  boost::asio::awaitable<Result<InstallOutcome>> update_host(bool force);
  boost::asio::awaitable<Result<void>> ensure_running();
  bool update_pending() const { return update_pending_.load(); }

  // --- the loop ---
  // Starts `run_loop` on the kernel's executor once; later calls do nothing.
  static void startup_check(std::shared_ptr<HostController> self, std::shared_ptr<KernelShared> kernel);
  boost::asio::awaitable<void> run_loop(std::shared_ptr<KernelShared> kernel, base::async::CancellationToken token);
  boost::asio::awaitable<void> check(std::shared_ptr<KernelShared> kernel);
  // Runs a round when one is due; returns whether it ran.
  boost::asio::awaitable<bool> reconcile_if_due(std::shared_ptr<scope::AccountScope> scope);
  boost::asio::awaitable<Result<void>> reconcile_space(std::shared_ptr<scope::AccountScope> scope, std::string origin,
                                                      std::string workspace_id);
  // The delay before the next round, for tests.
  std::chrono::seconds reconcile_delay() const;

  // --- one space ---
  boost::asio::awaitable<LinkState> space_link_state(std::string origin, std::string workspace_id);
  boost::asio::awaitable<Result<ComputerMatch>> fetch_computers(std::shared_ptr<scope::AccountScope> scope,
                                                               std::string workspace_id,
                                                               std::optional<std::string> wanted,
                                                               std::optional<std::string> machine_id);
  boost::asio::awaitable<Result<ComputerMatch>> linked_computer(std::shared_ptr<scope::AccountScope> scope,
                                                               std::string origin, std::string workspace_id,
                                                               std::optional<std::string> stored);
  // `host.getConnectPrompt`: {computer_use, kind, site, workspace_name}.
  boost::asio::awaitable<Result<nlohmann::json>> connect_prompt(std::shared_ptr<scope::AccountScope> scope,
                                                                std::string workspace_id);
  boost::asio::awaitable<Result<HostStatusSnapshot>> connect_space(std::shared_ptr<scope::AccountScope> scope,
                                                                   std::string workspace_id, bool computer_use,
                                                                   bool confirmed_by_main);
  boost::asio::awaitable<Result<HostStatusSnapshot>> disconnect_space(std::shared_ptr<scope::AccountScope> scope,
                                                                      std::string workspace_id);
  // `host.setComputerUse`: the switch, the stored preference, the status.
  boost::asio::awaitable<Result<HostStatusSnapshot>> switch_computer_use(std::shared_ptr<scope::AccountScope> scope,
                                                                         std::string workspace_id, bool enabled);
  // `LocalComputerChanged` on the scope's bus, then a status refresh.
  boost::asio::awaitable<HostStatusSnapshot> local_computer_changed(std::shared_ptr<scope::AccountScope> scope,
                                                                    std::string origin, std::string workspace_id);

  // `computer.permissions` with `request` true; the answer's texts are kept
  // for later snapshots. False when the daemon did not answer.
  boost::asio::awaitable<bool> request_permissions();
  // The computer ids of this machine over all spaces, and where the local workspaces lie.
  std::vector<std::string> local_computer_ids() const;
  std::filesystem::path workspaces_dir() const;

  // Where `host_status_changed` goes once the core runs (replaces the emit given).
  void attach(std::shared_ptr<KernelShared> kernel);
  // Another host home (config, link records, daemon discovery and the config
  // lock all follow it); only before the core runs.
  void use_home(std::filesystem::path home) {
    home_ = home;
    daemon_.use_home(std::move(home));
  }

  DaemonLink& daemon() { return daemon_; }
  HostPreferences& preferences() { return prefs_; }
  const std::filesystem::path& home() const { return home_; }
  bool dev() const { return dev_; }

 private:
  bool dev_;
  std::filesystem::path home_;
  HostPreferences prefs_;
  std::shared_ptr<base::Clock> clock_;
  DaemonLink daemon_;
  Emit emit_;
  std::mutex status_m_;
  std::optional<HostStatusSnapshot> last_status_;
  std::mutex perm_m_;
  PermissionTexts last_permissions_;
  std::atomic<bool> loop_started_{false};
  std::atomic<bool> wake_{false};

  void emit_status(const HostStatusSnapshot& snap);
  boost::asio::awaitable<Result<void>> link_step(std::string url, std::string code, bool computer_use);
  boost::asio::awaitable<void> remove_links(std::vector<std::string> urls, std::optional<std::string> keep);

  mutable std::mutex tools_m_;
  PlatformTools tools_;
  base::async::Mutex install_lock_;
  base::async::Mutex link_lock_;
  std::atomic<bool> update_pending_{false};
  base::async::Notify wake_signal_;
  mutable std::mutex schedule_m_;
  base::Clock::TimePoint next_due_;
  std::uint32_t failures_ = 0;
  std::mutex kernel_m_;
  std::weak_ptr<KernelShared> kernel_;
};

}  // namespace desktop_core::host_control
