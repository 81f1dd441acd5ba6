#include "tavik/machine/access.h"

namespace tavik::machine {

base::Result<void> allowed(const config::Config& cfg, const config::Origin& origin, std::string_view method) {
  using config::Access;
  if (origin.is_local()) return base::ok();
  Access need = Access::Full;
  if (method == "fs.read" || method == "fs.stat") need = Access::ReadOnly;
  else if (method == "fs.write" || method == "fs.edit") need = Access::Edit;
  if (config::link_access(cfg, origin) >= need) return base::ok();
  return base::make_error("`{}` needs a link with more access than `{}` (tavik connect \u2026 --access)", method,
                          config::link_access_word(cfg, origin));
}

}  // namespace tavik::machine
