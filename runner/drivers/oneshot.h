#pragma once
// The one-shot drivers (cursor-agent and pi): one agent process per turn, its
// JSON lines mapped into driver messages until it exits. Between turns nothing
// runs; the agent's own session id, learned from its output, carries the
// conversation into the next command line.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/drivers/driver.h"

namespace runner::drivers::oneshot {

// The longest single argument the kernel passes to a program (MAX_ARG_STRLEN less its NUL).
inline constexpr std::size_t kMaxArgumentBytes = 131071;

// What one turn has gathered for its end.
struct Turn {
  std::optional<std::string> text;   // the final answer, sent at the end unless streamed
  std::optional<std::string> error;  // reported by the agent
  std::optional<nlohmann::json> usage;
  bool streamed = false;
};

// `text` without every trailing "ToolCall".
std::string find_tool_call_marker(std::string_view text);

// The arguments after the program for one turn (the cursor prompt included as the last one).
std::vector<std::string> turn_args(const LaunchSpec& spec, const std::optional<std::string>& session_id,
                                   const std::string& prompt);

// One output line -> messages; updates `turn`.
std::vector<DriverMsg> map(Protocol protocol, const nlohmann::json& line, Turn& turn, std::uint64_t limit);

// A driver that starts nothing until its first turn.
std::unique_ptr<DriverImpl> make_driver(std::filesystem::path exe, LaunchSpec spec, DriverSender tx);

}  // namespace runner::drivers::oneshot
