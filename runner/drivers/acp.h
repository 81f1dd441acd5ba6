#pragma once
// The Agent Client Protocol driver: one long-lived agent process per live
// session, spoken to in JSON-RPC over its stdin and stdout. The start opens
// (or loads, or resumes) one ACP session and sets its mode, model and effort;
// each prompt is one `session/prompt` request whose reply ends the turn.
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/process/process.h"
#include "runner/drivers/driver.h"

namespace runner::drivers::acp {

inline constexpr std::chrono::seconds kRequestLimit{60};
inline constexpr std::chrono::seconds kPromptLimit{86400};

// `base_command` plus the definition's arguments, the isolation arguments, the
// pi family's system prompt and the extra arguments.
base::process::Command command(const std::filesystem::path& exe, const LaunchSpec& spec);

// Starts the agent for `spec` and opens its session; on failure nothing of it is left running.
boost::asio::awaitable<base::Result<std::unique_ptr<DriverImpl>>> spawn(std::filesystem::path exe, LaunchSpec spec,
                                                                       DriverSender tx);

}  // namespace runner::drivers::acp
