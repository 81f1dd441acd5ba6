#pragma once
// The message store's size budget: a slow periodic pass that trims old
// conversations once the store file grew past its high mark, with smaller
// marks when the disk is nearly full. Shown conversations are never trimmed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/storage/operations.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::messages {

inline constexpr std::chrono::seconds kBudgetFirstPass{120};
inline constexpr std::chrono::seconds kBudgetEvery{1800};
inline constexpr uint64_t kLowFreeSpace = 2'147'483'648;

// The marks for a store with `available` bytes free on its volume (none: unknown).
storage::eviction::EvictionBudget budget_for(std::optional<uint64_t> available);
// The free bytes of the volume that holds the store file; none for a store in
// memory, a path without a parent or a failed measurement.
std::optional<uint64_t> store_free_space(const std::optional<std::filesystem::path>& store_path);

// One pass: marks, protected streams, the trim, the log line.
boost::asio::awaitable<void> store_budget_pass(std::shared_ptr<scope::AccountScope> scope);
// The first pass 120 s after the start, then every 30 minutes; missed ticks run at once.
boost::asio::awaitable<void> run_store_budget(std::shared_ptr<scope::AccountScope> scope);

}  // namespace desktop_core::messages
