#pragma once
// The account's persisted outbox behind the follow-up's settling.
#include <memory>

#include "desktop-core/messages/tasks.h"

namespace desktop_core::outbox {

std::shared_ptr<messages::OutboxSettlement> account_outbox_settlement();

}  // namespace desktop_core::outbox
