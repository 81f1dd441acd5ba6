#pragma once
// The file download of the built-in `write` tool: one GET streamed into a
// temporary file beside the target (".{name}.tavik-{uuid}", 0600, created
// exclusively), synced, then renamed over the target, or hard-linked when an
// existing file must not be replaced. Redirects are never followed; only a
// 200 is accepted; at most `max_bytes` bytes ever reach the disk. A failure or
// a dropped call removes the temporary file and leaves the target as it was.
//
// Plain http is accepted only from local callers, and only to this machine
// (localhost, 127.0.0.1, [::1]); a hub must name an https URL, so it cannot
// reach services that listen on this machine's loopback.
//
// Any number of downloads may run at once; each has its own client and thread.
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/config/tool_params.h"
#include "runner/machine/files.h"
#include "runner/machine/write_budget.h"

namespace runner::machine::download {

using config::FileDownload;

// The download URL rule for a caller: "invalid download URL" or "expected an
// HTTPS download URL".
base::Result<void> download_url(std::string_view url, bool local_caller);

// "stat {path}" / "write {path}" around a system error.
base::Error stat_context(int err, const std::filesystem::path& path);
base::Error write_context(int err, const std::filesystem::path& path);

// {path, size, overwritten[, etag][, content_type]}. `target` is absolute and
// has passed the caller's path rules. `guard` is asked for each piece before
// it is written (and for a declared length before the body starts); its
// refusal fails the download. `check` judges the target's folder once opened
// (see `open_target_dir`).
boost::asio::awaitable<base::Result<nlohmann::json>> download_file(FileDownload download,
                                                                   std::filesystem::path target,
                                                                   bool local_caller, WriteGuard guard = {},
                                                                   OpenedCheck check = {});

}  // namespace runner::machine::download
