#pragma once
// Which coding agents this machine has: one `AgentInfo` per registry entry
// (built-in agents, then the configuration's custom agents), in registry
// order, with executable, version, status, features, capabilities, install
// and update information and icon.
//
// Never fails: whatever cannot be found is absent. Every probe of every agent
// runs at the same time, so the whole call takes about as long as the slowest
// probe (at most 8 s per run, 7 s per release look-up); file-system checks run
// on a blocking pool, not on the caller's threads. Writes one summary line to
// the daemon log on standard error. Any task on any thread; keeps no state.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runner/config/config.h"
#include "runner/protocol/machine.h"

namespace runner::agents {

// `check_updates`: also look up the newest published version of each
// installed built-in agent (network) and say whether an update is available.
boost::asio::awaitable<std::vector<protocol::AgentInfo>> detect(const config::Config& cfg, bool check_updates);

// The same on an event loop of its own, for callers without one (the command line).
std::vector<protocol::AgentInfo> detect_now(const config::Config& cfg, bool check_updates);

// "ready=[claude(2.1.3), codex]": the installed agents with their version lines, or "none".
std::string ready_summary(const std::vector<protocol::AgentInfo>& agents);

}  // namespace runner::agents
