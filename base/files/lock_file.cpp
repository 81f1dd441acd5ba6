/*
 * Opens a lock file and polls for its exclusive `flock`: lock_within opens once through
 * open_lock_file, then repeats try_lock on that same descriptor until the lock is granted, an
 * error comes back or time runs out.
 */
#include "base/files/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files/env.h"

namespace base::files {

base::Result<UniqueFd> open_lock_file(const std::filesystem::path& p) {
  UniqueFd fd = open_file(p, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return base::sys_error(errno, "open {}", p.string());
  // A lock file left by an older build may be wider; only its owner needs it.
  struct stat st {};
  Env& env = current_env();
  // Best effort: a failed fstat or fchmod does not fail the open. A mode of 0644 & 077 gives 044,
  // so that file is narrowed to 0600.
  if (env.fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    (void)env.fchmod(fd.get(), 0600);
  }
  return fd;
}

base::Result<bool> try_lock(const UniqueFd& fd, const std::filesystem::path& path) {
  for (;;) {
    if (current_env().flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    // A signal cut the call short, which says nothing about a holder.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return base::sys_error(errno, "lock {}", path.string());
  }
}

base::Result<UniqueFd> lock_within(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                   std::string_view name) {
  BASE_ASSIGN_OR_RETURN(UniqueFd fd, open_lock_file(path));
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(bool locked, try_lock(fd, path));
    if (locked) return fd;
    // Checked after the attempt, so a zero `wait` still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return base::make_error("{} is locked by another process", name);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace base::files
