#pragma once
// The one door to the file system. Every open, read, write, sync, rename,
// mkdir, unlink, stat and directory read of the host's and the desktop core's
// files passes through the process's Env, so a test can make any single step
// fail on purpose (a full disk, an I/O error, a refused permission) and see
// what the caller reports, without a faulty disk or a filtered child process,
// or run a whole suite on files that live only in memory. The product only
// ever runs the POSIX Env; the others live in test targets
// (base/files/tests/fault_env.h, base/files/tests/memory_env.h).
//
// The few raw calls left outside (after fork in a child, inside a fatal-signal
// handler, the kernel's own files under /proc and /sys) say why at the call;
// testing/tree's RawCalls test holds the list.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/files/unique_fd.h"

namespace base::files {

// System-call shapes: -1 (or a negative count) with errno set on failure.
// A descriptor an Env did not open (a pipe, a socket) reaches the system.
class Env {
 public:
  virtual ~Env() = default;
  // `dirfd` is AT_FDCWD for a path alone.
  virtual int open_at(int dirfd, const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* data, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  // lseek(2) and ftruncate(2) on a descriptor of this Env.
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  // futimens(2): access and modification times (UTIME_NOW, UTIME_OMIT).
  virtual int futimens(int fd, const struct timespec times[2]) = 0;
  // flock(2): LOCK_EX / LOCK_UN, with LOCK_NB.
  virtual int flock(int fd, int op) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  // stat(2), or lstat(2) when `follow` is false.
  virtual int stat(const char* path, struct stat* st, bool follow) = 0;
  // The same for `name` relative to the open directory `dirfd` (fstatat(2)).
  virtual int stat_at(int dirfd, const char* name, struct stat* st, bool follow) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int mkdir_at(int dirfd, const char* path, mode_t mode) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int rmdir(const char* path) = 0;
  // The entries of a directory, "." and ".." left out, in no order.
  virtual int list_dir(const char* path, std::vector<std::string>& names) = 0;
  // The same for an open directory; `dirfd` stays open and can be listed again.
  virtual int list_dir_fd(int dirfd, std::vector<std::string>& names) = 0;
  virtual int chmod(const char* path, mode_t mode) = 0;
  virtual int symlink(const char* target, const char* link) = 0;
  // link(2): a second name for a file; never replaces what is at `to`.
  virtual int link(const char* from, const char* to) = 0;
  // readlink(2) into `target` (whole, however long).
  virtual int readlink(const char* path, std::string& target) = 0;
  // realpath(3): the absolute path with every link, "." and ".." resolved;
  // every component must exist.
  virtual int real_path(const char* path, std::string& resolved) = 0;
};

// Every call passed to another Env: a test's Env overrides the few calls it
// changes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }
  int open_at(int dirfd, const char* path, int flags, mode_t mode) override {
    return target_.open_at(dirfd, path, flags, mode);
  }
  int close(int fd) override { return target_.close(fd); }
  ssize_t read(int fd, void* data, std::size_t size) override { return target_.read(fd, data, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return target_.write(fd, data, size); }
  int fsync(int fd) override { return target_.fsync(fd); }
  int fstat(int fd, struct stat* st) override { return target_.fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return target_.fchmod(fd, mode); }
  off_t lseek(int fd, off_t offset, int whence) override { return target_.lseek(fd, offset, whence); }
  int ftruncate(int fd, off_t length) override { return target_.ftruncate(fd, length); }
  int futimens(int fd, const struct timespec times[2]) override { return target_.futimens(fd, times); }
  int flock(int fd, int op) override { return target_.flock(fd, op); }
  int rename(const char* from, const char* to) override { return target_.rename(from, to); }
  int stat(const char* path, struct stat* st, bool follow) override { return target_.stat(path, st, follow); }
  int stat_at(int dirfd, const char* name, struct stat* st, bool follow) override {
    return target_.stat_at(dirfd, name, st, follow);
  }
  int mkdir(const char* path, mode_t mode) override { return target_.mkdir(path, mode); }
  int mkdir_at(int dirfd, const char* path, mode_t mode) override { return target_.mkdir_at(dirfd, path, mode); }
  int unlink(const char* path) override { return target_.unlink(path); }
  int rmdir(const char* path) override { return target_.rmdir(path); }
  int list_dir(const char* path, std::vector<std::string>& names) override { return target_.list_dir(path, names); }
  int list_dir_fd(int dirfd, std::vector<std::string>& names) override { return target_.list_dir_fd(dirfd, names); }
  int chmod(const char* path, mode_t mode) override { return target_.chmod(path, mode); }
  int symlink(const char* target, const char* link) override { return target_.symlink(target, link); }
  int link(const char* from, const char* to) override { return target_.link(from, to); }
  int readlink(const char* path, std::string& target) override { return target_.readlink(path, target); }
  int real_path(const char* path, std::string& resolved) override { return target_.real_path(path, resolved); }

 private:
  Env& target_;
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
// `from` in the open folder `from_dir` to `to` in `to_dir`, never over an
// entry already there (renameat2 with RENAME_NOREPLACE): 0, or -1 with errno.
int rename_new_at(int from_dir, const std::filesystem::path& from, int to_dir, const std::filesystem::path& to);

// What a path names. `none` when nothing is there or it cannot be looked at.
enum class FileType { none, regular, directory, symlink, other };
struct FileInfo {
  FileType type = FileType::none;
  std::uint64_t size = 0;
  mode_t mode = 0;  // the permission bits
  uid_t uid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;  // since the epoch
};
FileInfo info_of(const struct stat& st);
// stat (or lstat, `follow` false). Error: "stat {path}" over the system error.
base::Result<FileInfo> file_info(const std::filesystem::path& path, bool follow = true);
// The same on an open descriptor. Error: "stat {what}".
base::Result<FileInfo> fd_info(int fd, std::string_view what);
// The same for `name` in an open directory. Error: "stat {name}".
base::Result<FileInfo> file_info_at(int dirfd, const std::filesystem::path& name, bool follow = true);
// True when both paths name one file (the same device and inode, links
// followed); false when either cannot be looked at.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// The type alone; `none` for a missing path and for one that cannot be looked at.
FileType file_type(const std::filesystem::path& path, bool follow = true);
inline bool path_exists(const std::filesystem::path& p) { return file_type(p) != FileType::none; }
inline bool is_dir(const std::filesystem::path& p) { return file_type(p) == FileType::directory; }
inline bool is_file(const std::filesystem::path& p) { return file_type(p) == FileType::regular; }

// Creates `dir` and every missing parent; a directory already there is no
// error, anything else at one of the names is. Error: "mkdir {path}".
base::Result<void> make_dirs(const std::filesystem::path& dir, mode_t mode = 0755);
// mkdir(2) of `name` in an open directory: 0, or -1 with errno.
int make_dir_at(int dirfd, const std::filesystem::path& name, mode_t mode);
// Removes a file, a symlink (never what it points to) or an empty directory;
// nothing there is no error. Error: "remove {path}".
base::Result<void> remove_path(const std::filesystem::path& path);
// Removes `path` and, for a directory, everything under it, never following a
// link; nothing there is no error. Error: the first entry that would not go.
base::Result<void> remove_tree(const std::filesystem::path& path);
// The names in `dir`, sorted. Error: "list {path}".
base::Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir);
// The names in the open directory `dirfd`, sorted. Error: "list {what}".
base::Result<std::vector<std::string>> list_directory_fd(int dirfd, std::string_view what);
// `path` absolute with every link, "." and ".." resolved (all of it must
// exist). Error: "resolve {path}".
base::Result<std::filesystem::path> real_path(const std::filesystem::path& path);
// A walk of the tree under `root` (not `root` itself), folder by folder in
// name order, on an explicit stack (no depth costs the caller's stack). `visit`
// gets each entry's path, what it is (a link as a link) and its depth (0 for
// the entries of `root`), and says whether to go on into it when it is a
// folder, or to stop the walk. A link to a folder is gone into only with
// `follow_links`, once per folder it names. A folder that cannot be listed is
// passed over.
enum class Walk { descend, skip, stop };
void walk_tree(const std::filesystem::path& root, bool follow_links,
               const std::function<Walk(const std::filesystem::path&, const FileInfo&, int depth)>& visit);
// chmod(2). Error: "chmod {path}".
base::Result<void> set_mode(const std::filesystem::path& path, mode_t mode);
// A symlink at `link` naming `target`. Error: "symlink {link}".
base::Result<void> make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);
// What the symlink at `link` names. Error: "readlink {link}".
base::Result<std::filesystem::path> read_link(const std::filesystem::path& link);
// A hard link `to` naming the file at `from`. Error: "link {to}".
base::Result<void> make_hard_link(const std::filesystem::path& from, const std::filesystem::path& to);
// The running program's own file, as the kernel names it (/proc/self/exe).
base::Result<std::filesystem::path> self_executable();
// Copies the bytes of `from` to a new or truncated `to` with `mode`. Errors:
// "read {from}", "write {to}".
base::Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             mode_t mode = 0644);

}  // namespace base::files
