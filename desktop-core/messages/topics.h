#pragma once
// The viewer's agent sessions of a space as the windows list them: the query
// (first page from the cached list, later pages from the server), the refresh
// that forgets the cached lists and tells the windows, and the watcher that
// decides from the account's events when to refresh.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/bus.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/messages/context.h"

namespace desktop_core::messages {

inline constexpr const char* kSessionsPath = "/api/app/sessions";

// `conv.topics` with `{ workspaceId, agentId?, cursor? }`.
boost::asio::awaitable<Result<nlohmann::json>> topics_query(Messages m, nlohmann::json params);
namespace topics {
// Forgets the cached session lists of the space and announces `module_changed` for "topics".
boost::asio::awaitable<void> refresh(std::shared_ptr<scope::AccountScope> scope, std::string workspace_id);
}  // namespace topics
// Runs until the bus closes (or the scope ends).
boost::asio::awaitable<void> watch_topics(Messages m, bus::Receiver listener);

}  // namespace desktop_core::messages
