#pragma once
// The autostart service: a per-user service that starts `{cli} daemon` at login
// and keeps it running. On Linux a systemd user unit named by the brand's
// `systemd_unit`, driven through `systemctl --user`.
//
// A brand may bring its own autostart hooks; `install`, `uninstall` and
// `is_installed` then only call them. The unit's environment carries the
// marker `CORVANE_SERVICE_UNIT` set to the brand's label, which is how a daemon
// tells that the service started it (`runs_this_process`).
//
// Main-thread operations; they run systemctl with bounded waits.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace runner::service {

// The systemd user unit of the service.
std::string unit_text(std::string_view label, std::string_view display_name, std::string_view exe,
                      std::string_view path, std::string_view log);
// $XDG_CONFIG_HOME (or ~/.config)/systemd/user/{systemd_unit}; none without a home.
std::optional<std::filesystem::path> unit_path();

// Brand hooks when present, else the unit operations below.
base::Result<void> install();
base::Result<void> uninstall();
bool is_installed();

// Writes the unit (or agent) file and loads it; prints "autostart installed ({path})".
// With no user manager answering, starts the daemon directly (and says so).
// A failing enable or restart is the error. Callers confirm the daemon answers.
base::Result<void> install_unit();
// Unloads and deletes it; prints "autostart removed" or "autostart not installed".
base::Result<void> uninstall_unit();
bool unit_installed();

// Whether the user's service manager answers (`systemctl --user show-environment`).
bool user_manager_answers();
// Whether the autostart service would start the daemon again once stopped:
// installed, and a service manager there to act on it.
bool restarts_the_daemon();

// The environment marker of the unit, and the name units of older versions
// wrote it under (read too, until such a unit is written again).
inline constexpr const char* kServiceMarker = "CORVANE_SERVICE_UNIT";
inline constexpr const char* kOlderServiceMarker = "XPC_SERVICE_NAME";

// Installed, and the marker (either name) holds exactly the brand's label.
bool runs_this_process();
// The shell command that has the service manager start the service again.
std::string kickstart_command();

}  // namespace runner::service
