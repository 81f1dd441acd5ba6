#include "tavik/config/access.h"

namespace tavik::config {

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

}  // namespace tavik::config
