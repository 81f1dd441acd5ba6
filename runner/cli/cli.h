#pragma once
// The agent runner's command line.
#include <functional>
#include <memory>

#include "base/error.h"

namespace runner::cli {

// Called once a command line is known to run the daemon, before it starts;
// what it returns is held while the daemon runs and let go before `run`
// returns (a helper thread the daemon's process keeps beside it).
using BesideDaemon = std::function<std::shared_ptr<void>()>;

// Called once the command line has parsed, before its command runs: help,
// version and usage errors never reach it, so they touch no file. A failure
// ends the run like the command's own.
using BeforeCommand = std::function<base::Result<void>()>;

// Parses the command line (help, version and usage errors end here with 0 or
// 2), then runs the command on a multi-threaded runtime of its own; 0 for
// success, 1 after writing "{cli_name}: {error with its causes}" to standard
// error. A followed turn may end the process earlier (130 when aborted).
int run(int argc, char** argv, const BesideDaemon& beside_daemon = {}, const BeforeCommand& before = {});

}  // namespace runner::cli
