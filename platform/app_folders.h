#pragma once
// Where the desktop app keeps its files on this system: the XDG base
// directories, each folder named by the app's bundle identifier. The one place
// they are decided: the core's defaults, the bridge's and the list of our
// private places all read them here. Reads the environment; any thread.
#include <filesystem>
#include <string_view>

namespace platform {

// `$var` when it holds an absolute path, else the home (see base/home.h; "."
// when unknown) joined with `fallback`.
std::filesystem::path xdg_dir(const char* var, const char* fallback);

struct AppFolders {
  std::filesystem::path data;    // $XDG_DATA_HOME/{bundle}, ~/.local/share/{bundle}
  std::filesystem::path cache;   // $XDG_CACHE_HOME/{bundle}, ~/.cache/{bundle}
  std::filesystem::path config;  // $XDG_CONFIG_HOME/{bundle}, ~/.config/{bundle}
};
AppFolders app_folders(std::string_view bundle);

// The folder of XDG autostart entries, where a login item is written.
std::filesystem::path autostart_dir();

}  // namespace platform
