#pragma once
// The workspace data modules (agents, billing, members) and the connector and
// computer watchers. Each data module keeps one server list per workspace in the
// list cache, answers its query from there, reads it again when due, and marks
// its copies stale when the account's events say the server's list may have
// changed. The watchers only mark lists stale and tell the windows.
//
// Thread safety: any thread; the loops each read their own bus listener.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/bus.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/resource.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::modules {

enum class DataModule : uint8_t { kAgents, kBilling, kMembers };

// The module's cache policy (its name makes the load announce `module_changed`).
const resource::ResourceSpec& data_spec(DataModule m);

// The id rule of the ids that enter request paths (workspaces, computers):
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool well_formed_id(std::string_view id);
// The rule for a workspace id; else `invalid_workspace_id`.
Result<void> check_workspace_id(std::string_view id);

// The key of the module's copy for a workspace; the trace id rides with the request.
// Members: the id must keep the id rule and enters the path as one segment.
Result<resource::ListKey> data_key(DataModule m, const std::string& workspace_id, const std::string& trace_id);

// Which writes touch a module's lists.
bool agents_write(std::string_view path);
bool billing_write(std::string_view path);
// The workspace a members write names, or none.
std::optional<std::string> members_write(std::string_view path);

// The query: `{ workspaceId }` (camelCase only) answered from the cache.
boost::asio::awaitable<Result<nlohmann::json>> data_get(DataModule m, std::shared_ptr<scope::AccountScope> scope,
                                                        nlohmann::json params, std::string trace_id);
// A folded background reload of one workspace's copy (no stale mark).
void data_reload(DataModule m, const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id,
                 const std::string& trace_id);
// Marks the module's copies stale (one workspace or all), then reloads the entered ones.
boost::asio::awaitable<void> data_refresh(DataModule m, std::shared_ptr<scope::AccountScope> scope,
                                          std::string trace_id, std::optional<std::string> workspace_id);
// The module's task: reacts to the bus until it closes.
boost::asio::awaitable<void> data_run(DataModule m, std::shared_ptr<scope::AccountScope> scope,
                                      bus::Receiver listener);

namespace agents {
inline constexpr const char* kPath = "/api/app/agents";
}
namespace billing {
inline constexpr const char* kPath = "/api/app/billing/status";
}
namespace members {
// "/api/app/workspaces/{id}/members" for an id that keeps the id rule.
Result<std::string> path(std::string_view workspace_id);
}

namespace connectors {
inline constexpr const char* kPath = "/api/app/connector-accounts";
bool triggers(const bus::KernelEvent& e);
boost::asio::awaitable<void> run(std::shared_ptr<scope::AccountScope> scope, bus::Receiver listener);
}  // namespace connectors
namespace computers {
inline constexpr const char* kPath = "/api/app/computers";
bool triggers(const bus::KernelEvent& e);
boost::asio::awaitable<void> run(std::shared_ptr<scope::AccountScope> scope, bus::Receiver listener);
}  // namespace computers

}  // namespace desktop_core::modules
