#pragma once
// The tasks an account scope keeps running from its opening to its close: the
// account shell, the feature modules' loops, the message topics watcher and the
// computer poller. Each gets its own bus listener, made at its start, so an
// event published once the starts returned reaches every one of them.
#include <memory>

#include "desktop-core/kernel/ports/services.h"

namespace desktop_core::scope {
class AccountScope;

// In order: account shell; billing, agents, members; message topics; computers,
// connectors, notifications; the computer poller's two tasks (one listener).
void start_standing_tasks(const std::shared_ptr<AccountScope>& scope);

// One module's standing task: its listener, a handle on the scope's token, its loop.
void spawn_module_task(const std::shared_ptr<AccountScope>& scope, ports::StandingModule module);

}  // namespace desktop_core::scope
