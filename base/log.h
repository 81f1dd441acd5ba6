#pragma once
// The one log writer of the host's processes, to standard error (which is the
// detached daemon's daemon.log). One line:
//   "2024-05-01T12:00:00.123Z WARN  agents: message"
// UTC time with milliseconds, the level padded to five characters, the
// target, ": " and the message with its white space runs collapsed to single
// spaces, control characters dropped, and anything past 2,000 characters cut
// and marked. Pure; any thread.
#include <chrono>
#include <string>
#include <string_view>

namespace base::log {

std::string format_line(std::chrono::system_clock::time_point time, std::string_view level,
                        std::string_view target, std::string_view message);

// The line for now, followed by a newline, written to standard error.
void write(std::string_view level, std::string_view target, std::string_view message);

// `text` as it is, followed by a newline, written to standard error.
void write_plain(std::string_view text);

}  // namespace base::log
