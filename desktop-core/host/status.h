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

#include "base/clock.h"
#include "desktop-core/host/daemon_link.h"
#include "desktop-core/host/home.h"
#include "desktop-core/error.h"

namespace desktop_core::host {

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

class HostController {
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
  void request_check();
  bool check_requested();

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
};

}  // namespace desktop_core::host
