#pragma once
// The short sync tasks and the local reads they share: a conversation's inbox
// row and stored metadata (a failed read counts as absent), and the check that
// starts a running session's turn stream.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::sync {

boost::asio::awaitable<std::optional<nlohmann::json>> conversation_inbox_row(std::shared_ptr<scope::AccountScope> scope,
                                                                             std::string workspace_id,
                                                                             std::string conv_stream_id);
// The stored conversation's metadata; none for a store that keeps none.
boost::asio::awaitable<std::optional<nlohmann::json>> stored_conversation_meta(
    std::shared_ptr<scope::AccountScope> scope, std::string conv_stream_id);
// The conversation's `agent` object: the stored metadata's, else the inbox row's.
boost::asio::awaitable<std::optional<nlohmann::json>> conversation_agent(std::shared_ptr<scope::AccountScope> scope,
                                                                         std::string workspace_id,
                                                                         std::string conv_stream_id);
// Starts the session's turn stream when its row says running, its metadata does
// not say waiting and the account holds a token.
boost::asio::awaitable<void> resume_running_session(std::shared_ptr<scope::AccountScope> scope,
                                                    std::string conv_stream_id, std::string workspace_id);

}  // namespace desktop_core::sync
