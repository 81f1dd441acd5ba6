#pragma once
// From an agent definition to its executable (`find_binary`) and from an
// executable and a launch record to the process command with the whole
// environment decided (`base_command`). Stateless; any thread. Both block on
// file-system calls and on the first login-shell capture.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process/process.h"
#include "runner/agents/launch_spec.h"

namespace runner::agents {

using base::process::Command;
using base::process::Stdio;

// "TAVIK_<ID>_BIN": the id upper-cased with "-" as "_".
std::string override_var_name(const std::string& id);
std::optional<std::filesystem::path> find_binary(const AgentDef& def);
Command base_command(const std::filesystem::path& program, const LaunchSpec& spec);

// `no-browser/` in the runner home with do-nothing "open" and "xdg-open";
// made once per process, none when that failed.
std::optional<std::filesystem::path> make_no_browser_dir();

}  // namespace runner::agents
