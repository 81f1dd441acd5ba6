#pragma once
// How host control names a space's hub link and reads the server's list of
// computers: the id rule, the link addresses, the link state the daemon
// reports, and the one-segment computer paths.
//
// Plain functions on texts and values; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"

namespace desktop_core::host_control {

// 1 to 128 bytes of ASCII letters, digits, "-" and "_"; "invalid_workspace_id".
Result<void> validate_workspace_id(std::string_view id);
// The same rule for a computer id the server hands out ("invalid_computer_id").
Result<void> validate_computer_id(std::string_view id);

// For each origin standing for the account's: the current, then the legacy link path.
Result<std::vector<std::string>> hub_link_url(std::string_view origin, std::string_view workspace_id);
// The server's link URL when it is one of ours (same form on the first origin), else the current form.
Result<std::string> choose_link_url(const std::optional<std::string>& server_url, std::string_view origin,
                                    std::string_view workspace_id);

// Whether two hub URLs name one hub: equal once trailing slashes are dropped.
bool same_hub_url(std::string_view a, std::string_view b);

enum class LinkState { kNone = 0, kRefused = 1, kLinked = 2, kConnected = 3 };
// What the host's status (`hubs`, each `{url, status}`) says of this space's
// link, one of `urls` naming it: the best of its hubs ("connected"; then a
// link that is there, trying or failing; then one the hub refused:
// "unauthorized…", "refused…"), and the failure the chosen hub reports
// ("error…", "unauthorized…", "refused…"), if any. The one reading every
// caller uses, so the controller and the status never disagree.
struct LinkReading {
  LinkState state = LinkState::kNone;
  std::optional<std::string> problem;
  bool operator==(const LinkReading&) const = default;
};
LinkReading read_link(const nlohmann::json& status, const std::vector<std::string>& urls);
inline LinkState classify_link_state(const nlohmann::json& status, const std::vector<std::string>& urls) {
  return read_link(status, urls).state;
}

// "/api/app/computers/{id}": the id rule first, then one encoded segment.
Result<std::string> computer_path(std::string_view computer_id);
Result<std::string> reconnect_path(std::string_view computer_id);

struct ComputerMatch {
  std::optional<std::string> computer_id;
  bool online = false;
  bool operator==(const ComputerMatch&) const = default;
};
// Reads the body of GET /api/app/computers; an id that breaks the id rule is
// no id ("invalid_computers_response" for a body that is no list).
Result<ComputerMatch> match_computer(std::string_view body, const std::optional<std::string>& wanted,
                                     const std::optional<std::string>& machine_id);

Error map_register_error(Error e);

// The host of an origin, with its port when it is not the scheme's default;
// the normal form itself when no host can be read.
std::string origin_host(std::string_view origin);

}  // namespace desktop_core::host_control
