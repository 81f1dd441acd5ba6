/*
 * Turns optional JSON command arguments into typed values; a missing pointer and a failed read
 * both give nullopt, so a caller cannot tell the two apart.
 */
#include "desktop-core/kernel/model/files.h"

namespace desktop_core {

std::optional<std::vector<std::string>> read_string_list(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  auto r = base::json::read_value<std::vector<std::string>>(*value);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<InviteRelation> read_invite_relation(const nlohmann::json* value) {
  // A JSON null becomes none here, before the typed reader sees it; the other two functions pass
  // null on.
  if (!value || value->is_null()) return std::nullopt;
  auto r = base::json::read_value<InviteRelation>(*value);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<ThemeMode> read_theme_mode(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  auto r = base::json::read_value<ThemeMode>(*value);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace desktop_core
