#pragma once
// Finding apps: the running ones with a window, a match of the `app` text,
// installed ones, bringing one to the front, and the overlay's captions.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/computer/state.h"

namespace runner::computer {

std::vector<AppInfo> list_running_apps();
// The id of one of several running copies that share `id`.
std::string copy_id(const std::string& id, std::int32_t pid);
base::Result<std::optional<AppInfo>> match_running_app(const std::string& text);
std::optional<InstalledApp> find_installed_app(const std::string& text);
void bring_to_front(const AppInfo& app, ElemId window);
std::optional<std::string> target_caption(const StateTable& t, const std::string& session, const AppInfo& app,
                                          const nlohmann::json& args);
std::optional<std::string> action_description(const std::string& tool, const std::optional<std::string>& caption,
                                              const nlohmann::json& args);

}  // namespace runner::computer
