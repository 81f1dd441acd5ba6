#pragma once
// The resource cache's memory of one account scope: loads under way (one per
// cache key), version counters per path (raised by invalidation), and the
// background loads waiting their 250 ms. Each table has its own short lock;
// no two are held together.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/sync.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core::resource {

struct Loaded {
  uint64_t rev = 0;
  nlohmann::json doc;
};

// One fetch shared by every load of its cache key that overlaps it.
struct LoadSlot {
  std::mutex m;
  std::optional<Result<Loaded>> result;
  base::async::Semaphore permit{1};
};

using CacheKey = std::pair<std::string, std::string>;  // (workspace id, path key)

struct ResourceState {
  std::mutex loads_m;
  std::map<CacheKey, std::shared_ptr<LoadSlot>> loads;
  std::mutex versions_m;
  std::map<std::pair<std::optional<std::string>, std::string>, uint64_t> versions;
  std::mutex pending_m;
  std::set<CacheKey> pending_loads;

  // counter(no workspace, path) + counter(workspace, path), in one hold of the lock.
  uint64_t version(const std::string& workspace_id, const std::string& path);
  // Forgets loads of the path (and its query variants) and raises its counter.
  void bump_versions(const std::string& path, const std::optional<std::string>& workspace_id);
};

}  // namespace desktop_core::resource
