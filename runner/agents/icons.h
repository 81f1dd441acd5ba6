#pragma once
// The icon an agent is drawn with, as SVG markup: the built-in one of its id,
// or a custom agent's own when that is plain SVG (no scripts, event handlers,
// external references or foreign content, at most 32768 bytes). Pure apart
// from the warning a refused icon prints; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace runner::agents::icons {

inline constexpr size_t kMaxCustomIcon = 32768;

std::optional<std::string_view> builtin(std::string_view id);
// True when `markup` (trimmed) may be used as an icon.
bool acceptable(std::string_view markup);
// The custom icon when acceptable (trimmed, in its own case), else the built-in
// one of `id`; a refused custom icon is named on standard error.
std::optional<std::string> for_agent(std::string_view id, const std::optional<std::string>& custom);

}  // namespace runner::agents::icons
