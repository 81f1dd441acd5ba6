#pragma once
// `session.upload_file` after the access check and the session lookup: the
// session's workspace from its record, then the machine's upload.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/daemon/machine_port.h"
#include "runner/daemon/origin.h"
#include "runner/daemon/sessions_port.h"

namespace runner::daemon {

boost::asio::awaitable<base::Result<nlohmann::json>> upload_file(SessionsPort& sessions, MachinePort& machine,
                                                                 std::string session_id, nlohmann::json params,
                                                                 Origin origin);

}  // namespace runner::daemon
