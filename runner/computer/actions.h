#pragma once
// The input tools: accessibility first, synthetic events to the app's process
// next, and the real pointer and keyboard only when asked (always for drags).
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runner/computer/state.h"

namespace runner::computer {

using PersonWait = std::function<base::Result<void>()>;

base::Result<std::string> run_action(StateTable& t, const std::string& session, const AppInfo& app,
                                     const std::string& tool, const nlohmann::json& args, const PersonWait& wait);
std::optional<Rect> highlight_rect(const StateTable& t, const std::string& session, const AppInfo& app,
                                   const std::string& tool, const nlohmann::json& args);
std::string ax_error(int code);

}  // namespace runner::computer
