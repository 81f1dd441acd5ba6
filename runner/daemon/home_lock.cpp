#include "runner/daemon/home_lock.h"

#include "base/files/lock_file.h"

namespace runner::daemon {

base::Result<base::files::UniqueFd> open_lock_file(const std::filesystem::path& home) {
  return base::files::open_lock_file(home / "daemon.lock");
}

base::Result<bool> try_lock(const base::files::UniqueFd& fd, const std::filesystem::path& path) {
  return base::files::try_lock(fd, path);
}

}  // namespace runner::daemon
