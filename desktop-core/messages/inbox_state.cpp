#include "desktop-core/messages/inbox_state.h"

#include <algorithm>
#include <set>

namespace desktop_core::messages {

std::pair<uint64_t, bool> InboxState::inbox_page_depth(const std::string& workspace_id) const {
  std::lock_guard lk(depth_m);
  auto it = inbox_page_depth_table.find(workspace_id);
  return it == inbox_page_depth_table.end() ? std::pair<uint64_t, bool>{0, false} : it->second;
}

std::vector<std::string> InboxState::paged_workspaces() const {
  std::lock_guard lk(depth_m);
  std::vector<std::string> out;
  out.reserve(std::max<size_t>(4, inbox_page_depth_table.size()));
  for (const auto& kv : inbox_page_depth_table) out.push_back(kv.first);
  return out;
}

bool InboxState::has_pages(const std::string& workspace_id) const {
  std::lock_guard lk(depth_m);
  return inbox_page_depth_table.count(workspace_id) > 0;
}

InboxState& inbox_state(const scope::AccountScope& s) { return *s.state<InboxState>(); }

std::vector<std::string> inbox_workspaces(const scope::AccountScope& s) { return inbox_state(s).paged_workspaces(); }

bool is_known_workspace(const scope::AccountScope& s, const std::string& workspace_id) {
  return s.knows_workspace(workspace_id) || inbox_state(s).has_pages(workspace_id);
}

std::vector<std::string> all_workspace_ids(const scope::AccountScope& s) {
  auto known = s.known_workspaces();
  std::set<std::string> ids(known.begin(), known.end());
  for (auto& id : inbox_state(s).paged_workspaces()) ids.insert(std::move(id));
  return {ids.begin(), ids.end()};
}

}  // namespace desktop_core::messages
