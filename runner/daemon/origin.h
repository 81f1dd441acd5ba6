#pragma once
// Who sends a request: a local client, or a hub link with its URL and whether it
// may see local sessions. The daemon, the sessions and the access rules share
// the one record; session records keep the tag of their creator.
#include "runner/config/session_params.h"

namespace runner::daemon {

using Origin = config::Origin;

}  // namespace runner::daemon
