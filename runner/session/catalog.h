#pragma once
// What session creation and the runner need of the agent registry and of the
// machine around it, behind one record of functions so the manager is built
// and tested apart from those modules. The agents themselves always come from
// whoever builds the manager (the daemon and the tests hand in the agent
// registry); `Catalog::standard()` knows no agents and gives conservative
// stand-ins for the rest. Values only; any thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/agents/launch_spec.h"
#include "runner/config/config.h"
#include "runner/config/session_params.h"

namespace runner::session {

struct Catalog {
  // The agents in registry order: the built-ins, then the custom agents (none by default).
  std::function<std::vector<agents::AgentDef>(const config::Config&)> registry;
  // The feature words of one agent.
  std::function<std::vector<std::string>(const agents::AgentDef&)> features;
  // Isolated agent home for a new session, or for one resuming `native_id`.
  std::function<std::optional<std::string>(const agents::AgentDef&)> home_for;
  std::function<std::optional<std::string>(const agents::AgentDef&, const std::string&)> home_for_resume;
  // The cleaned app name, or its refusal.
  std::function<base::Result<std::optional<std::string>>(const std::string&)> validate_app;
  // Whether a credential variable is set for agents (login shell or process).
  std::function<bool(const std::string&)> has_var;
  // May `origin` call the file method `method`? (hubs need "full" or "edit" for writes)
  std::function<base::Result<void>(const config::Config&, const config::Origin&, const std::string&)> allowed;
  // Is `path` acceptable from `origin` for request `what`?
  std::function<base::Result<void>(const config::Origin&, const std::string&, const std::string&)> check_hub_path;
  // May a session of `origin` work in the folder `path`? (`machine::check_hub_folder`)
  std::function<base::Result<void>(const config::Config&, const config::Origin&, const std::string&,
                                   const std::string&)>
      check_hub_folder;

  // Makes `spec`, the agent of a hub's turn at `level` (below "full"), start
  // confined; false when it cannot be.
  std::function<bool(agents::LaunchSpec& spec, config::Access level)> confine;
  // Why an agent so confined may not be allowed the call `tool` with `input`
  // (a write its sandbox keeps read-only), whoever answers; nothing when it may.
  std::function<std::optional<std::string>(const std::string& tool, const nlohmann::json& input)> refuse_confined;

  static Catalog standard();
};

// Registry lookup by exact id.
std::optional<agents::AgentDef> find_def(const Catalog& c, const config::Config& cfg, const std::string& id);

}  // namespace runner::session
