#include "base/files/env.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace base::files {
namespace {

class PosixEnv final : public Env {
 public:
  int open_at(int dirfd, const char* path, int flags, mode_t mode) override {
    return ::openat(dirfd, path, flags, mode);
  }
  ssize_t read(int fd, void* data, std::size_t size) override { return ::read(fd, data, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
};

// Never destroyed: a thread that is still at work while the process exits (the
// daemon's login-shell probe, say) may open a file after static destructors ran.
union PosixStorage {
  constexpr PosixStorage() : env() {}
  ~PosixStorage() {}
  PosixEnv env;
};
constinit PosixStorage g_posix;
constinit std::atomic<Env*> g_env{&g_posix.env};

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Env& posix_env() { return g_posix.env; }
Env& current_env() { return *g_env.load(std::memory_order_acquire); }
Env* install_env(Env* env) { return g_env.exchange(env ? env : &g_posix.env, std::memory_order_acq_rel); }

UniqueFd open_file_at(int dirfd, const std::filesystem::path& name, int flags, mode_t mode) {
  Env& env = current_env();
  for (;;) {
    int fd = env.open_at(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_file_at(AT_FDCWD, path, flags, mode);
}

std::error_code write_all(int fd, std::string_view data) {
  Env& env = current_env();
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = env.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code sync_fd(int fd) {
  Env& env = current_env();
  while (env.fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return last_error();
  }
  return {};
}

ssize_t read_some(int fd, void* data, std::size_t size) {
  Env& env = current_env();
  for (;;) {
    ssize_t n = env.read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::error_code read_to_end(int fd, std::string& out, std::size_t limit) {
  char buf[65536];
  std::size_t got = 0;
  while (got < limit) {
    std::size_t want = std::min(sizeof buf, limit - got);
    ssize_t n = read_some(fd, buf, want);
    if (n < 0) return last_error();
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

int rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return current_env().rename(from.c_str(), to.c_str());
}

}  // namespace base::files
