#pragma once
// The hidden first arguments of the executable: `__hold` (re-execute itself
// as `__held`, then run the program), `__held`
// (run the program as a child, pass signals on, end as it ended) and
// `__computer` (the computer-use helper). Only this runner's daemon, or this
// same executable, may start the first two.
#include <optional>
#include <string>
#include <vector>

namespace runner::app {

// Call first thing in `main`: marks the process as serving the hidden modes;
// an exit code when a hidden mode ran, none for an ordinary command line.
std::optional<int> hold_from_args(int argc, char** argv);

// Re-executes this executable (or `fallback` when it cannot be found) with
// `args` (program path first), replacing the process image. Returns only when
// that failed.
void reexec_self(const std::string& fallback, const std::vector<std::string>& args);

// Runs `argv` as a child with the standard streams inherited, passes
// SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 on to it, and returns
// its exit code; a child ended by a signal ends this process by the same
// signal. 127 when it cannot start.
int run_held(const std::vector<std::string>& argv);

// The signal handler `run_held` installs.
void forward_signal(int sig);

}  // namespace runner::app
