/*
 * Builds the table of agents the runner can launch and answers what each one supports. Built-in
 * definitions come first, then the configured custom agents are laid over them by id, and lookups
 * search that merged list. Feature words start from the agent's protocol and are widened for a few
 * ids that also speak the expected protocol. Nothing is cached here: each lookup rebuilds the list
 * from the config it is given.
 */
#include "runner/agents/registry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/files/env.h"

namespace runner::agents {

namespace {

AgentDef builtin(std::string id, std::string name, Protocol p, std::string bin,
                 std::vector<std::string> args = {},
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  AgentDef d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.bins = {std::move(bin)};
  d.args = std::move(args);
  d.env = std::move(env);
  d.protocol = p;
  return d;
}

// Keeps the words free of duplicates, so a feature the protocol already grants can be added again
// without harm.
void add_unique(std::vector<std::string>& words, const char* w) {
  if (std::find(words.begin(), words.end(), w) == words.end()) words.emplace_back(w);
}

}  // namespace

std::vector<std::string> protocol_features(Protocol p) {
  switch (p) {
    case Protocol::Claude:
    case Protocol::Codex:
      return {"warm", "approvals", "steer", "interrupt", "models", "effort", "extra_args", "instructions",
              "ephemeral"};
    case Protocol::Acp:
      return {"warm", "approvals", "interrupt", "models", "extra_args"};
    case Protocol::Cursor:
    case Protocol::Pi:
      return {"resume", "interrupt", "models", "extra_args"};
  }
  return {};
}

// Not the inverse of `protocol_from_word`: Cursor and Pi both give "oneshot", which that function
// reads back as Acp.
std::string_view protocol_word(Protocol p) {
  switch (p) {
    case Protocol::Claude: return "claude";
    case Protocol::Codex: return "codex";
    case Protocol::Acp: return "acp";
    case Protocol::Cursor:
    case Protocol::Pi: return "oneshot";
  }
  return "acp";
}

Protocol protocol_from_word(std::string_view w) {
  if (w == "claude") return Protocol::Claude;
  if (w == "codex") return Protocol::Codex;
  if (w == "cursor") return Protocol::Cursor;
  if (w == "pi") return Protocol::Pi;
  // Any unknown word, the empty one included, falls back to Acp rather than failing.
  return Protocol::Acp;
}

std::vector<AgentDef> builtin_agents() {
  using P = Protocol;
  std::vector<AgentDef> out;
  out.reserve(14);
  out.push_back(builtin("claude", "Claude Code", P::Claude, "claude"));
  out.push_back(builtin("codex", "Codex", P::Codex, "codex"));
  out.push_back(builtin("gemini", "Gemini CLI", P::Acp, "gemini", {"--acp"},
                        {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}}));
  out.push_back(builtin("antigravity", "Antigravity", P::Acp, "agy", {"acp"}));
  out.push_back(builtin("kiro", "Kiro CLI", P::Acp, "kiro-cli", {"acp"}));
  out.push_back(builtin("opencode", "OpenCode", P::Acp, "opencode", {"acp"}));
  out.push_back(builtin("kimi", "Kimi Code", P::Acp, "kimi", {"acp"}));
  out.push_back(builtin("grok", "Grok Build", P::Acp, "grok", {"agent", "stdio"}));
  out.push_back(builtin("droid", "Factory Droid", P::Acp, "droid", {"exec", "--output-format", "acp-daemon"}));
  out.push_back(builtin("openclaw", "OpenClaw", P::Acp, "openclaw", {"acp"}));
  out.push_back(builtin("hermes", "Hermes", P::Acp, "hermes", {"acp"}));
  out.push_back(builtin("omp", "OMP", P::Acp, "omp", {"acp"}));
  out.push_back(builtin("cursor", "Cursor Agent", P::Cursor, "cursor-agent"));
  out.push_back(builtin("pi", "Pi", P::Pi, "pi"));
  return out;
}

AgentDef custom_agent_def(const config::CustomAgent& c) {
  AgentDef d;
  d.id = c.id;
  // Without a configured name the id doubles as the display name.
  d.name = c.name ? *c.name : c.id;
  d.bins = {c.command};
  d.args = c.args;
  for (const auto& [k, v] : c.env) d.env.emplace_back(k, v);
  d.protocol = protocol_from_word(c.protocol);
  return d;
}

std::vector<AgentDef> registry(const config::Config& cfg) {
  auto list = builtin_agents();
  for (const auto& c : cfg.custom_agents) {
    // Erasing before the push lets a custom agent replace a built-in, or an earlier custom one,
    // with the same id. The replacement goes to the end of the list, and ids stay unique.
    std::erase_if(list, [&](const AgentDef& d) { return d.id == c.id; });
    list.push_back(custom_agent_def(c));
  }
  return list;
}

std::optional<AgentDef> find_def(const config::Config& cfg, std::string_view id) {
  for (auto& d : registry(cfg)) {
    // The list is a temporary owned by this loop, so the match can be moved out instead of copied.
    if (d.id == id) return std::move(d);
  }
  return std::nullopt;
}

// Id and protocol must both match: a custom agent with id "pi" that speaks Acp has no family,
// while "omp" over Acp belongs to Pi.
std::optional<Family> family(const AgentDef& d) {
  if (d.id == "pi" && d.protocol == Protocol::Pi) return Family::Pi;
  if (d.protocol == Protocol::Acp) {
    if (d.id == "omp") return Family::Pi;
    if (d.id == "grok") return Family::Grok;
    if (d.id == "antigravity") return Family::Antigravity;
  }
  return std::nullopt;
}

std::vector<std::string> features(const AgentDef& d) {
  auto words = protocol_features(d.protocol);
  if (family(d)) add_unique(words, "instructions");
  // With the line above, "antigravity" over Acp ends up with the five Acp words, then
  // "instructions" and "effort".
  if (d.id == "antigravity" && d.protocol == Protocol::Acp) add_unique(words, "effort");
  return words;
}

LaunchSpec probe_spec(std::string id, Protocol protocol) {
  LaunchSpec s;
  s.def.id = std::move(id);
  s.def.protocol = protocol;
  // The folder for temporary files: TMPDIR when it names one.
  const char* tmp = std::getenv("TMPDIR");
  // A relative, empty or missing TMPDIR, or one that is not a directory, gives /tmp.
  s.cwd = tmp && *tmp == '/' && base::files::is_dir(tmp) ? std::string(tmp) : std::string("/tmp");
  s.access = "read_only";
  s.no_browser = true;
  return s;
}

}  // namespace runner::agents
