#pragma once
// Stand-ins for tests and benchmarks that run a daemon without the real parts:
// an empty session registry, and a machine with no agents, tools or executions
// whose tool methods answer that this daemon does not serve them.
#include <memory>

#include "runner/daemon/machine_port.h"
#include "runner/daemon/sessions_port.h"

namespace runner::daemon {
std::shared_ptr<SessionsPort> make_empty_sessions();
std::shared_ptr<MachinePort> make_absent_machine();
}  // namespace runner::daemon
