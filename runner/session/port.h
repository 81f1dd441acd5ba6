#pragma once
// The session manager behind the daemon's sessions seam.
#include <memory>

#include "runner/daemon/sessions_port.h"
#include "runner/session/manager.h"

namespace runner::session {

// Publishes every emitted envelope to the daemon's feed as its `event` frame.
std::shared_ptr<daemon::SessionsPort> make_sessions_port(std::shared_ptr<Manager> mgr);

}  // namespace runner::session
