#pragma once
// Tells the server a conversation was read, after the local row was marked.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/messages/context.h"

namespace desktop_core::messages {

// POSTs the read route ("/api/app/<path>/read"; a thread sends its root id and
// the newest stored seq) and publishes `WriteSucceeded`, or on failure logs,
// asks for an inbox refresh and publishes `ReadWriteFailed`.
boost::asio::awaitable<void> mark_read(messages::Messages m, std::string stream_id, std::string workspace_id,
                                       std::string trace_id);

}  // namespace desktop_core::messages
