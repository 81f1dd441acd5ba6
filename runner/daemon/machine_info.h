#pragma once
// The description of this machine and runner that `machine.info` answers and a hub
// link sends in its `hello`.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runner/config/config.h"
#include "runner/daemon/machine_port.h"
#include "runner/daemon/origin.h"

namespace runner::daemon {

// The `MachineInfo` value (keys in byte order; `home` left out when empty, the
// optional members when absent). Never fails.
boost::asio::awaitable<nlohmann::json> machine_info(const config::Config& cfg, const Origin& origin,
                                                    MachinePort& machine);

// The system host name, "unknown" when it cannot be had.
std::string system_hostname();

}  // namespace runner::daemon
