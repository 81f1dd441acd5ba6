#pragma once
// Stand-ins for tests and benchmarks that run a daemon without the real parts:
// an empty session registry, and a machine with no agents, tools or executions
// whose tool methods answer that this daemon does not serve them.
#include <memory>

#include "tavik/daemon/machine_port.h"
#include "tavik/daemon/sessions_port.h"

namespace tavik::daemon {
std::shared_ptr<SessionsPort> make_empty_sessions();
std::shared_ptr<MachinePort> make_absent_machine();
}  // namespace tavik::daemon
