#pragma once
// Showing a file of a local agent workspace in the file manager, only when it
// belongs to this machine, lies inside the workspaces folder (links
// resolved), is not hidden and is no script or installer.
//
// Plain functions; any thread (the reveal runs the opener and waits for it).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-core/kernel/error.h"
#include "desktop-core/host_control/install.h"

namespace desktop_core::host_control {

bool is_blocked_executable(const std::filesystem::path& path);
Result<void> check_workspace_subpath(const std::filesystem::path& rel);
Result<std::filesystem::path> resolve_workspace_file(std::string_view computer_id,
                                                     const std::vector<std::string>& local_ids,
                                                     const std::filesystem::path& workspaces_dir,
                                                     std::string_view file_path);
// Asks the session's file manager to show the file (selected in its folder);
// when none answers on the bus, opens the file's folder with the desktop's
// opener. The file itself is never opened.
Result<std::filesystem::path> reveal_workspace_file(const PlatformTools& tools, std::string_view computer_id,
                                                    const std::vector<std::string>& local_ids,
                                                    const std::filesystem::path& workspaces_dir,
                                                    std::string_view file_path);

}  // namespace desktop_core::host_control
