#pragma once
// What the runner and the drivers need to start one agent: the driving
// protocol, the agent's definition and the record of one start.
//
// The registry (the built-in table, custom agents, `find_def`, features and
// families) builds on these types in its own files. Values only; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavik/config/access.h"

namespace tavik::agents {

// The five ways an agent process is driven.
enum class Protocol : std::uint8_t { Claude = 0, Codex = 1, Acp = 2, Cursor = 3, Pi = 4 };

// Whether an agent of this protocol started at `level` is kept to it by
// something besides its own goodwill: claude's permission modes and prompt
// tool, codex's sandbox and approval policy, cursor's ask mode. An ACP agent
// may run tools without asking and pi never asks, so only "full" is honest
// for them.
inline bool holds_access(Protocol p, config::Access level) {
  if (level == config::Access::Full) return true;
  switch (p) {
    case Protocol::Claude:
    case Protocol::Codex: return true;
    case Protocol::Cursor: return level == config::Access::ReadOnly;
    case Protocol::Acp:
    case Protocol::Pi: return false;
  }
  return false;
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
};

}  // namespace tavik::agents
