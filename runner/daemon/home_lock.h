#pragma once
// `daemon.lock`: the one guard between daemons of the same home.
//
// The file is kept empty and owner-only; the daemon holds an exclusive `flock` on
// it from start-up until its last shutdown step, and the system drops the lock
// with a dead process, so a crashed daemon never blocks the next one.
#include <filesystem>

#include "base/error.h"
#include "base/files/unique_fd.h"

namespace runner::daemon {

// Opens (creating, mode 0600, never through a symlink) `daemon.lock` in `home`.
// Error: "open {path}" over the system error.
base::Result<base::files::UniqueFd> open_lock_file(const std::filesystem::path& home);

// One non-blocking attempt at the exclusive lock: true when granted, false when
// another process holds it. Any other refusal: "lock {path}" over the system error.
base::Result<bool> try_lock(const base::files::UniqueFd& fd, const std::filesystem::path& path);

}  // namespace runner::daemon
