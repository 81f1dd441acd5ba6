#pragma once
// An empty, owner-only file whose exclusive `flock` is the one guard between
// processes that share a folder. The system drops the lock with a dead
// process, so a crashed holder never blocks the next one.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/files/unique_fd.h"

namespace base::files {

// Opens (creating, mode 0600, never through a symlink) the lock file at `path`.
// Error: "open {path}" over the system error.
base::Result<UniqueFd> open_lock_file(const std::filesystem::path& path);

// One non-blocking attempt at the exclusive lock: true when granted, false when
// another holder has it. Any other refusal: "lock {path}" over the system error.
base::Result<bool> try_lock(const UniqueFd& fd, const std::filesystem::path& path);

// Opens the lock file at `path` and takes its lock, trying again until `wait`
// has passed: a stuck holder costs a clear error, not a hang. The lock is held
// while the descriptor lives. Errors: those of the two above, and "{name} is
// locked by another process" when the wait ran out.
base::Result<UniqueFd> lock_within(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                   std::string_view name);

}  // namespace base::files
