#pragma once
// The one door to the file system. Every open, read, write, sync and rename of
// the host's and the desktop core's files passes through the process's Env, so
// a test can make any single step fail on purpose (a full disk, an I/O error,
// a refused permission) and see what the caller reports, without a faulty disk
// or a filtered child process. The product only ever runs the POSIX Env; the
// faulty ones live in test targets (base/files/tests/fault_env.h).
//
// The few raw calls left outside (after fork in a child, inside a fatal-signal
// handler) say why at the call.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/files/unique_fd.h"

namespace base::files {

// System-call shapes: -1 (or a negative count) with errno set on failure.
class Env {
 public:
  virtual ~Env() = default;
  // `dirfd` is AT_FDCWD for a path alone.
  virtual int open_at(int dirfd, const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* data, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
};

// The system itself.
Env& posix_env();
// The Env every function here uses.
Env& current_env();
// Makes `env` the process's Env (nullptr: the system again) and returns the
// previous one. For tests; the caller keeps `env` alive while installed.
Env* install_env(Env* env);

// Opens with O_CLOEXEC always (a descriptor reaches a child only when handed
// to it on purpose), retrying EINTR; pass O_NOFOLLOW to refuse a symlink at
// the last component. On failure the result is invalid and errno says why.
UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
// The same relative to an open directory (a walk that never follows a link).
UniqueFd open_file_at(int dirfd, const std::filesystem::path& name, int flags, mode_t mode = 0);

// Writes everything, retrying short writes and EINTR.
std::error_code write_all(int fd, std::string_view data);
// fsync, retrying EINTR.
std::error_code sync_fd(int fd);
// One read, retrying EINTR: the count, 0 at the end, -1 with errno.
ssize_t read_some(int fd, void* data, std::size_t size);
// Reads from `fd` to its end or `limit` bytes, whichever comes first.
std::error_code read_to_end(int fd, std::string& out, std::size_t limit);
// rename(2) through the Env: 0, or -1 with errno.
int rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace base::files
