#pragma once
// The file tools behind `fs.read`, `fs.write`, `fs.edit` and `fs.stat`, for
// every caller: the daemon's port, the built-in `read` / `write` / `edit`
// tools and the desktop core. Parameters are the request's JSON object; the
// results are the wire results.
//
// `read_file`, `write_file`, `edit_file`, `stat_path` and `write_atomic` block
// on the file system (a whole file of up to 100 MB for base64 reads, edits and
// writes): run them on `file_pool()` (as `fs_call` does) or another blocking
// pool, never on a runtime thread. They assume the caller applied the access
// rules and resolve their own `path`. No locks: callers serialise writes
// (the daemon's one-permit file-write lock). Any thread.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/blocking.h"
#include "base/error.h"
#include "base/files/unique_fd.h"
#include "runner/config/config.h"
#include "runner/config/session_params.h"
#include "runner/machine/write_budget.h"

namespace runner::machine {

// Largest file read whole and largest content written ("100 MB" in messages).
inline constexpr std::uint64_t kMaxFileBytes = 104857600;
// Most text one text-mode read returns.
inline constexpr std::size_t kMaxTextOutput = 65536;

// What a file tool opened: the kernel's name for it (links resolved at the
// moment of opening) and fstat's answer. For a write, the folder opened and
// the name the new file takes in it, with what sits at that name now (nothing
// when `st_ino` is 0).
struct Opened {
  std::filesystem::path real;
  struct stat st {};
};
// A check of what was opened, before a byte is read or written: a link
// flipped after the path was judged, a second name of a protected file.
using OpenedCheck = std::function<base::Result<void>(const Opened&)>;
// `check_hub_path` and `check_hub_file` on what a hub's `operation` opened;
// nothing for a local caller.
OpenedCheck hub_file_check(const config::Origin& origin, std::string operation);
// The same for a hub's write, and `check_hub_write` too unless the person
// allowed a login-time file (`login_time_allowed`).
OpenedCheck hub_write_check(const config::Config& cfg, const config::Origin& origin, std::string operation,
                            bool login_time_allowed);

// {content, size, offset, lines, next_offset, truncated} ("utf8") or
// {content_base64, size} (base64, the default).
base::Result<nlohmann::json> read_file(const nlohmann::json& params, const OpenedCheck& opened = {});
// {size}; exactly one of `content` and `content_base64`. `guard` is asked
// for the bytes before any is written, `target` judges where they go.
base::Result<nlohmann::json> write_file(const nlohmann::json& params, const WriteGuard& guard = {},
                                        const OpenedCheck& target = {});
// {size, replacements: 1}; `old_text` must occur exactly once (overlaps count).
// `guard` is asked for the whole new file, which replaces the old.
base::Result<nlohmann::json> edit_file(const nlohmann::json& params, const OpenedCheck& opened = {},
                                       const WriteGuard& guard = {}, const OpenedCheck& target = {});
// {exists, is_file, is_dir[, size]}; `opened` judges what the path names.
base::Result<nlohmann::json> stat_path(const nlohmann::json& params, const OpenedCheck& opened = {});

// The folder a file is about to be written into, opened once (missing folders
// made one name at a time, never through a link) and judged by `check` as the
// file's place (`Opened::real` the folder's real path with the file's name)
// before anything is made. `in` reaches that very folder (through the open
// descriptor) whatever its path names later.
struct TargetDir {
  base::files::UniqueFd fd;
  std::filesystem::path in;
};
base::Result<TargetDir> open_target_dir(const std::filesystem::path& target, const OpenedCheck& check);

// Replaces `target` whole: a fresh ".{name}.tavik-{uuid}" beside it (0600, or
// the old file's permission bits), synced, renamed over it. The folder is
// opened once (missing ones made one name at a time, never through a link)
// and judged by `check` before anything is made; the file is made and
// renamed inside that opened folder, whatever its path names by then. A
// failure leaves the target as it was.
base::Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                const OpenedCheck& check = {});

// The shared pool the file tools run on.
base::async::BlockingPool& file_pool();

// The `fs.*` methods for one request: the access rules (for hubs also
// `check_hub_path` on `path`, `check_hub_write` on a write's and
// `check_hub_file` on the opened file, and `writes` on what a write stores),
// then the operation on `file_pool()`; "exec" runs one command to its end on a
// table of its own. Takes no lock of its own: the caller holds the file-write
// lock for "fs.write" and "fs.edit". Without `writes` a hub below `full` may not write.
boost::asio::awaitable<base::Result<nlohmann::json>> fs_call(std::string method, nlohmann::json params,
                                                             config::Config cfg, config::Origin origin,
                                                             std::shared_ptr<WriteBudget> writes = {});

}  // namespace runner::machine
