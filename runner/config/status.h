#pragma once
// Status words of sessions and their background tasks: enums with one parser
// and one printer. Records keep the text as it was stored; code compares the
// enum. Values only; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace runner::config {

// The values of a session's `status` that the runner sets.
enum class SessionStatus : std::uint8_t { Starting, Idle, Running, Waiting, Suspended, Closed };

// "starting", "idle", "running", "waiting", "suspended", "closed", exactly;
// any other text is nothing.
std::optional<SessionStatus> parse_session_status(std::string_view word);
std::string_view status_word(SessionStatus s);

// The values of a background task's `status`.
enum class TaskStatus : std::uint8_t { Running, Completed, Failed, Stopped };

// "running", "completed", "failed", "stopped", exactly; any other text is nothing.
std::optional<TaskStatus> parse_task_status(std::string_view word);
std::string_view status_word(TaskStatus s);

}  // namespace runner::config
