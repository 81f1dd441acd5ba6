#include "tavik/session/catalog.h"

#include <cstdlib>

#include "tavik/app/app.h"
#include "tavik/machine/access.h"

namespace tavik::session {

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
  return c;
}

}  // namespace tavik::session
