#pragma once
// `daemon.json`, the discovery file: how local clients find the daemon's port and token.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::daemon {

struct DiscoveryRecord {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string token;
  std::string version;
};

// Compact JSON, keys `pid`, `port`, `token`, `version` in this order; without the
// token when `with_token` is false (the start-up line of a daemon with no parent).
std::string discovery_json(const DiscoveryRecord& r, bool with_token = true);

// The `pid` member of a discovery text when it is a non-negative integer (its low
// 32 bits); nothing for anything else.
std::optional<std::uint32_t> pid_in(std::string_view text);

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

}  // namespace tavik::daemon
