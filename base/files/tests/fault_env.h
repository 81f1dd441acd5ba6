#pragma once
// A file-system Env for tests that fails chosen steps on purpose: a call on a
// path that matches gets the chosen errno, every other call reaches the Env
// below it (the system's, or a MemoryEnv). Installed for the scope of a
// ScopedFaultEnv, for the whole process (threads included).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/env.h"

namespace base::files::testing {

enum class Op { open, read, write, fsync, rename, mkdir, unlink, stat, list, symlink };

inline const char* op_name(Op op) {
  switch (op) {
    case Op::open: return "open";
    case Op::read: return "read";
    case Op::write: return "write";
    case Op::fsync: return "fsync";
    case Op::rename: return "rename";
    case Op::mkdir: return "mkdir";
    case Op::unlink: return "unlink";
    case Op::stat: return "stat";
    case Op::list: return "list";
    case Op::symlink: return "symlink";
  }
  return "?";
}

// One refused step, for tables of cases: `op` on a path holding `path_part`
// fails with `error`.
struct Fault {
  Op op;
  int error;
  std::string path_part;
};

class FaultEnv : public EnvWrapper {
 public:
  struct Rule {
    Op op;
    int error;
    std::string path_part;  // the path (for rename, the target) contains it; "" matches any
    int open_flags = 0;     // for open: only when all these flags are asked
  };

  // Passes what it does not fail to `below`.
  explicit FaultEnv(Env& below = posix_env()) : EnvWrapper(below), below_(below) {}

  // From now on, `op` on a matching path fails with `error`.
  void fail(Op op, int error, std::string path_part = "", int open_flags = 0) {
    std::lock_guard lock(mu_);
    rules_.push_back({op, error, std::move(path_part), open_flags});
  }
  void fail(const Fault& f) { fail(f.op, f.error, f.path_part); }
  // Every rule gone: calls reach the Env below again.
  void clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // How many calls failed on purpose.
  std::size_t injected() const {
    std::lock_guard lock(mu_);
    return injected_;
  }

  int open_at(int dirfd, const char* path, int flags, mode_t mode) override {
    std::string full = relative_to(dirfd, path);
    if (hit(Op::open, full, flags)) return -1;
    int fd = below_.open_at(dirfd, path, flags, mode);
    if (fd >= 0) {
      std::lock_guard lock(mu_);
      paths_[fd] = full;
    }
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard lock(mu_);
      paths_.erase(fd);
    }
    return below_.close(fd);
  }
  ssize_t read(int fd, void* data, std::size_t size) override {
    if (hit(Op::read, fd_path(fd), 0)) return -1;
    return below_.read(fd, data, size);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (hit(Op::write, fd_path(fd), 0)) return -1;
    return below_.write(fd, data, size);
  }
  int fsync(int fd) override {
    if (hit(Op::fsync, fd_path(fd), 0)) return -1;
    return below_.fsync(fd);
  }
  int fstat(int fd, struct stat* st) override {
    if (hit(Op::stat, fd_path(fd), 0)) return -1;
    return below_.fstat(fd, st);
  }
  int ftruncate(int fd, off_t length) override {
    if (hit(Op::write, fd_path(fd), 0)) return -1;
    return below_.ftruncate(fd, length);
  }
  int rename(const char* from, const char* to) override {
    if (hit(Op::rename, to, 0)) return -1;
    return below_.rename(from, to);
  }
  int stat(const char* path, struct stat* st, bool follow) override {
    if (hit(Op::stat, path, 0)) return -1;
    return below_.stat(path, st, follow);
  }
  int stat_at(int dirfd, const char* name, struct stat* st, bool follow) override {
    if (hit(Op::stat, relative_to(dirfd, name), 0)) return -1;
    return below_.stat_at(dirfd, name, st, follow);
  }
  int mkdir(const char* path, mode_t mode) override {
    if (hit(Op::mkdir, path, 0)) return -1;
    return below_.mkdir(path, mode);
  }
  int mkdir_at(int dirfd, const char* path, mode_t mode) override {
    if (hit(Op::mkdir, relative_to(dirfd, path), 0)) return -1;
    return below_.mkdir_at(dirfd, path, mode);
  }
  int unlink(const char* path) override {
    if (hit(Op::unlink, path, 0)) return -1;
    return below_.unlink(path);
  }
  int rmdir(const char* path) override {
    if (hit(Op::unlink, path, 0)) return -1;
    return below_.rmdir(path);
  }
  int list_dir(const char* path, std::vector<std::string>& names) override {
    if (hit(Op::list, path, 0)) return -1;
    return below_.list_dir(path, names);
  }
  int list_dir_fd(int dirfd, std::vector<std::string>& names) override {
    if (hit(Op::list, fd_path(dirfd), 0)) return -1;
    return below_.list_dir_fd(dirfd, names);
  }
  int symlink(const char* target, const char* link) override {
    if (hit(Op::symlink, link, 0)) return -1;
    return below_.symlink(target, link);
  }
  int link(const char* from, const char* to) override {
    if (hit(Op::rename, to, 0)) return -1;
    return below_.link(from, to);
  }
  int readlink(const char* path, std::string& target) override {
    if (hit(Op::stat, path, 0)) return -1;
    return below_.readlink(path, target);
  }
  int real_path(const char* path, std::string& resolved) override {
    if (hit(Op::stat, path, 0)) return -1;
    return below_.real_path(path, resolved);
  }

 private:
  std::string relative_to(int dirfd, const char* path) {
    std::string full = path;
    if (dirfd != AT_FDCWD && (full.empty() || full[0] != '/')) full = fd_path(dirfd) + "/" + full;
    return full;
  }
  std::string fd_path(int fd) {
    {
      std::lock_guard lock(mu_);
      if (auto it = paths_.find(fd); it != paths_.end()) return it->second;
    }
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

  Env& below_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<int, std::string> paths_;
  std::size_t injected_ = 0;
};

// Installs a FaultEnv over the Env installed before it, for its lifetime.
class ScopedFaultEnv : public FaultEnv {
 public:
  ScopedFaultEnv() : FaultEnv(current_env()), previous_(install_env(this)) {}
  ~ScopedFaultEnv() override { install_env(previous_); }
  ScopedFaultEnv(const ScopedFaultEnv&) = delete;
  ScopedFaultEnv& operator=(const ScopedFaultEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace base::files::testing
