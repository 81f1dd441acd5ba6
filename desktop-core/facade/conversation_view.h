#pragma once
// What the conversation and inbox handlers read of a space's outbox, its staged
// files and its conversation entries, and the server passthrough of `api.request`.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/facade/core.h"
#include "desktop-core/kernel/model/conversation.h"

namespace desktop_core::scope {
struct EnteredWorkspace;
}

namespace desktop_core::facade {

// The conversation's staged files, in staging order.
std::vector<StagedAttachment> staged_for(const scope::EnteredWorkspace& ws, const std::string& conv_stream_id);
// With a stream its items in queue order; without one every item of the space, oldest first.
std::vector<OutboxItem> outbox_list(const std::shared_ptr<scope::AccountScope>& scope, const std::string& workspace_id,
                                    const std::optional<std::string>& conv_stream_id);
// Inbox row key -> the text of the newest failed, unseen message of that row.
boost::asio::awaitable<nlohmann::json> unsent_previews(std::shared_ptr<scope::AccountScope> scope,
                                                       std::string workspace_id,
                                                       std::shared_ptr<scope::EnteredWorkspace> ws);

boost::asio::awaitable<CallOutcome> conversation_open(std::shared_ptr<Core> core, const CallerContext& caller,
                                                      const nlohmann::json& params);
boost::asio::awaitable<CallOutcome> api_request(std::shared_ptr<Core> core, const CallerContext& caller,
                                                const nlohmann::json& params);

}  // namespace desktop_core::facade
