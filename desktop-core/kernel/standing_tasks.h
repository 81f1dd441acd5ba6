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

}  // namespace desktop_core::scope

namespace desktop_core::modules {

// One module's standing task: its listener, a handle on the scope's token, its loop.
void spawn_module_task(const std::shared_ptr<scope::AccountScope>& scope, ports::StandingModule module);

namespace billing {
void spawn_task(const std::shared_ptr<scope::AccountScope>& scope);
}
namespace agents {
void spawn_task(const std::shared_ptr<scope::AccountScope>& scope);
}
namespace members {
void spawn_task(const std::shared_ptr<scope::AccountScope>& scope);
}
namespace computers {
void spawn_task(const std::shared_ptr<scope::AccountScope>& scope);
}
namespace connectors {
void spawn_task(const std::shared_ptr<scope::AccountScope>& scope);
}
namespace notifications {
void spawn_task(const std::shared_ptr<scope::AccountScope>& scope);
}

}  // namespace desktop_core::modules
