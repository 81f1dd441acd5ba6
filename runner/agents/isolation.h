#pragma once
// Isolated agent homes under `agents/` of the runner home: where a session's
// agent keeps its configuration and history apart from the user's own, with
// the user's login shared into it. Nothing is stored; every call recomputes
// from the definition and the file system. Never fails: problems print one
// "agent home {}: {}" line on standard error. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/agents/launch_spec.h"

namespace runner::agents::isolation {

enum class Style { None, ConfigDir, DataDir };

Style isolation_style(const AgentDef& def);
std::optional<std::filesystem::path> home_for(const AgentDef& def);
// The home only when it already holds the conversation `id` (a plain name, no separators or "..").
std::optional<std::filesystem::path> home_for_resume(const AgentDef& def, std::string_view id);
std::vector<std::pair<std::string, std::string>> env(const AgentDef& def, const std::filesystem::path& home);
std::vector<std::string> args(const AgentDef& def, const std::filesystem::path& home);
std::optional<std::filesystem::path> probe_home(const AgentDef& def);

namespace detail {
std::optional<std::string> toml_top_level_value(std::string_view text, std::string_view key);
bool tree_contains_name(const std::filesystem::path& dir, std::string_view id, int depth = 6);
bool file_contains_text(const std::filesystem::path& file, std::string_view id);
std::filesystem::path resolve_existing_prefix(const std::filesystem::path& p);
}  // namespace detail

}  // namespace runner::agents::isolation
