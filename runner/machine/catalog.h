#pragma once
// The tool catalog: which tools this machine offers a caller and how to call
// them. The four built-in tools first (each only when the approval gate would
// not refuse a typical call of it, with a note when it would wait for the
// person), then the computer-use tools open to the caller, then the tools of
// registered providers. Entries are {description, input_schema, name}.
//
// Builds every answer anew; keeps no state; any thread.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/config/config.h"
#include "runner/config/session_params.h"
#include "runner/machine/computer.h"

namespace runner::machine {

namespace tools {

inline constexpr const char* kFileNote =
    " On this link it waits for the person to approve it, and the result says so (status approval_required).";
inline constexpr const char* kExecNote =
    " On this link, read-only commands (ls, cat, find, grep, du, git status/log/diff \u2026) run at once; any other "
    "command waits for the person to approve it, and the result says so (status approval_required).";
inline constexpr const char* kProviderNote =
    " On this link, its first use in a session waits for the person to approve it, and the result says so (status "
    "approval_required).";
inline constexpr const char* kComputerNote =
    " On this link, the first use of each app waits for the person to approve it, and the result says so (status "
    "approval_required).";

// `tools.list`: reads only the boolean `approvals` of `params`. Never fails.
nlohmann::json list(const config::Config& cfg, const config::Origin& origin, const nlohmann::json& params,
                    computer::ComputerTools& computer);

// Every tool name this process can serve, unfiltered: the built-in four, the
// computer-use names when computer use is possible here, provider tools.
std::vector<std::string> names(computer::ComputerTools& computer);

// The entry of one built-in tool with `note` appended to its description.
nlohmann::json builtin_entry(const std::string& name, const std::string& note);

}  // namespace tools

namespace approvals {

// None when the built-in tool is not offered to this caller; else the note
// for its description (empty when it runs at once).
std::optional<std::string> offered(const config::Config& cfg, const config::Origin& origin,
                                   const std::string& tool, bool approvals);

}  // namespace approvals

}  // namespace runner::machine
