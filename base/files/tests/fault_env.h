#pragma once
// A file-system Env for tests that fails chosen steps on purpose: an open,
// read, write, fsync or rename of a path that matches gets the chosen errno,
// every other call reaches the system. Installed for the scope of a
// ScopedFaultEnv, for the whole process (threads included).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/env.h"

namespace base::files::testing {

enum class Op { open, read, write, fsync, rename };

inline const char* op_name(Op op) {
  switch (op) {
    case Op::open: return "open";
    case Op::read: return "read";
    case Op::write: return "write";
    case Op::fsync: return "fsync";
    case Op::rename: return "rename";
  }
  return "?";
}

class FaultEnv : public Env {
 public:
  struct Rule {
    Op op;
    int error;
    std::string path_part;  // the path (for rename, the target) contains it; "" matches any
    int open_flags = 0;     // for open: only when all these flags are asked
  };

  // From now on, `op` on a matching path fails with `error`.
  void fail(Op op, int error, std::string path_part = "", int open_flags = 0) {
    std::lock_guard lock(mu_);
    rules_.push_back({op, error, std::move(path_part), open_flags});
  }
  // How many calls failed on purpose.
  std::size_t injected() const {
    std::lock_guard lock(mu_);
    return injected_;
  }

  int open_at(int dirfd, const char* path, int flags, mode_t mode) override {
    std::string full = path;
    if (dirfd != AT_FDCWD && (full.empty() || full[0] != '/')) full = fd_path(dirfd) + "/" + full;
    if (hit(Op::open, full, flags)) return -1;
    return posix_env().open_at(dirfd, path, flags, mode);
  }
  ssize_t read(int fd, void* data, std::size_t size) override {
    if (hit(Op::read, fd_path(fd), 0)) return -1;
    return posix_env().read(fd, data, size);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (hit(Op::write, fd_path(fd), 0)) return -1;
    return posix_env().write(fd, data, size);
  }
  int fsync(int fd) override {
    if (hit(Op::fsync, fd_path(fd), 0)) return -1;
    return posix_env().fsync(fd);
  }
  int rename(const char* from, const char* to) override {
    if (hit(Op::rename, to, 0)) return -1;
    return posix_env().rename(from, to);
  }

 private:
  static std::string fd_path(int fd) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  bool hit(Op op, std::string_view path, int flags) {
    std::lock_guard lock(mu_);
    for (const Rule& r : rules_) {
      if (r.op != op || path.find(r.path_part) == std::string_view::npos) continue;
      if (op == Op::open && (flags & r.open_flags) != r.open_flags) continue;
      ++injected_;
      errno = r.error;
      return true;
    }
    return false;
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::size_t injected_ = 0;
};

// Installs a FaultEnv for its lifetime.
class ScopedFaultEnv : public FaultEnv {
 public:
  ScopedFaultEnv() : previous_(install_env(this)) {}
  ~ScopedFaultEnv() override { install_env(previous_); }
  ScopedFaultEnv(const ScopedFaultEnv&) = delete;
  ScopedFaultEnv& operator=(const ScopedFaultEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace base::files::testing
