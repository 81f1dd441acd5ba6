#pragma once
// The agent runner's command line.
#include <functional>
#include <memory>

namespace runner::cli {

// Called once a command line is known to run the daemon, before it starts;
// what it returns is held while the daemon runs and let go before `run`
// returns (a helper thread the daemon's process keeps beside it).
using BesideDaemon = std::function<std::shared_ptr<void>()>;

// Parses the command line (help, version and usage errors end here with 0 or
// 2), then runs the command on a multi-threaded runtime of its own; 0 for
// success, 1 after writing "{cli_name}: {error with its causes}" to standard
// error. A followed turn may end the process earlier (130 when aborted).
int run(int argc, char** argv, const BesideDaemon& beside_daemon = {});

}  // namespace runner::cli
