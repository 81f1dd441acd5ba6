#pragma once
// What the runner and the drivers need to start one agent: the driving
// protocol, the agent's definition and the record of one start.
//
// The registry (the built-in table, custom agents, `find_def`, features and
// families) builds on these types in its own files. Values only; any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process/process.h"
#include "runner/config/access.h"

namespace runner::agents {

// The five ways an agent process is driven.
enum class Protocol : std::uint8_t { Claude = 0, Codex = 1, Acp = 2, Cursor = 3, Pi = 4 };

// Whether an agent of this protocol started at `level` is kept to it by
// something besides its own goodwill: claude's permission modes and prompt
// tool, codex's sandbox and approval policy, and below "full" the sandbox the
// agent of a hub's turn starts in. An ACP agent may run tools without asking,
// pi never asks, and cursor's ask mode still reads every file, so only
// "full" is honest for them.
inline bool holds_access(Protocol p, config::Access level) {
  if (level == config::Access::Full) return true;
  return p == Protocol::Claude || p == Protocol::Codex;
}

// One agent of the registry.
struct AgentDef {
  std::string id;
  std::string name;
  std::vector<std::string> bins;  // candidate executable names, tried in order
  std::vector<std::string> args;  // fixed arguments (the ACP driver puts them first)
  std::vector<std::pair<std::string, std::string>> env;
  Protocol protocol = Protocol::Acp;
};

// What the sandbox of a confined agent leaves it: its own folders and files
// (configuration, conversations, login) to write, and the variables that carry
// its credentials and settings.
struct AgentNeeds {
  std::vector<std::filesystem::path> own;
  std::vector<std::string> env;
  // Inside its own folders, what configures the agent's next start: read-only.
  std::vector<std::filesystem::path> settings;
  // The variables that name the shell it runs its commands with: the sandbox
  // names one that keeps `credentials` and the variables in `env` from them.
  std::vector<std::string> shell_vars;
  std::vector<std::filesystem::path> credentials;
};

// The agent's command, with its program, arguments, environment and folder
// decided, made into one that starts it inside the sandbox.
using Confine = std::function<base::process::Command(const base::process::Command&, const AgentNeeds&)>;

// One start of an agent.
struct LaunchSpec {
  AgentDef def;
  std::string session_id;  // marks what the agent starts (kSessionMarker)
  std::string cwd;
  std::string access;  // "full", "edit", "ask" or "read_only"
  std::vector<std::string> extra_args;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> resume;  // the agent's own conversation id
  std::optional<std::string> instructions;
  std::optional<std::string> app_name;
  std::optional<std::string> agent_home;
  std::uint64_t tool_output_limit = 0;
  std::uint64_t generation = 0;  // stamp of every message of this start
  bool use_login = false;
  bool ephemeral = false;
  bool no_browser = false;
  // Set for the agent of a hub's turn below "full": it starts confined, and
  // its own rules keep it from `deny_paths` and ask before it writes
  // `ask_paths` (absolute paths, folders and files).
  Confine confine;
  std::vector<std::string> deny_paths, ask_paths;
  // With `confine`: run after each of its turns, undoes what the agent made
  // that its sandbox cannot refuse (a git repository deeper in its folder);
  // a line for each thing undone. Blocks on the file system.
  std::function<std::vector<std::string>()> after_turn;
  // False when the agent's own sandbox cannot start inside ours (a user
  // namespace of root's, with no capability to map root again): ours holds alone.
  bool own_sandbox = true;
};

}  // namespace runner::agents
