#include "desktop-core/json_helpers.h"

#include "base/json/json.h"

namespace desktop_core::json_helpers {

namespace {
const nlohmann::json& member(const nlohmann::json& v, std::string_view key) {
  static const nlohmann::json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
bool is_text(const nlohmann::json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}
}  // namespace

bool any_has_id(const std::vector<nlohmann::json>& items, std::string_view id) {
  for (const auto& it : items)
    if (is_text(member(it, "id"), id)) return true;
  return false;
}

const nlohmann::json* find_direct_row(const std::vector<nlohmann::json>& rows, std::string_view user_id) {
  for (const auto& r : rows)
    if (is_text(member(r, "kind"), "direct") && is_text(member(member(r, "peer"), "user_id"), user_id)) return &r;
  return nullptr;
}

std::optional<StagedAttachment> find_staged_attachment(std::vector<StagedAttachment>& list, std::string_view local_id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].local_id != local_id) continue;
    StagedAttachment found = std::move(list[i]);
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return found;
  }
  list.clear();
  return std::nullopt;
}

std::vector<std::string> staged_attachment_ids(const std::vector<StagedAttachment>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(s.local_id);
  return out;
}

bool reacted_by(const std::vector<nlohmann::json>& reactions, std::string_view emoji, std::string_view user_id) {
  for (const auto& r : reactions) {
    if (!is_text(member(r, "emoji"), emoji)) continue;
    const auto& by = member(r, "by");
    if (!by.is_array() || by.empty()) continue;
    for (const auto& u : by)
      if (is_text(member(u, "id"), user_id)) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> json_query_pairs(const nlohmann::json& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items()) {
    if (v.is_null()) continue;
    out.emplace_back(k, v.is_string() ? v.get<std::string>() : base::json::dump_compact(v));
  }
  return out;
}

}  // namespace desktop_core::json_helpers
