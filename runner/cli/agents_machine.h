#pragma once
// The daemon's machine port with the agent registry made real: `agents.list`
// and `machine.info` from agent detection, `agents.models` through the models
// cache and probe; everything else is answered by the port it wraps until its
// own module lands.
#include <memory>

#include "runner/daemon/machine_port.h"

namespace runner::cli {

std::shared_ptr<daemon::MachinePort> make_agents_machine(std::shared_ptr<daemon::MachinePort> rest);

}  // namespace runner::cli
