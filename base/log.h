#pragma once
// The one log writer of the host's processes, to standard error (which is the
// detached daemon's daemon.log). One line:
//   "2024-05-01T12:00:00.123Z WARN  agents: message"
// UTC time with milliseconds, the level padded to five characters, the
// target, ": " and the message with its white space runs collapsed to single
// spaces, control characters dropped, and anything past 2,000 characters cut
// and marked. Pure; any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base::log {

std::string format_line(std::chrono::system_clock::time_point time, std::string_view level,
                        std::string_view target, std::string_view message);

// The line for now, followed by a newline, written to standard error.
void write(std::string_view level, std::string_view target, std::string_view message);

// `text` as it is, followed by a newline, written to standard error.
void write_plain(std::string_view text);

// From here on `write` drops every line below "ERROR": a command a person runs
// answers on its own streams, and the daemon's notes belong to its log, not
// among them. Any thread.
void errors_only();

// From here on standard error is the file `path`, kept under about `max`
// bytes: once a line leaves it at `max` or more (checked after each line
// written here, and at each `rotate_if_due`), it is renamed to `path.1` (in one
// step, replacing the older one) and `reopen()` (a descriptor, -1 on failure)
// becomes standard error. Each write lands whole in one of the two files, so a
// line is never split across them. A file another process already renamed is
// not renamed again: standard error just follows `path`. An empty `reopen`
// stops the rotation. Any thread.
void rotate_at(std::string path, std::uint64_t max, std::function<int()> reopen);
void rotate_if_due();

}  // namespace base::log
