#pragma once
// The send path of `conv.sendMessage`: the preparation (a long text becomes a
// preview and the uploaded "message.md"), then one transaction that queues the
// message and, when asked, removes the conversation's draft, then one revision
// announcing both changes, then the conversation's delivery.
//
// A failed preparation or commit queues nothing and keeps the draft.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/messages/send.h"
#include "desktop-core/outbox/outbox.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::outbox {

// Takes the message as the caller built it and answers it as it is to be queued.
using Prepare = std::function<boost::asio::awaitable<Result<messages::Prepared>>(OutboxItem message)>;

// The preparation with the send path's dependencies.
Prepare prepare_with(messages::SendDeps deps, std::string workspace_id);

// Prepares `msg` (none: as it is), queues it, announces, starts the delivery.
boost::asio::awaitable<Result<OutboxItem>> queue_message(std::shared_ptr<scope::AccountScope> s, OutboxItem msg,
                                                         bool clear_draft, Prepare prepare);

}  // namespace desktop_core::outbox
