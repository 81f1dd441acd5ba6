/*
 * Puts the system calls behind one replaceable object and builds the file helpers on it. A helper
 * fetches the current Env through an atomic pointer, makes its calls, and turns errno into an
 * error code or a Result whose message names the path. The thin layer keeps the system-call
 * convention of -1 with errno, so errno has to be read or saved before another call can change it.
 * The descriptor helpers take care of interrupted and short transfers, and the tree helpers are
 * built from single stat, list, mkdir and unlink steps, so other processes may change the tree
 * between two steps.
 */
#include "base/files/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace base::files {
namespace {

// Forwards to the system and leaves errno as the call set it. Only the directory listing, readlink
// and realpath add work of their own, because their results go into C++ containers.
class PosixEnv final : public Env {
 public:
  int open_at(int dirfd, const char* path, int flags, mode_t mode) override {
    return ::openat(dirfd, path, flags, mode);
  }
  ssize_t read(int fd, void* data, std::size_t size) override { return ::read(fd, data, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int close(int fd) override { return ::close(fd); }
  int fsync(int fd) override { return ::fsync(fd); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int futimens(int fd, const struct timespec times[2]) override { return ::futimens(fd, times); }
  int flock(int fd, int op) override { return ::flock(fd, op); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int stat(const char* path, struct stat* st, bool follow) override {
    return follow ? ::stat(path, st) : ::lstat(path, st);
  }
  int mkdir_at(int dirfd, const char* path, mode_t mode) override { return ::mkdirat(dirfd, path, mode); }
  int stat_at(int dirfd, const char* name, struct stat* st, bool follow) override {
    return ::fstatat(dirfd, name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int unlink(const char* path) override { return ::unlink(path); }
  int rmdir(const char* path) override { return ::rmdir(path); }
  int list_dir(const char* path, std::vector<std::string>& names) override {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = list_dir_fd(fd, names);
    // close may overwrite errno, so the listing's own error is kept across it for the caller.
    int err = errno;
    ::close(fd);
    errno = err;
    return r;
  }
  int list_dir_fd(int dirfd, std::vector<std::string>& names) override {
    // A copy for the stream, which closes what it reads; the caller keeps its own.
    int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    // From success on, the stream owns the copy and closedir closes it; only on failure must it be
    // closed by hand.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    // The copy shares the offset: start at the top whatever read it before.
    ::rewinddir(d);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, since storing a name may have changed it in between.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    errno = err;
    // On an error, the names read so far stay in `names`; entries are appended to whatever the
    // caller passed in.
    return err ? -1 : 0;
  }
  int chmod(const char* path, mode_t mode) override { return ::chmod(path, mode); }
  int symlink(const char* target, const char* link) override { return ::symlink(target, link); }
  int link(const char* from, const char* to) override { return ::link(from, to); }
  int readlink(const char* path, std::string& target) override {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path, buf.data(), buf.size());
      if (n < 0) return -1;
      // readlink cuts a long target short without saying so, so a full buffer counts as possibly
      // cut. A target of exactly 256 bytes fills the first buffer and is read again with 1024; one
      // of 255 is taken at once.
      if (static_cast<std::size_t>(n) < buf.size()) {
        target.assign(buf.data(), static_cast<std::size_t>(n));
        return 0;
      }
      // The buffer grows 256, 1024, 4096 and so on up to 1048576 bytes. A target that fills even
      // that is reported as an error, which bounds the loop.
      if (buf.size() >= (1u << 20)) {
        errno = ENAMETOOLONG;
        return -1;
      }
      buf.resize(buf.size() * 4);
    }
  }
  int real_path(const char* path, std::string& resolved) override {
    // With a null buffer realpath allocates the result itself, so it has to be given back with
    // free once copied.
    char* r = ::realpath(path, nullptr);
    if (!r) return -1;
    resolved = r;
    std::free(r);
    return 0;
  }
};

// Never destroyed: a thread that is still at work while the process exits (the
// daemon's login-shell probe, say) may open a file after static destructors ran.
union PosixStorage {
  // A constexpr constructor lets the object be set up at compile time, so static constructors in
  // other files can already open files through it. The union's empty destructor is what keeps the
  // member from being destroyed.
  constexpr PosixStorage() : env() {}
  ~PosixStorage() {}
  PosixEnv env;
};
constinit PosixStorage g_posix;
// Starts at the system Env and is never null, as install_env swaps a null argument for the system
// one. current_env can therefore dereference it unchecked.
constinit std::atomic<Env*> g_env{&g_posix.env};

// Reads errno as it stands, so it must be called straight after the failing call.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Env& posix_env() { return g_posix.env; }
Env& current_env() { return *g_env.load(std::memory_order_acquire); }
// The release half publishes the new Env's contents to threads that load the pointer with acquire.
// A helper that already holds a reference, such as write_all in its loop, finishes on the old Env,
// so that one must outlive such calls.
Env* install_env(Env* env) { return g_env.exchange(env ? env : &g_posix.env, std::memory_order_acq_rel); }

UniqueFd open_file_at(int dirfd, const std::filesystem::path& name, int flags, mode_t mode) {
  Env& env = current_env();
  for (;;) {
    int fd = env.open_at(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
    // Any result but an interrupted open ends the loop; a failure becomes an invalid UniqueFd with
    // errno left for the caller.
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
    // A write that takes nothing and reports no error would repeat forever, so it is turned into
    // an I/O error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // A short write goes on where it stopped: if 4 of 10 bytes were taken, the next call offers
    // the remaining 6.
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

// Appends to `out` without clearing it, and `limit` counts only the bytes read here. Bytes read
// before an error stay in `out`. Reaching the limit looks the same to the caller as reaching the
// end.
std::error_code read_to_end(int fd, std::string& out, std::size_t limit) {
  char buf[65536];
  std::size_t got = 0;
  while (got < limit) {
    // Never asks for more than the limit leaves: with a limit of 100000, the first read asks for
    // 65536 bytes and, if that is filled, the next for 34464.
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

int rename_new_at(int from_dir, const std::filesystem::path& from, int to_dir, const std::filesystem::path& to) {
  // The kernel checks for an existing entry and moves in one step, so nothing can appear at `to`
  // in between; an entry there gives EEXIST.
  return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE);
}

FileInfo info_of(const struct stat& st) {
  FileInfo i;
  i.type = S_ISREG(st.st_mode)   ? FileType::regular
           : S_ISDIR(st.st_mode) ? FileType::directory
           : S_ISLNK(st.st_mode) ? FileType::symlink
                                 : FileType::other;
  i.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file-type bits and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes 0644.
  i.mode = st.st_mode & 07777;
  i.uid = st.st_uid;
  i.dev = st.st_dev;
  i.ino = st.st_ino;
  // Seconds are widened before multiplying; 2 s and 5 ns give 2000000005.
  i.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return i;
}

base::Result<FileInfo> file_info(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  if (current_env().stat(path.c_str(), &st, follow) != 0) return base::sys_error(errno, "stat {}", path.string());
  return info_of(st);
}

base::Result<FileInfo> fd_info(int fd, std::string_view what) {
  struct stat st {};
  if (current_env().fstat(fd, &st) != 0) return base::sys_error(errno, "stat {}", what);
  return info_of(st);
}

base::Result<FileInfo> file_info_at(int dirfd, const std::filesystem::path& name, bool follow) {
  struct stat st {};
  if (current_env().stat_at(dirfd, name.c_str(), &st, follow) != 0)
    return base::sys_error(errno, "stat {}", name.string());
  return info_of(st);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = file_info(a);
  auto y = file_info(b);
  // Inode numbers are unique only within one device, so both must match.
  return x.ok() && y.ok() && x->dev == y->dev && x->ino == y->ino;
}

FileType file_type(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  if (current_env().stat(path.c_str(), &st, follow) != 0) return FileType::none;
  return info_of(st).type;
}

// With only "/a" present, "/a/b/c" collects "/a/b/c" and then "/a/b", and the second loop creates
// them in reverse, since mkdir needs the parent first. Directories made before a failure are left
// in place.
base::Result<void> make_dirs(const std::filesystem::path& dir, mode_t mode) {
  Env& env = current_env();
  // Walk up to the first name that exists, then create downwards.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    // Normalising keeps a trailing slash, which gives an empty last name. Skipping to the parent
    // keeps the same directory from being collected twice.
    if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) continue;  // "a/b/"
    struct stat st {};
    // Links are followed, so a link to a directory serves as an existing parent.
    if (env.stat(p.c_str(), &st, true) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::sys_error(ENOTDIR, "mkdir {}", dir.string());
      break;
    }
    if (errno != ENOENT) return base::sys_error(errno, "mkdir {}", dir.string());
    missing.push_back(p);
    // The parent of "/" is "/" itself, so without this the walk up would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (env.mkdir(it->c_str(), mode) == 0) continue;
    // The stat below may overwrite errno, and the error to report is mkdir's.
    int err = errno;
    struct stat st {};
    // Another writer made it meanwhile.
    if (err == EEXIST && env.stat(it->c_str(), &st, true) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::sys_error(err, "mkdir {}", it->string());
  }
  return base::ok();
}

int make_dir_at(int dirfd, const std::filesystem::path& name, mode_t mode) {
  return current_env().mkdir_at(dirfd, name.c_str(), mode);
}

base::Result<void> remove_path(const std::filesystem::path& path) {
  Env& env = current_env();
  if (env.unlink(path.c_str()) == 0 || errno == ENOENT) return base::ok();
  // unlink refuses a directory with EISDIR on Linux and EPERM under POSIX; only these two lead on
  // to rmdir, which in turn refuses a directory that still has entries.
  if (errno != EISDIR && errno != EPERM) return base::sys_error(errno, "remove {}", path.string());
  if (env.rmdir(path.c_str()) == 0 || errno == ENOENT) return base::ok();
  return base::sys_error(errno, "remove {}", path.string());
}

base::Result<void> remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  // Looks at the entry itself, so a link to a directory is unlinked and the directory's contents
  // are untouched.
  if (current_env().stat(path.c_str(), &st, false) != 0) {
    if (errno == ENOENT) return base::ok();
    return base::sys_error(errno, "remove {}", path.string());
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (current_env().list_dir(path.c_str(), names) != 0) return base::sys_error(errno, "remove {}", path.string());
    // Children go first, because the final remove_path can remove only an empty directory. Each
    // level of nesting takes one level of recursion.
    for (const std::string& n : names) BASE_TRY(remove_tree(path / n));
  }
  return remove_path(path);
}

base::Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (current_env().list_dir(dir.c_str(), names) != 0) return base::sys_error(errno, "list {}", dir.string());
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::vector<std::string>> list_directory_fd(int dirfd, std::string_view what) {
  std::vector<std::string> names;
  if (current_env().list_dir_fd(dirfd, names) != 0) return base::sys_error(errno, "list {}", what);
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::string resolved;
  if (current_env().real_path(path.c_str(), resolved) != 0) return base::sys_error(errno, "resolve {}", path.string());
  return std::filesystem::path(resolved);
}

void walk_tree(const std::filesystem::path& root, bool follow_links,
               const std::function<Walk(const std::filesystem::path&, const FileInfo&, int depth)>& visit) {
  struct Folder {
    std::filesystem::path path;
    int depth;
  };
  std::vector<Folder> todo{{root, 0}};
  // Holds only folders reached through a link. A folder inside the tree can thus be walked once in
  // its own place and once more through a link.
  std::set<std::pair<dev_t, ino_t>> linked;
  while (!todo.empty()) {
    Folder f = std::move(todo.back());
    todo.pop_back();
    std::vector<std::string> names;
    if (current_env().list_dir(f.path.c_str(), names) != 0) continue;
    std::sort(names.begin(), names.end());
    std::vector<Folder> inner;
    for (const std::string& n : names) {
      std::filesystem::path p = f.path / n;
      struct stat st {};
      // The entry may have gone since the listing; it is passed over without a visit.
      if (current_env().stat(p.c_str(), &st, false) != 0) continue;
      FileInfo info = info_of(st);
      // The visitor sees a link as a link and decides before the target is looked at, so even a
      // link that is not gone into gets its visit.
      Walk w = visit(p, info, f.depth);
      if (w == Walk::stop) return;
      if (w != Walk::descend) continue;
      if (info.type == FileType::symlink && follow_links) {
        // A link is gone into once per folder it names: a loop ends.
        struct stat target {};
        if (current_env().stat(p.c_str(), &target, true) != 0 || !S_ISDIR(target.st_mode)) continue;
        // For a link inside a folder that points back to that folder, the first meeting walks it
        // again and the second finds the pair already in the set and stops there.
        if (!linked.emplace(target.st_dev, target.st_ino).second) continue;
      } else if (info.type != FileType::directory) {
        continue;
      }
      inner.push_back({std::move(p), f.depth + 1});
    }
    // Last pushed is walked first: keep name order.
    for (auto it = inner.rbegin(); it != inner.rend(); ++it) todo.push_back(std::move(*it));
  }
}

base::Result<void> set_mode(const std::filesystem::path& path, mode_t mode) {
  if (current_env().chmod(path.c_str(), mode) != 0) return base::sys_error(errno, "chmod {}", path.string());
  return base::ok();
}

base::Result<void> make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // The target is stored as text and need not exist; a relative one is resolved from the folder
  // that holds the link.
  if (current_env().symlink(target.c_str(), link.c_str()) != 0)
    return base::sys_error(errno, "symlink {}", link.string());
  return base::ok();
}

base::Result<std::filesystem::path> read_link(const std::filesystem::path& link) {
  std::string target;
  if (current_env().readlink(link.c_str(), target) != 0) return base::sys_error(errno, "readlink {}", link.string());
  return std::filesystem::path(target);
}

base::Result<void> make_hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (current_env().link(from.c_str(), to.c_str()) != 0) return base::sys_error(errno, "link {}", to.string());
  return base::ok();
}

base::Result<std::filesystem::path> self_executable() { return read_link("/proc/self/exe"); }

base::Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  UniqueFd in = open_file(from, O_RDONLY);
  if (!in) return base::sys_error(errno, "read {}", from.string());
  // The mode counts only when the file is created, and the umask is applied to it; an existing
  // file keeps its permissions.
  UniqueFd out = open_file(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return base::sys_error(errno, "write {}", to.string());
  char buf[65536];
  for (;;) {
    ssize_t n = read_some(in.get(), buf, sizeof buf);
    if (n < 0) return base::sys_error(errno, "read {}", from.string());
    if (n == 0) break;
    if (auto ec = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))))
      return base::sys_error(ec.value(), "write {}", to.string());
  }
  // Some file systems report a failed write only at close, so the descriptor is closed here by
  // hand and its result checked before success is returned.
  if (out.reset() != 0) return base::sys_error(errno, "write {}", to.string());
  return base::ok();
}

}  // namespace base::files
