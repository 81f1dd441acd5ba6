#pragma once
// The agents the host can run: fourteen built-in definitions followed by the
// configuration's custom agents (a custom id replaces an earlier entry of the
// same id and moves to the end). Pure functions of a configuration snapshot;
// nothing is cached, any thread may call them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/agents/launch_spec.h"
#include "runner/config/config.h"

namespace runner::agents {

// Agents that need special handling inside their protocol.
enum class Family : std::uint8_t { Pi, Grok, Antigravity };

// The fixed feature words of a protocol.
std::vector<std::string> protocol_features(Protocol p);
// The word `AgentInfo.protocol` reports: "claude", "codex", "acp" or "oneshot".
std::string_view protocol_word(Protocol p);
// Custom-agent protocol word -> protocol; unknown words (case matters) give `Acp`.
Protocol protocol_from_word(std::string_view word);

std::vector<AgentDef> builtin_agents();
AgentDef custom_agent_def(const config::CustomAgent& custom);
std::vector<AgentDef> registry(const config::Config& cfg);
std::optional<AgentDef> find_def(const config::Config& cfg, std::string_view id);

std::optional<Family> family(const AgentDef& def);
std::vector<std::string> features(const AgentDef& def);

// The minimal record of a throw-away start that only lists models.
LaunchSpec probe_spec(std::string id, Protocol protocol);

}  // namespace runner::agents
