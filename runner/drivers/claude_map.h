#pragma once
// claude's stream-JSON output lines -> driver messages (events and TurnDone).
// One `ClaudeState` per driver, owned by its output task; no locking.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/drivers/driver.h"
#include "runner/protocol/records.h"

namespace runner::drivers::claude {

inline constexpr size_t kMaxFinishedTasks = 20;

class State {
 public:
  explicit State(std::uint64_t tool_output_limit = 0) : tool_output_limit_(tool_output_limit) {}

  // The messages one line produces, in order; a line it does not understand gives none.
  std::vector<DriverMsg> map(const nlohmann::json& line);
  // The same for the raw text of a stream event line, read straight into a small
  // typed record; nothing when the line is anything else (or unusual), and the
  // caller parses and maps it the general way.
  std::optional<std::vector<DriverMsg>> map_stream_text(std::string_view line);
  // The same, appending to `out` (a caller's list kept from line to line makes
  // none per line); false when the line goes the general way.
  bool map_stream_text(std::string_view line, std::vector<DriverMsg>& out);

  const std::vector<protocol::BackgroundTask>& tasks() const { return tasks_; }
  bool text_streamed() const { return text_streamed_; }
  // Milliseconds since the Unix epoch; replaceable in tests.
  std::function<std::uint64_t()> now_ms;

 private:
  void map_stream_event(const nlohmann::json& line, std::vector<DriverMsg>& out);
  void map_task_line(const nlohmann::json& line, std::string_view subtype, std::vector<DriverMsg>& out);
  protocol::BackgroundTask& task_entry(const std::string& id);
  void set_task_status(protocol::BackgroundTask& task, std::string_view word);
  std::uint64_t now() const;

  std::vector<protocol::BackgroundTask> tasks_;
  std::uint64_t tool_output_limit_ = 0;
  bool text_streamed_ = false;
};

// The text of a main-agent text delta line, read by a direct scan of that one
// shape (members in any order); nothing when the line is anything else or has
// anything the scan does not read exactly, and the general reader decides.
std::optional<std::string> read_text_delta(std::string_view line);

// "local_bash" -> "bash"; types containing "agent" -> "agent"; others unchanged.
std::string task_kind(std::string_view type);

}  // namespace runner::drivers::claude
