#include "platform/app_folders.h"

#include <cstdlib>

#include "base/home.h"

namespace platform {

namespace fs = std::filesystem;

fs::path xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return v;
  return base::user_home().value_or(fs::path(".")) / fallback;
}

AppFolders app_folders(std::string_view bundle) {
  return AppFolders{xdg_dir("XDG_DATA_HOME", ".local/share") / bundle, xdg_dir("XDG_CACHE_HOME", ".cache") / bundle,
                    xdg_dir("XDG_CONFIG_HOME", ".config") / bundle};
}

fs::path autostart_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config") / "autostart"; }

}  // namespace platform
