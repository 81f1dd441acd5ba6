/*
 * Keeps the tree as one flat map from normalized absolute path to a shared node, and each open
 * descriptor as an entry holding such a node plus its own offset and flags. Path calls go through
 * resolve to get a map key, then look the node up; descriptor calls go through find, or to the
 * system when the number is below kFirstFd. Because nodes are shared, removing or replacing a name
 * leaves open descriptors on the old contents. One mutex guards the maps and counters, and the
 * private helpers that read them expect the caller to hold it.
 */
#pragma once
// A file-system Env for tests whose files live only in memory: a tree of
// directories and files under "/", nothing of it on disk, gone with the Env.
// Installed for the scope of a ScopedMemoryEnv, for the whole process. It keeps
// what the code under test relies on from POSIX (O_CREAT / O_EXCL / O_TRUNC /
// O_APPEND, a rename that replaces a file whole, an open file that survives its
// unlink, flock, ENOENT / EEXIST / EISDIR / ENOTDIR / ENOTEMPTY); it has no symlinks,
// owners or times of day (a file's mtime counts its writes). Descriptors it
// hands out are numbered far above the system's; any other descriptor goes to
// the system, so pipes and sockets work as before.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/env.h"

namespace base::files::testing {

class MemoryEnv : public Env {
 public:
  // The root entry is made here because parent_dir must find "/" before the first file or
  // directory can be created.
  MemoryEnv() { nodes_["/"] = std::make_shared<Node>(Node{true, {}, 0755, 0}); }

  int open_at(int dirfd, const char* path, int flags, mode_t mode) override {
    std::lock_guard lock(mu_);
    std::string p;
    if (!resolve(dirfd, path, p)) return -1;
    auto it = nodes_.find(p);
    std::shared_ptr<Node> node;
    if (it == nodes_.end()) {
      if (!(flags & O_CREAT)) return fail(ENOENT);
      // The parent must already exist; missing directories are not created on the way.
      if (!parent_dir(p)) return -1;
      // The mode is stored without applying a umask, and it is only reported by stat: no open,
      // read or write checks it.
      node = std::make_shared<Node>(Node{false, {}, mode & 07777, ++ticks_});
      nodes_[p] = node;
    } else {
      node = it->second;
      if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
      if (node->dir && (flags & O_ACCMODE) != O_RDONLY) return fail(EISDIR);
      if (!node->dir && (flags & O_DIRECTORY)) return fail(ENOTDIR);
      // Truncation empties the shared node, so other descriptors already open on the file see it
      // shrink too. A read-only open leaves the data alone even with O_TRUNC.
      if (!node->dir && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        node->data.clear();
        node->mtime = ++ticks_;
      }
    }
    int fd = next_fd_++;
    // The path is kept beside the node so that later calls relative to this descriptor, and
    // list_dir_fd, can build map keys from it.
    open_[fd] = Open{p, node, 0, flags};
    return fd;
  }
  int close(int fd) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::close(fd);
    auto it = open_.find(fd);
    if (it == open_.end()) return fail(EBADF);
    // Closing gives up the flock this descriptor holds; a lock taken through another descriptor
    // stays.
    if (it->second.node->locked_by == fd) it->second.node->locked_by = 0;
    // Drops this descriptor's reference to the node. If the name was already unlinked and nobody
    // else holds the node, its data is freed here.
    open_.erase(it);
    return 0;
  }
  ssize_t read(int fd, void* data, std::size_t size) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::read(fd, data, size);
    Open* o = find(fd);
    if (!o) return -1;
    if (o->node->dir) return fail(EISDIR);
    if ((o->flags & O_ACCMODE) == O_WRONLY) return fail(EBADF);
    const std::string& d = o->node->data;
    // Also guards the unsigned subtraction below, since lseek or a truncation can leave the offset
    // past the end. With 10 bytes of data, offset 8 and size 5, the read returns 2 bytes, and the
    // next one returns 0.
    if (o->offset >= d.size()) return 0;
    std::size_t n = std::min(size, d.size() - o->offset);
    std::memcpy(data, d.data() + o->offset, n);
    o->offset += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::write(fd, data, size);
    Open* o = find(fd);
    if (!o) return -1;
    // This also keeps directories out, because open_at refuses them any access mode but O_RDONLY.
    if ((o->flags & O_ACCMODE) == O_RDONLY) return fail(EBADF);
    std::string& d = o->node->data;
    // The end is looked up at each write, so appends through several descriptors follow one
    // another instead of overwriting.
    if (o->flags & O_APPEND) o->offset = d.size();
    // Resizing fills any gap with zero bytes: writing 2 bytes at offset 8 of a 5-byte file makes
    // it 10 bytes long, with bytes 5 to 7 zero.
    if (d.size() < o->offset + size) d.resize(o->offset + size);
    std::memcpy(d.data() + o->offset, data, size);
    o->offset += size;
    o->node->mtime = ++ticks_;
    return static_cast<ssize_t>(size);
  }
  int fsync(int fd) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::fsync(fd);
    // Nothing needs flushing, so only the descriptor is checked.
    return find(fd) ? 0 : -1;
  }
  int fstat(int fd, struct stat* st) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::fstat(fd, st);
    Open* o = find(fd);
    if (!o) return -1;
    fill(*o->node, st);
    return 0;
  }
  int fchmod(int fd, mode_t mode) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::fchmod(fd, mode);
    Open* o = find(fd);
    if (!o) return -1;
    o->node->mode = mode & 07777;
    return 0;
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::lseek(fd, offset, whence);
    Open* o = find(fd);
    if (!o) return -1;
    // An unknown whence gives -1, which the next check turns into EINVAL. From the end of a
    // 10-byte file, offset -3 lands on 7 and -11 is refused. Landing past the end is allowed and
    // does not grow the file until a write.
    off_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<off_t>(o->offset)
                 : whence == SEEK_END ? static_cast<off_t>(o->node->data.size())
                                      : -1;
    if (base < 0 || base + offset < 0) return fail(EINVAL);
    o->offset = static_cast<std::size_t>(base + offset);
    return static_cast<off_t>(o->offset);
  }
  int ftruncate(int fd, off_t length) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::ftruncate(fd, length);
    Open* o = find(fd);
    if (!o) return -1;
    if (o->node->dir || (o->flags & O_ACCMODE) == O_RDONLY) return fail(o->node->dir ? EISDIR : EINVAL);
    // Must come before the cast below, which would turn a negative length into a huge size.
    if (length < 0) return fail(EINVAL);
    o->node->data.resize(static_cast<std::size_t>(length));
    o->node->mtime = ++ticks_;
    return 0;
  }
  // Only the modification time is kept, counted in writes unless set.
  int futimens(int fd, const struct timespec times[2]) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::futimens(fd, times);
    Open* o = find(fd);
    if (!o) return -1;
    // "Now" is later than any time set before, as on a real clock.
    if (times[1].tv_nsec == UTIME_NOW) {
      o->node->mtime = ++ticks_;
    } else if (times[1].tv_nsec != UTIME_OMIT) {
      // Only whole seconds are kept. Raising the counter keeps later writes newer: with ticks_ at
      // 5, setting 100 makes the next write 101, while setting 3 leaves ticks_ at 5.
      o->node->mtime = static_cast<long>(times[1].tv_sec);
      ticks_ = std::max(ticks_, o->node->mtime);
    }
    return 0;
  }
  int flock(int fd, int op) override {
    std::lock_guard lock(mu_);
    if (fd < kFirstFd) return ::flock(fd, op);
    Open* o = find(fd);
    if (!o) return -1;
    Node* n = o->node.get();
    if (op & LOCK_UN) {
      if (n->locked_by == fd) n->locked_by = 0;
      return 0;
    }
    // A node has a single holder, with shared and exclusive requests treated alike. A conflict
    // fails at once rather than waiting, since waiting here with mu_ held would block the close or
    // unlock that ends it. Locking again through the holding descriptor succeeds.
    if (n->locked_by != 0 && n->locked_by != fd && open_.count(n->locked_by)) return fail(EWOULDBLOCK);
    n->locked_by = fd;
    return 0;
  }
  int rename(const char* from, const char* to) override {
    std::lock_guard lock(mu_);
    std::string f, t;
    if (!resolve(AT_FDCWD, from, f) || !resolve(AT_FDCWD, to, t)) return -1;
    auto src = nodes_.find(f);
    if (src == nodes_.end()) return fail(ENOENT);
    // Tested after the lookup, so renaming a missing path to itself still gives ENOENT.
    if (f == t) return 0;
    if (!parent_dir(t)) return -1;
    auto dst = nodes_.find(t);
    bool dir = src->second->dir;
    // A directory cannot move into its own subtree. The added slash matters: "/a" to "/a/b" is
    // refused, "/a" to "/ab" is not.
    if (dir && t.rfind(f + "/", 0) == 0) return fail(EINVAL);
    if (dst != nodes_.end()) {
      if (dst->second->dir && !dir) return fail(EISDIR);
      if (!dst->second->dir && dir) return fail(ENOTDIR);
      if (dst->second->dir && has_children(t)) return fail(ENOTEMPTY);
    }
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      // A directory's descendants are separate map entries, so their keys must be rewritten too.
      // Moving "/a" to "/b" turns "/a/x" into "/b/x" and leaves "/ab" where it is.
      if (it->first == f || (dir && it->first.rfind(f + "/", 0) == 0)) {
        moved.emplace_back(t + it->first.substr(f.size()), it->second);
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    // Assigning over an existing target swaps the node in whole; descriptors open on the replaced
    // file keep the old node.
    for (auto& [p, n] : moved) nodes_[p] = n;
    return 0;
  }
  int stat(const char* path, struct stat* st, bool follow) override {
    std::lock_guard lock(mu_);
    auto n = at(path);
    if (!n) return -1;
    fill(*n, st);
    return 0;
  }
  int stat_at(int dirfd, const char* name, struct stat* st, bool follow) override {
    // Must delegate before taking mu_, which is not recursive: stat locks it itself.
    if (dirfd == AT_FDCWD) return stat(name, st, follow);
    std::lock_guard lock(mu_);
    std::string p;
    if (!resolve(dirfd, name, p)) return -1;
    auto n = at(p.c_str());
    if (!n) return -1;
    fill(*n, st);
    return 0;
  }
  int mkdir(const char* path, mode_t mode) override { return mkdir_at(AT_FDCWD, path, mode); }
  int mkdir_at(int dirfd, const char* path, mode_t mode) override {
    std::lock_guard lock(mu_);
    std::string p;
    if (!resolve(dirfd, path, p)) return -1;
    if (nodes_.count(p)) return fail(EEXIST);
    if (!parent_dir(p)) return -1;
    nodes_[p] = std::make_shared<Node>(Node{true, {}, mode & 07777, ++ticks_});
    return 0;
  }
  int unlink(const char* path) override {
    std::lock_guard lock(mu_);
    std::string p;
    auto n = at(path, &p);
    if (!n) return -1;
    if (n->dir) return fail(EISDIR);
    // Removes just this name. The node lives on through hard links and open descriptors.
    nodes_.erase(p);
    return 0;
  }
  int rmdir(const char* path) override {
    std::lock_guard lock(mu_);
    std::string p;
    auto n = at(path, &p);
    if (!n) return -1;
    if (!n->dir) return fail(ENOTDIR);
    if (p == "/") return fail(EBUSY);
    if (has_children(p)) return fail(ENOTEMPTY);
    nodes_.erase(p);
    return 0;
  }
  int list_dir(const char* path, std::vector<std::string>& names) override {
    std::lock_guard lock(mu_);
    return list_locked(path, names);
  }
  int list_dir_fd(int dirfd, std::vector<std::string>& names) override {
    std::lock_guard lock(mu_);
    Open* o = find(dirfd);
    if (!o) return -1;
    if (!o->node->dir) return fail(ENOTDIR);
    return list_locked(o->path.c_str(), names);
  }
  int real_path(const char* path, std::string& resolved) override {
    std::lock_guard lock(mu_);
    // No links here: each part, ".." included, must name what is there.
    std::filesystem::path p = path;
    if (p.empty()) return fail(ENOENT);
    if (p.is_relative()) p = "/" / p;
    std::filesystem::path cur = "/";
    // Walks part by part because resolve would cancel ".." by text alone: with "/f" a plain file,
    // resolve turns "/f/.." into "/", while this walk fails with ENOTDIR.
    for (const auto& part : p.relative_path()) {
      if (part.empty() || part == ".") continue;
      auto dir = nodes_.find(cur.string());
      if (dir == nodes_.end() || !dir->second->dir) return fail(dir == nodes_.end() ? ENOENT : ENOTDIR);
      if (part == "..") {
        cur = cur.parent_path();
        continue;
      }
      cur /= part;
      if (!nodes_.count(cur.string())) return fail(ENOENT);
    }
    resolved = cur.string();
    return 0;
  }

  int chmod(const char* path, mode_t mode) override {
    std::lock_guard lock(mu_);
    auto n = at(path);
    if (!n) return -1;
    n->mode = mode & 07777;
    return 0;
  }
  int link(const char* from, const char* to) override {
    std::lock_guard lock(mu_);
    std::string f, t;
    if (!resolve(AT_FDCWD, from, f) || !resolve(AT_FDCWD, to, t)) return -1;
    auto src = nodes_.find(f);
    if (src == nodes_.end()) return fail(ENOENT);
    if (src->second->dir) return fail(EPERM);
    if (nodes_.count(t)) return fail(EEXIST);
    if (!parent_dir(t)) return -1;
    // Both names now share one node, so data, mode, mtime and lock are common to them and stat
    // reports the same st_ino.
    nodes_[t] = src->second;
    return 0;
  }
  // No symlinks here: a program that needs one is tested on the system's Env.
  int symlink(const char*, const char*) override { return fail(EPERM); }
  int readlink(const char* path, std::string&) override {
    std::lock_guard lock(mu_);
    // An existing path is never a symlink, hence EINVAL; for a missing one, at has already set
    // errno.
    return at(path) ? fail(EINVAL) : -1;
  }

  // How many descriptors of this Env are open (a leak shows here).
  std::size_t open_descriptors() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }

 private:
  static constexpr int kFirstFd = 1 << 24;
  struct Node {
    bool dir;
    std::string data;
    mode_t mode;
    long mtime;
    // Descriptor holding the flock, or 0 for none; 0 cannot clash, as descriptors here start at
    // kFirstFd.
    int locked_by = 0;
  };
  struct Open {
    std::string path;
    std::shared_ptr<Node> node;
    std::size_t offset;
    int flags;
  };

  static int fail(int err) {
    errno = err;
    return -1;
  }
  // The pointer stays valid until that entry is erased from open_, so use it only while mu_ is
  // held.
  Open* find(int fd) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
      errno = EBADF;
      return nullptr;
    }
    return &it->second;
  }
  // The absolute, normal form of `path` (relative to `dirfd`'s directory).
  bool resolve(int dirfd, const char* path, std::string& out) {
    std::filesystem::path p = path;
    if (p.is_relative()) {
      if (dirfd == AT_FDCWD) {
        p = "/" / p;
      } else {
        Open* o = find(dirfd);
        if (!o) return false;
        // fail returns -1, so comparing with 0 sets errno and yields false in one expression.
        if (!o->node->dir) return fail(ENOTDIR) == 0;
        p = std::filesystem::path(o->path) / p;
      }
    }
    // Normalizing is purely textual: "a/../b" becomes "/b" whether or not "a" exists. Trailing
    // slashes are then dropped because map keys have none, except the root itself.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.empty()) return fail(ENOENT) == 0;
    out = std::move(s);
    return true;
  }
  // The node at `path` (its normal form in `normal`), or null with errno set.
  std::shared_ptr<Node> at(const char* path, std::string* normal = nullptr) {
    std::string p;
    if (!resolve(AT_FDCWD, path, p)) return nullptr;
    auto it = nodes_.find(p);
    if (it == nodes_.end()) {
      errno = ENOENT;
      return nullptr;
    }
    if (normal) *normal = std::move(p);
    return it->second;
  }
  // The parent of `p` is a directory; false with errno otherwise.
  bool parent_dir(const std::string& p) {
    std::string parent = std::filesystem::path(p).parent_path().string();
    auto it = nodes_.find(parent.empty() ? "/" : parent);
    if (it == nodes_.end()) return fail(ENOENT) == 0;
    if (!it->second->dir) return fail(ENOTDIR) == 0;
    return true;
  }
  int list_locked(const char* path, std::vector<std::string>& names) {
    std::string p;
    auto n = at(path, &p);
    if (!n) return -1;
    if (!n->dir) return fail(ENOTDIR);
    std::string prefix = p == "/" ? "/" : p + "/";
    // Keys sharing a prefix are adjacent in the sorted map, so the scan stops at the first
    // mismatch. Starting from "/a/" rather than "/a" skips siblings such as "/a.txt". Deeper
    // entries like "/a/b/c" are passed over because their remainder holds a slash.
    for (auto c = nodes_.upper_bound(prefix); c != nodes_.end() && c->first.rfind(prefix, 0) == 0; ++c) {
      std::string rest = c->first.substr(prefix.size());
      if (rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return 0;
  }
  bool has_children(const std::string& p) {
    std::string prefix = p == "/" ? "/" : p + "/";
    // For the root the prefix equals its own key, and upper_bound steps past it, so "/" does not
    // count as its own child.
    auto c = nodes_.upper_bound(prefix);
    return c != nodes_.end() && c->first.rfind(prefix, 0) == 0;
  }
  static void fill(const Node& n, struct stat* st) {
    *st = {};
    st->st_mode = (n.dir ? S_IFDIR : S_IFREG) | n.mode;
    st->st_size = static_cast<off_t>(n.data.size());
    st->st_nlink = 1;
    st->st_uid = ::geteuid();
    // The node's address serves as inode number, so it survives a rename and differs between files
    // that exist at the same time.
    st->st_ino = static_cast<ino_t>(reinterpret_cast<std::uintptr_t>(&n));
    st->st_dev = 0x4d454d;
    st->st_mtim.tv_sec = n.mtime;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::map<int, Open> open_;
  // Only ever grows, so a closed number is not handed out again and its late use gives EBADF.
  int next_fd_ = kFirstFd;
  // Shared by all nodes, so mtimes also order changes across different files.
  long ticks_ = 0;
};

// Installs a MemoryEnv for its lifetime.
class ScopedMemoryEnv : public MemoryEnv {
 public:
  ScopedMemoryEnv() : previous_(install_env(this)) {}
  // Runs before the base class is destroyed, so the maps still exist until the previous Env is
  // back. Nested scopes must end in reverse order of their creation.
  ~ScopedMemoryEnv() override { install_env(previous_); }
  ScopedMemoryEnv(const ScopedMemoryEnv&) = delete;
  ScopedMemoryEnv& operator=(const ScopedMemoryEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace base::files::testing
