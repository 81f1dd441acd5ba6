#include "tavik/config/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files/env.h"
#include "tavik/config/home.h"

namespace tavik::config {

namespace fs = std::filesystem;

fs::path config_lock_path(const fs::path& file) {
  fs::path p = file;
  p += ".lock";
  return p;
}

namespace {
// Holds the lock for its lifetime.
class LockFd {
 public:
  explicit LockFd(int fd) : fd_(fd) {}
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  ~LockFd() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

base::Result<Config> update_config(const fs::path& file, const ConfigChange& change, std::chrono::milliseconds wait) {
  BASE_TRY(create_private_dirs(file.parent_path()));
  fs::path lock_path = config_lock_path(file);
  LockFd fd(base::files::open_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600).release());
  if (fd.get() < 0) return base::sys_error(errno, "open {}", lock_path.string());
  // Polled rather than blocking so that a stuck holder costs a clear error, not a hang.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return base::sys_error(errno, "lock {}", lock_path.string());
    if (std::chrono::steady_clock::now() >= deadline)
      return base::make_error("{} is locked by another process", file.filename().string());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  BASE_ASSIGN_OR_RETURN(Config cfg, Config::load_from(file));
  BASE_ASSIGN_OR_RETURN(bool save, change(cfg));
  if (save) BASE_TRY(cfg.save_to(file));
  return cfg;
}

base::Result<Config> update_config(const ConfigChange& change) { return update_config(Config::path(), change); }

}  // namespace tavik::config
