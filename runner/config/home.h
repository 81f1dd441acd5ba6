#pragma once
// The runner home and the private files in it.
//
// Everything the runner stores lies in one directory, `home()`. Files in it
// are written whole through `write_private` (owner-only, atomic, synced), and
// the directory itself is created owner-only by `create_home`. None of these
// keep state; any thread may call them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/files/read_file.h"
#include "base/files/unique_fd.h"

namespace runner::config {

// `TAVIK_HOME` when set to valid UTF-8 (the empty text counts: it means the
// current directory), else the brand's home, else ".tavik" in the user's home
// directory ("." when the system knows none). Worked out on every call.
std::filesystem::path home();

// Creates `dir` and its missing parents, each new one with mode 0700.
// An existing directory is left as it is. The empty path is the current
// directory and needs nothing.
base::Result<void> create_private_dirs(const std::filesystem::path& dir);

// Replaces `path` with exactly `data`, mode 0600, through a fresh temporary
// file beside it that is synced and renamed over it; a reader sees the old
// file or the new one whole. Creates no directory. Errors: "write {temp}"
// when the temporary can't be created or synced, the system error alone when
// a write fails, "write {path}" when the rename fails. The temporary never
// outlives a failure. A directory that cannot be synced after the rename is a
// WARN line in the daemon log, not a failure: the file was replaced.
base::Result<void> write_private(const std::filesystem::path& path, std::string_view data);

// The same without any sync (base::files::write_atomic_unsynced): still whole
// for every reader, not kept through a crash of the machine. For a file that
// describes this live process, such as `daemon.json`.
base::Result<void> write_private_unsynced(const std::filesystem::path& path, std::string_view data);

// The bound of a settings file the runner reads (config.json, hub.json, state
// files): far above any real one.
inline constexpr std::size_t kSettingsFileLimit = 16u << 20;
// The bound of a record file (sessions.json, a session's history): what the
// largest home holds, with room, and still a bound on what one read takes.
inline constexpr std::size_t kRecordsFileLimit = 1u << 30;

// The whole file as UTF-8 text, read by base::files::read_stored_file: never
// blocks on a FIFO, refuses anything but a regular file of at most `limit`
// bytes. Errors: "read {path}" with the system error or the reason, or with
// "stream did not contain valid UTF-8".
base::Result<std::string> read_text_file(const std::filesystem::path& file, std::size_t limit = kSettingsFileLimit,
                                         base::files::Links links = base::files::Links::follow);

// `daemon.log` in the runner home.
std::filesystem::path log_path();
// Opens `daemon.log` for appending (created 0600; an existing file is narrowed to 0600).
base::Result<base::files::UniqueFd> open_log();
// The size at which `daemon.log` moves to `daemon.log.1`: a day's worth of a
// busy daemon's lines, and with the one older generation at most about 20 MiB
// of the person's disk, whatever the daemon is made to log.
inline constexpr std::uint64_t kLogCap = 10u << 20;
// Keeps the log, which is this process's standard error, under kLogCap (see
// base::log::rotate_at); a new `daemon.log` is opened as `open_log` does.
void keep_log_under_cap();

// Defaults of the configuration records.
inline const char* default_protocol() { return "acp"; }
inline const char* default_transport() { return "ws"; }

}  // namespace runner::config
