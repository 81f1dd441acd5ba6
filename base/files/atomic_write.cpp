/*
 * Replaces a file's contents by writing a fresh temporary beside it and renaming that over the
 * target, so a reader sees either the old file or the complete new one. The public writers differ
 * in whether they sync and who names the temporary, and all end in replace_via. Temporary names
 * carry the writer's pid, which lets remove_stale_temps later delete those whose process is gone.
 * The name format is thus shared by temp_path_for and temp_writer_pid, and must change in both.
 */
#include "base/files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <random>

#include "base/files/env.h"
#include "base/files/unique_fd.h"

namespace base::files {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Separates names made by threads of one process; only uniqueness matters, so relaxed ordering is
// enough.
std::atomic<unsigned long> g_counter{0};

unsigned random_word() {
  // Only needs to make names unlikely to collide across processes that share
  // a pid namespace-wise (containers) or restart; O_EXCL guards correctness.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<unsigned>(gen());
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd = open_file(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return last_error();
  std::error_code ec = sync_fd(fd.get());
  // Some file systems cannot sync a directory at all; that is no lost write.
  if (ec == std::errc::invalid_argument || ec == std::errc::not_supported) return {};
  return ec;
}

}  // namespace

const char* step_name(WriteFailure::Step step) {
  switch (step) {
    case WriteFailure::Step::open_temp: return "open_temp";
    case WriteFailure::Step::write: return "write";
    case WriteFailure::Step::sync: return "sync";
    case WriteFailure::Step::rename: return "rename";
  }
  return "?";
}

// The extension is replaced, not appended: "d/a.json" may become "d/a.tmp412-7-00c0ffee". Staying
// in the target's directory keeps the later rename within one directory.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "tmp%ld-%lu-%08x", static_cast<long>(::getpid()),
                g_counter.fetch_add(1, std::memory_order_relaxed), random_word());
  std::filesystem::path temp = target;
  temp.replace_extension(tail);
  return temp;
}

namespace {

// The writer's pid when `name` has the temporary form "<stem>.tmp<pid>-<n>-<hex8>".
std::optional<long> temp_writer_pid(const std::string& name) {
  // Searches from the right, since the stem may itself contain ".tmp". For "a.tmp412-7-00c0ffee"
  // the rest splits at its first two hyphens into 412, 7 and 00c0ffee, giving pid 412.
  auto dot = name.rfind(".tmp");
  if (dot == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(dot + 4);
  auto digits = [](std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto d1 = rest.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = rest.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  std::string_view pid = rest.substr(0, d1), n = rest.substr(d1 + 1, d2 - d1 - 1), hex = rest.substr(d2 + 1);
  // At most nine digits keeps the value below 2^31, so neither stol nor the cast to pid_t can
  // overflow.
  if (!digits(pid) || pid.size() > 9 || !digits(n) || hex.size() != 8 ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return std::stol(std::string(pid));
}

// Signal 0 only probes for existence; EPERM means the process exists but belongs to another user,
// so it counts as alive.
bool pid_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

std::size_t remove_stale_temps(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  auto names = list_directory(dir);
  if (!names.ok()) return 0;
  for (const std::string& name : *names) {
    auto pid = temp_writer_pid(name);
    // A live writer may still be about to rename its file, so that file is left; this covers the
    // current process too.
    if (!pid || pid_alive(*pid)) continue;
    std::filesystem::path p = dir / name;
    if (file_type(p, false) != FileType::regular) continue;
    if (current_env().unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

WriteResult replace_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                        std::string_view data, mode_t mode, bool durable,
                                        std::error_code* unsynced_dir) {
  using Step = WriteFailure::Step;
  if (unsynced_dir) unsynced_dir->clear();
  UniqueFd fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  // Returns without the clean-up in fail: a file already at this name was not created here and
  // must not be unlinked.
  if (!fd) return WriteFailure{Step::open_temp, temp, last_error()};

  // Callers pass last_error() as an argument, so errno is captured before the close and unlink
  // here can overwrite it.
  auto fail = [&](Step step, const std::filesystem::path& path, std::error_code ec) {
    fd.reset();
    current_env().unlink(temp.c_str());
    return WriteFailure{step, path, ec};
  };
  // The umask may have narrowed the mode: set it exactly, but only when it
  // differs, since a needless change of the inode costs the sync below time.
  Env& env = current_env();
  struct stat st {};
  if (env.fstat(fd.get(), &st) != 0) return fail(Step::open_temp, temp, last_error());
  if ((st.st_mode & 07777) != (mode & 07777) && env.fchmod(fd.get(), mode) != 0)
    return fail(Step::open_temp, temp, last_error());
  if (auto ec = write_all(fd.get(), data)) return fail(Step::write, temp, ec);
  // The data must reach the disk before the rename; otherwise a crash could leave the target name
  // pointing at incomplete contents.
  if (durable)
    if (auto ec = sync_fd(fd.get())) return fail(Step::sync, temp, ec);
  // Closing can report a delayed write error, so it is checked while the old target is still
  // intact. EINTR is tolerated because Linux has released the descriptor by then.
  if (fd.reset() != 0 && errno != EINTR) return fail(Step::write, temp, last_error());
  if (rename_file(temp, target) != 0) return fail(Step::rename, target, last_error());
  if (!durable) return {};
  // Replaced: a failed directory sync only leaves durability in doubt.
  if (auto ec = sync_directory(target.parent_path()); ec && unsynced_dir) *unsynced_dir = ec;
  return {};
}

WriteResult replace(const std::filesystem::path& target, std::string_view data, mode_t mode,
                                    bool durable, std::error_code* unsynced_dir) {
  // A name already taken (a stale file, a planted symlink) is never reused:
  // try a few fresh names before giving up.
  WriteResult result;
  for (int attempt = 0; attempt < 4; ++attempt) {
    result = replace_via(target, temp_path_for(target), data, mode, durable, unsynced_dir);
    // Only a name collision is worth another try; other failures return at once, and a fourth
    // collision returns its file_exists error.
    if (result.ok() || result.error().step != WriteFailure::Step::open_temp ||
        result.error().error != std::errc::file_exists)
      return result;
  }
  return result;
}

}  // namespace

WriteResult write_atomic_via(const std::filesystem::path& target,
                                             const std::filesystem::path& temp,
                                             std::string_view data, mode_t mode,
                                             std::error_code* unsynced_dir) {
  // The caller chose the name, so there is a single attempt, and an existing file there is an
  // open_temp failure.
  return replace_via(target, temp, data, mode, true, unsynced_dir);
}

WriteResult write_atomic(const std::filesystem::path& target,
                                         std::string_view data, mode_t mode,
                                         std::error_code* unsynced_dir) {
  return replace(target, data, mode, true, unsynced_dir);
}

WriteResult write_atomic_unsynced(const std::filesystem::path& target,
                                                  std::string_view data, mode_t mode) {
  return replace(target, data, mode, false, nullptr);
}

}  // namespace base::files
