#pragma once
// Crash-safe replacement of a whole file.
//
// write_atomic writes the bytes to a fresh temporary file beside the target
// (never reused, never followed if something else sits at its name), syncs it,
// renames it over the target and syncs the directory, so a reader or a crash
// sees either the old file or the new one whole. Any failure removes the
// temporary file and leaves the target untouched. Once the rename is done the
// file is replaced: a directory that cannot be synced after it is no failure
// (the new file is in place; only a crash could still bring back the old one)
// and is reported to the caller apart, for a log line. Safe to call from any
// thread; concurrent writers of one target never collide on a temporary name,
// and the last rename wins.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace base::files {

struct WriteFailure {
  enum class Step {
    open_temp,  // the temporary file could not be created
    write,      // writing the bytes failed
    sync,       // fsync of the temporary file failed
    rename,     // moving the temporary file over the target failed
  };
  Step step;
  std::filesystem::path path;  // the temporary path, or the target for rename
  std::error_code error;
};

// Success, or the step that failed.
using WriteResult = base::Result<void, WriteFailure>;

// Unique temporary name beside `target`: its file name with the extension
// replaced by "tmp" + pid + "-" + a per-process counter + "-" + random hex
// ("config.json" -> "config.tmp4242-7-1f9c03ab").
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Removes the temporary files that writers killed mid-write left in `dir`: names
// of the `temp_path_for` form whose pid no longer runs. A running writer's
// temporaries are left alone. Returns how many were removed; never fails.
std::size_t remove_stale_temps(const std::filesystem::path& dir);

// Replaces `target` with exactly `data`; the new file gets `mode`.
// Creates no directory. Fails with the step that failed. When
// the directory could not be synced after the rename, `unsynced_dir` (if
// given) gets that error; it is cleared otherwise.
WriteResult write_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0600,
                         std::error_code* unsynced_dir = nullptr);

// The same through a temporary path chosen by the caller (tests, or callers
// that need a fixed name). The temporary is created exclusively and never
// through a symlink.
WriteResult write_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view data, mode_t mode = 0600, std::error_code* unsynced_dir = nullptr);

// The same replacement without any sync: every reader still sees the old file
// or the new one whole, but a crash of the machine may leave the old one, or
// an empty or torn one. Only for files that describe a live process (a crash
// makes them stale anyway, and their readers take a bad one for none), where
// a sync would only slow the path a person waits on. Fails at the same steps
// as write_atomic, never at `sync`.
WriteResult write_atomic_unsynced(const std::filesystem::path& target, std::string_view data, mode_t mode = 0600);

// "open_temp", "write", ... for messages and tests.
const char* step_name(WriteFailure::Step step);

}  // namespace base::files
