#pragma once
// The computer calls that the server queues for this machine: listings and
// searches done here, file and command tools handed to the machine dispatch,
// screen tools forwarded to the host daemon.
//
// Every path a call names is resolved (absolute or "~/", no "..", links
// resolved as far as it exists) and refused inside the host's protected
// places and the desktop's own data folders. Because a link can be swapped in between that check
// and the open, the path is walked again just before it is used, one
// component at a time with `openat` and `O_NOFOLLOW`, and each folder on the
// way is compared by device and inode with the protected ones.
//
// Thread safety: no state between calls; any task.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/config/session_params.h"

namespace desktop_core::computer {

struct ToolError {
  std::string code;  // "invalid_request", "path_denied" or "failed"
  std::string message;
  bool operator==(const ToolError&) const = default;
};

// A value or a `ToolError`.
struct ToolResult {
  std::optional<nlohmann::json> value;
  std::optional<ToolError> error;
  static ToolResult ok(nlohmann::json v) { return {std::move(v), std::nullopt}; }
  static ToolResult fail(std::string code, std::string message) {
    return {std::nullopt, ToolError{std::move(code), std::move(message)}};
  }
};

// Who a call the server queued is to the host's rules: a hub of its own, so
// the host's one list of protected places (matched by spelling and, once a
// file is open, by device and inode) and its download rule (https only, never
// this machine's loopback) hold for it. Its link is "full": the person
// allows each call here, before it runs.
inline constexpr std::string_view kServerQueuedHub = "https://server-queued.invalid";
runner::config::Origin server_queued();

struct PathRules {
  std::filesystem::path home;
  // Absolute folders protected beside the host's places (the desktop app's
  // data and vault folders).
  std::vector<std::filesystem::path> extra;
};
// The user's home and no extra folders; none when the home is unknown.
std::optional<PathRules> default_rules();

struct Resolved {
  std::optional<std::filesystem::path> path;
  std::optional<ToolError> error;
};
Resolved resolve_path(std::string_view text, const std::optional<PathRules>& rules);
bool is_protected(const std::filesystem::path& path, const std::optional<PathRules>& rules);

// Walks `path` again without following any link; refuses ("path_denied") when
// a component is now a link or a folder on the way is a protected one.
std::optional<ToolError> recheck_at_open(const std::filesystem::path& path, const PathRules& rules);

ToolResult list_dir(const std::filesystem::path& path, std::uint64_t depth, std::uint64_t limit,
                    const PathRules& rules);
ToolResult search_files(const std::filesystem::path& root, std::optional<std::string> pattern,
                        std::optional<std::string> query, std::uint64_t limit, const PathRules& rules);
// `*` any run, `?` one character; without either a substring test.
bool name_matches(std::string_view name, std::string_view pattern);

// The machine dispatch ("tools.call", "fs.stat") of this process.
using MachineDispatch =
    std::function<boost::asio::awaitable<base::Result<nlohmann::json>>(std::string method, nlohmann::json params)>;

struct CallContext {
  std::filesystem::path host_home;
  bool screen_enabled = false;
  MachineDispatch dispatch;
  std::optional<PathRules> rules;  // none: the home could not be determined
};

boost::asio::awaitable<ToolResult> run_tool(std::string tool, nlohmann::json arguments, CallContext ctx);

}  // namespace desktop_core::computer
