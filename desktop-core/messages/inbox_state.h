#pragma once
// What the inbox tasks of an account keep between their passes: when each
// refresh last counted as due, the wake signal of each space's live refresh
// task, how many inbox pages each space shows and whether the server has more,
// and the hint stream's claim and one-time warm-up. One per account scope, made
// on first use and dropped with the scope.
//
// Thread safety: each table has its own lock, taken briefly and never across a
// wait, and never two at once.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/watch.h"
#include "base/clock.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::messages {

struct InboxState {
  std::atomic<bool> warm_up_started{false};
  // The hint stream's claim ("events"): one stream per scope.
  std::shared_ptr<scope::KeyClaim::Set> running_keys = std::make_shared<scope::KeyClaim::Set>();
  // When a refresh of the key ("inbox:<space>") last counted as due, on the core's clock.
  mutable std::mutex stamps_m;
  std::map<std::string, base::Clock::TimePoint> refresh_stamps;
  // The wake signal of each space's live refresh task.
  mutable std::mutex signals_m;
  std::map<std::string, std::shared_ptr<base::async::Watch<uint64_t>>> refresh_signals;
  // Per space: the inbox pages shown and whether the server has more.
  mutable std::mutex depth_m;
  std::map<std::string, std::pair<uint64_t, bool>> inbox_page_depth_table;

  std::pair<uint64_t, bool> inbox_page_depth(const std::string& workspace_id) const;
  // The spaces whose inbox has been loaded, in id order.
  std::vector<std::string> paged_workspaces() const;
  bool has_pages(const std::string& workspace_id) const;
};

// The scope's inbox state.
InboxState& inbox_state(const scope::AccountScope& s);

// The spaces whose inbox has been loaded.
std::vector<std::string> inbox_workspaces(const scope::AccountScope& s);
// A space the account's shell names or whose inbox has been loaded (entering a space is not knowing it).
bool is_known_workspace(const scope::AccountScope& s, const std::string& workspace_id);
// The known spaces and the spaces with inbox pages, each once, in id order.
std::vector<std::string> all_workspace_ids(const scope::AccountScope& s);

}  // namespace desktop_core::messages
