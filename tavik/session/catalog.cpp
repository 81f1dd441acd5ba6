#include "tavik/session/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tavik::session {

using agents::AgentDef;
using agents::Protocol;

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

static bool has_family(const AgentDef& d) {
  return (d.id == "pi" && d.protocol == Protocol::Pi) || (d.id == "omp" && d.protocol == Protocol::Acp) ||
         (d.id == "grok" && d.protocol == Protocol::Acp) || (d.id == "antigravity" && d.protocol == Protocol::Acp);
}

std::vector<std::string> agent_features(const AgentDef& d) {
  auto f = protocol_features(d.protocol);
  auto has = [&](const char* w) { return std::find(f.begin(), f.end(), w) != f.end(); };
  if (has_family(d) && !has("instructions")) f.push_back("instructions");
  if (d.id == "antigravity" && d.protocol == Protocol::Acp && !has("effort")) f.push_back("effort");
  return f;
}

std::vector<AgentDef> builtin_registry(const config::Config& cfg) {
  auto def = [](std::string id, std::string name, Protocol p, std::string bin, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    return AgentDef{std::move(id), std::move(name), {std::move(bin)}, std::move(args), std::move(env), p};
  };
  std::vector<AgentDef> out = {
      def("claude", "Claude Code", Protocol::Claude, "claude", {}),
      def("codex", "Codex", Protocol::Codex, "codex", {}),
      def("gemini", "Gemini CLI", Protocol::Acp, "gemini", {"--acp"}, {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}}),
      def("antigravity", "Antigravity", Protocol::Acp, "agy", {"acp"}),
      def("kiro", "Kiro CLI", Protocol::Acp, "kiro-cli", {"acp"}),
      def("opencode", "OpenCode", Protocol::Acp, "opencode", {"acp"}),
      def("kimi", "Kimi Code", Protocol::Acp, "kimi", {"acp"}),
      def("grok", "Grok Build", Protocol::Acp, "grok", {"agent", "stdio"}),
      def("droid", "Factory Droid", Protocol::Acp, "droid", {"exec", "--output-format", "acp-daemon"}),
      def("openclaw", "OpenClaw", Protocol::Acp, "openclaw", {"acp"}),
      def("hermes", "Hermes", Protocol::Acp, "hermes", {"acp"}),
      def("omp", "OMP", Protocol::Acp, "omp", {"acp"}),
      def("cursor", "Cursor Agent", Protocol::Cursor, "cursor-agent", {}),
      def("pi", "Pi", Protocol::Pi, "pi", {}),
  };
  for (const auto& c : cfg.custom_agents) {
    AgentDef d;
    d.id = c.id;
    d.name = c.name ? *c.name : c.id;
    d.bins = {c.command};
    d.args = c.args;
    for (const auto& [k, v] : c.env) d.env.emplace_back(k, v);
    d.protocol = c.protocol == "claude"   ? Protocol::Claude
                 : c.protocol == "codex"  ? Protocol::Codex
                 : c.protocol == "cursor" ? Protocol::Cursor
                 : c.protocol == "pi"     ? Protocol::Pi
                                          : Protocol::Acp;
    std::erase_if(out, [&](const AgentDef& e) { return e.id == d.id; });
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<AgentDef> find_def(const Catalog& c, const config::Config& cfg, const std::string& id) {
  for (auto& d : c.registry(cfg))
    if (d.id == id) return d;
  return std::nullopt;
}

// Path components without "." or ".." and absolute: what a hub may name.
static base::Result<void> plain_hub_path(const config::Origin& origin, const std::string& path,
                                         const std::string& what) {
  if (origin.is_local()) return base::ok();
  std::filesystem::path p(path);
  if (!p.is_absolute()) return base::make_error("{}: path `{}` must be absolute", what, path);
  for (const auto& part : p)
    if (part == "..") return base::make_error("{}: path `{}` must not contain `..`", what, path);
  return base::ok();
}

Catalog Catalog::standard() {
  Catalog c;
  c.registry = builtin_registry;
  c.features = agent_features;
  c.home_for = [](const AgentDef&) { return std::optional<std::string>(); };
  c.home_for_resume = [](const AgentDef&, const std::string&) { return std::optional<std::string>(); };
  c.validate_app = [](const std::string& name) -> base::Result<std::optional<std::string>> {
    if (name.empty()) return std::optional<std::string>();
    return std::optional<std::string>(name);
  };
  c.has_var = [](const std::string& name) { return std::getenv(name.c_str()) != nullptr; };
  c.allowed = [](const config::Config& cfg, const config::Origin& o, const std::string& method) -> base::Result<void> {
    if (o.is_local()) return base::ok();
    const auto* link = cfg.hub_for(o.url);
    std::string access = link ? link->access : "ask";
    if (access == "full" || access == "edit") return base::ok();
    return base::make_error("`{}` needs access `full` or `edit` (this hub has `{}`)", method, access);
  };
  c.check_hub_path = plain_hub_path;
  return c;
}

}  // namespace tavik::session
