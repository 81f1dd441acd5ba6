#include "runner/config/config_lock.h"

#include "base/files/lock_file.h"
#include "runner/config/home.h"

namespace runner::config {

namespace fs = std::filesystem;

fs::path config_lock_path(const fs::path& file) {
  fs::path p = file;
  p += ".lock";
  return p;
}

base::Result<Config> update_config(const fs::path& file, const ConfigChange& change, std::chrono::milliseconds wait) {
  BASE_TRY(create_private_dirs(file.parent_path()));
  fs::path lock_path = config_lock_path(file);
  // Held until the change is saved.
  BASE_ASSIGN_OR_RETURN(auto lock, base::files::lock_within(lock_path, wait, file.filename().string()));
  BASE_ASSIGN_OR_RETURN(Config cfg, Config::load_from(file));
  BASE_ASSIGN_OR_RETURN(bool save, change(cfg));
  if (save) BASE_TRY(cfg.save_to(file));
  return cfg;
}

base::Result<Config> update_config(const ConfigChange& change) { return update_config(Config::path(), change); }

}  // namespace runner::config
