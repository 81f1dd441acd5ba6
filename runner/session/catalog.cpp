#include "runner/session/catalog.h"

#include <cstdlib>

#include "runner/app/app.h"
#include "runner/machine/access.h"
#include "runner/machine/protected_places.h"
#include "runner/machine/sandbox.h"

namespace runner::session {

using agents::AgentDef;

std::optional<AgentDef> find_def(const Catalog& c, const config::Config& cfg, const std::string& id) {
  for (auto& d : c.registry(cfg))
    if (d.id == id) return d;
  return std::nullopt;
}

Catalog Catalog::standard() {
  Catalog c;
  c.registry = [](const config::Config&) { return std::vector<AgentDef>(); };
  c.features = [](const AgentDef&) { return std::vector<std::string>(); };
  c.home_for = [](const AgentDef&) { return std::optional<std::string>(); };
  c.home_for_resume = [](const AgentDef&, const std::string&) { return std::optional<std::string>(); };
  c.validate_app = [](const std::string& name) { return app::validate(name); };
  c.has_var = [](const std::string& name) { return std::getenv(name.c_str()) != nullptr; };
  c.allowed = [](const config::Config& cfg, const config::Origin& o, const std::string& method) {
    return config::method_allowed(cfg, o, method);
  };
  c.check_hub_path = [](const config::Origin& o, const std::string& path, const std::string& what) {
    return machine::check_hub_path(o, path, what);
  };
  c.check_hub_folder = [](const config::Config& cfg, const config::Origin& o, const std::string& path,
                          const std::string& what) { return machine::check_hub_folder(cfg, o, path, what); };
  c.confine = [](agents::LaunchSpec& spec, config::Access level) {
    if (!machine::sandbox::available()) return false;
    machine::sandbox::AgentRoom room{spec.cwd, level >= config::Access::Ask};
    spec.own_sandbox = machine::sandbox::nests();
    // The lease lives as long as the runner keeps this function: while the agent does.
    auto lease = machine::sandbox::hold_room(room);
    auto watch = machine::sandbox::watch_room(room);
    spec.confine = [room, lease, watch](const base::process::Command& agent, const agents::AgentNeeds& needs) {
      return machine::sandbox::confine_agent(agent, needs, room, watch.get());
    };
    if (watch) spec.after_turn = [watch] { return watch->sweep(); };
    const auto places = machine::places::Places::current();
    for (const auto& p : places.list()) {
      if (p.kind == machine::places::Kind::Secret) spec.deny_paths.push_back(p.path.string());
      else if (p.kind == machine::places::Kind::LoginTime) spec.ask_paths.push_back(p.path.string());
    }
    // The agent's own rules ask before it writes what configures git or an
    // agent in its folder, as the sandbox keeps those read-only.
    if (auto cwd = machine::places::canonical_prefix(spec.cwd))
      for (const auto& name : machine::places::folder_config_names()) spec.ask_paths.push_back((*cwd / name).string());
    return true;
  };
  c.refuse_confined = [](const std::string& tool, const nlohmann::json& input) {
    return machine::confined_tool_refusal(tool, input);
  };
  return c;
}

}  // namespace runner::session
