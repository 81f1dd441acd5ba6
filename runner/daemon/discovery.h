#pragma once
// The daemon's side of `daemon.json` (the record and its reader are in
// runner/config/daemon_file.h): whether another daemon is announced there, and
// removing it at shutdown.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace runner::daemon {

// `pid` of `daemon.json` in the current runner home, if any.
std::optional<std::uint32_t> running_pid();

// Signal 0 reaches the process, or it exists under another user (EPERM).
bool pid_alive(std::uint32_t pid);

// Whether a live `pid` may be a daemon at all: false when the system shows its
// command line and no argument is "daemon" (the pid now belongs to another
// program); true when it cannot tell.
bool may_be_daemon(std::uint32_t pid);

// Deletes `daemon.json` in `home` when its pid is this process; anything else stays.
void remove_discovery_if_ours(const std::filesystem::path& home);

}  // namespace runner::daemon
