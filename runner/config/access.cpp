/*
 * Converts access words to levels and back, and decides from a hub link's level what that hub may
 * do. `method_allowed` and `update_only_if_idle` both settle local origins without a link and
 * otherwise compare the level from `link_access`. No state is kept between calls.
 */
#include "runner/config/access.h"

namespace runner::config {

std::optional<Access> parse_access(std::string_view word) {
  if (word == "full") return Access::Full;
  if (word == "edit") return Access::Edit;
  if (word == "ask") return Access::Ask;
  if (word == "read_only") return Access::ReadOnly;
  return std::nullopt;
}

std::string_view access_word(Access level) {
  switch (level) {
    case Access::Full: return "full";
    case Access::Edit: return "edit";
    case Access::Ask: return "ask";
    case Access::ReadOnly: return "read_only";
  }
  return "read_only";
}

std::string link_access_word(const Config& cfg, const Origin& origin) {
  const HubLink* link = origin.is_local() ? nullptr : cfg.hub_for(origin.url);
  return link ? link->access : std::string("ask");
}

Access link_access(const Config& cfg, const Origin& origin) {
  return parse_access(link_access_word(cfg, origin)).value_or(Access::ReadOnly);
}

base::Result<void> method_allowed(const Config& cfg, const Origin& origin, std::string_view method) {
  if (origin.is_local()) return base::ok();
  // Starts at the top, so a method not named below needs `Full`.
  Access need = Access::Full;
  if (method == "fs.read" || method == "fs.stat") need = Access::ReadOnly;
  else if (method == "fs.write" || method == "fs.edit") need = Access::Edit;
  // Relies on the enum running from lowest to highest: `fs.edit` over an "ask" link compares 1
  // with 2 and is refused.
  if (link_access(cfg, origin) >= need) return base::ok();
  return base::make_error("`{}` needs a link with more access than `{}` (tavik connect \u2026 --access)", method,
                          link_access_word(cfg, origin));
}

bool update_only_if_idle(const Config& cfg, const Origin& origin, bool if_idle) {
  if (if_idle) return true;
  if (origin.is_local()) return false;
  return link_access(cfg, origin) != Access::Full;
}

}  // namespace runner::config
