#pragma once
// One line of an agent's output as a JSON value, with a nesting bound: the
// value tree parses recursively, so a line nested deeper than the bound is
// refused before it is parsed instead of overflowing the reader's stack.
// Pure; any thread.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik::agents {

inline constexpr std::size_t kAgentLineDepth = 128;

// Whether `text` opens more than `limit` arrays or objects at once (strings skipped).
bool nested_deeper_than(std::string_view text, std::size_t limit);
// The value of `line`, or nothing when it is not JSON or is nested too deep.
std::optional<nlohmann::json> parse_agent_line(std::string_view line, std::size_t limit = kAgentLineDepth);

}  // namespace tavik::agents
