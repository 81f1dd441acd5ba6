#pragma once
// Reactions sent to the server, and the server path of a conversation.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/messages/context.h"

namespace desktop_core::messages {

// "sessions/<id>", "groups/<group id>" (a group or one of its threads) or
// "direct-conversations/<peer user id>", each id as one path segment; none
// for another kind, a thread id without its root, an unresolved peer or an
// empty id.
boost::asio::awaitable<std::optional<std::string>> conversation_api_path(const messages::Messages& m,
                                                                         std::string workspace_id,
                                                                         std::string stream_id);

// "thread", "dm", "group" or "agent" by the stream id's kind.
std::string conversation_surface(const std::string& stream_id);

struct ReactionInput {
  std::string workspace_id;
  std::string stream_id;
  std::string message_id;
  std::string emoji;
  std::string source;  // where in the app it was made
};

// Adds or removes the user's reaction by the stored message, reports it and
// touches the conversation, whose refresh stores the server's page and then
// announces it; nothing is sent without a server path.
boost::asio::awaitable<void> toggle_reaction(messages::Messages m, ReactionInput in);

}  // namespace desktop_core::messages
