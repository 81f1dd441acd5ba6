#pragma once
// The cache of server resources over the store's list cache: one request per
// resource at a time, cache-first reads, invalidation after writes, and
// background loads folded for 250 ms.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/kernel/resource_state.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::resource {

struct ListKey {
  std::string workspace_id;  // empty: account-wide
  std::string path;
  std::string request_path;
  std::vector<std::pair<std::string, std::string>> params;
  std::string request_id;

  static ListKey make(std::string workspace_id, std::string path);
  // The path, then "?" and the sorted, form-encoded query pairs when there are any.
  std::string path_key() const;
};

struct ResourceSpec {
  std::optional<std::string_view> module;
  std::chrono::milliseconds ttl;
};
inline constexpr ResourceSpec kAgentsSpec{"agents", std::chrono::seconds(60)};
inline constexpr ResourceSpec kBillingSpec{"billing", std::chrono::seconds(60)};
inline constexpr ResourceSpec kMembersSpec{"members", std::chrono::seconds(60)};
inline constexpr ResourceSpec kTopicsSpec{"topics", std::chrono::seconds(60)};
inline constexpr ResourceSpec kApiRequestSpec{std::nullopt, std::chrono::seconds(10)};

boost::asio::awaitable<Result<Loaded>> load(std::shared_ptr<scope::AccountScope> scope, const ListKey& key,
                                            const ResourceSpec& spec);
boost::asio::awaitable<Result<Loaded>> get(ListKey key, std::shared_ptr<scope::AccountScope> scope,
                                           const ResourceSpec& spec);
boost::asio::awaitable<void> invalidate(std::shared_ptr<scope::AccountScope> scope, std::string path,
                                        std::optional<std::string> workspace_id);
void spawn_resource_load(std::shared_ptr<scope::AccountScope> scope, ListKey key, const ResourceSpec& spec);

}  // namespace desktop_core::resource
