#include "tavik/session/catalog.h"

#include "tavik/machine/access.h"

#include <cstdlib>
#include <filesystem>

namespace tavik::session {

using agents::AgentDef;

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
  c.registry = [](const config::Config&) { return std::vector<AgentDef>(); };
  c.features = [](const AgentDef&) { return std::vector<std::string>(); };
  c.home_for = [](const AgentDef&) { return std::optional<std::string>(); };
  c.home_for_resume = [](const AgentDef&, const std::string&) { return std::optional<std::string>(); };
  c.validate_app = [](const std::string& name) -> base::Result<std::optional<std::string>> {
    if (name.empty()) return std::optional<std::string>();
    return std::optional<std::string>(name);
  };
  c.has_var = [](const std::string& name) { return std::getenv(name.c_str()) != nullptr; };
  c.allowed = [](const config::Config& cfg, const config::Origin& o, const std::string& method) {
    return machine::allowed(cfg, o, method);
  };
  c.check_hub_path = plain_hub_path;
  return c;
}

}  // namespace tavik::session
