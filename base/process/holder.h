#pragma once
// A holder: what a child started under `Command::held_for` leaves running stays
// below a process of ours that names its owner, however it detaches.
//
// The command runs as this executable again (/proc/self/exe), which before any
// other start-up becomes two small processes: the front, the child the caller
// sees, holding only the program's standard streams, whose exit is the
// program's own (same code, same signal), and below it the holder, a child
// subreaper with the program below it. An orphan of the
// program's tree (`setsid -f`, a double fork, a cleared environment: nothing the
// orphan can change) is reparented to the holder, which reaps it and lives on
// while any is left; once the front has gone the holder is this process's
// orphan, known by `holder_owner`, and ending it with its descendants ends them.
//
// The front and the holder take no part in a stop's signals to the group
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT reach the program, not them). When the front
// is killed (SIGKILL) the program is killed with it; when this process has gone
// too (the holder's parent is no longer the process that started it), the
// holder ends everything below it and itself.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::process {

// The owner a live holder of this process names, or nothing for any other process.
std::optional<std::string> holder_owner(pid_t pid);

namespace detail {
// The argv that runs `argv` (its program at `path`) under a holder of `owner`.
std::vector<std::string> holder_args(std::string_view owner, const std::string& path, std::vector<std::string> argv);
// The executable that runs the holder: this one.
const char* holder_program();
}  // namespace detail

}  // namespace base::process
