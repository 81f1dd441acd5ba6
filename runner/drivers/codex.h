#pragma once
// The `codex` app-server driver: one long-lived `codex app-server` per live
// session, spoken to in JSON-RPC over its stdin and stdout. A session is one
// codex thread and each prompt one turn of it; the server's approval and
// question requests wait in the driver's maps until the runner answers.
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/process/process.h"
#include "runner/drivers/driver.h"
#include "runner/drivers/rpc_peer.h"

namespace runner::drivers::codex {

inline constexpr std::chrono::seconds kRequestLimit{60};

// `base_command` plus "app-server -c notify=[] --listen stdio://" and the extra arguments.
base::process::Command app_server(const std::filesystem::path& exe, const LaunchSpec& spec);

// "initialize" and "initialized", one handshake at a time in the whole process.
boost::asio::awaitable<base::Result<void>> initialize(rpc::Peer& peer);

// Starts codex for `spec`: spawn, handshake, then the thread started or resumed.
boost::asio::awaitable<base::Result<std::unique_ptr<DriverImpl>>> spawn(std::filesystem::path exe, LaunchSpec spec,
                                                                       DriverSender tx);

}  // namespace runner::drivers::codex
