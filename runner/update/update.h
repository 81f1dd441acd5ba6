#pragma once
// Self-update: find the latest release on the release location, download the
// executable and its SHA-256 file, check both, test-run the new executable,
// rename it over the running one and arrange for the daemon to come back.
//
// The release location is `TAVIK_RELEASES_BASE` when set and not empty, else the
// brand's `releases`. It and every redirect must be https; plain http is taken
// only for loopback hosts (tests). Nothing changes on disk until the download
// has been checked; a failed test run or rename removes the staging file and
// keeps the old executable.
//
// The network steps run on a small pool of their own threads and are awaited,
// so they never block the caller's runtime. No state between calls.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "runner/brand/brand.h"

namespace runner::update {

struct ReleaseCheck {
  std::string current;  // the running version
  std::string latest;   // the newest release, without its "v"
  bool newer = false;   // latest > current
};

// The release location without trailing "/"; the refusal
// "{display_name} is updated with the app it came with, not on its own" when none.
base::Result<std::string> release_base();

// Whether `url` may be fetched: https, or http to a loopback host.
bool allowed_url(std::string_view url);

// The leading dot-separated numbers of a version text, up to the first part
// that is not one ("1.2.x.4" reads as {1, 2}).
std::vector<std::uint64_t> parse(std::string_view version);
// True when `candidate` reads greater than `reference`; a longer list with an
// equal prefix is greater.
bool newer(std::string_view candidate, std::string_view reference);

// The brand's product version, else the runner's own.
std::string running_version();
// "{os}-{arch}" of this build: "linux-x64", "darwin-arm64", ...
std::string target_label();

// The latest release from `{base}/latest` (its Location header, not followed).
boost::asio::awaitable<base::Result<ReleaseCheck>> check_latest();

// Downloads release `version` with its checksum, checks it, test-runs it and
// renames it over the running executable. The replaced executable's canonical path.
boost::asio::awaitable<base::Result<std::filesystem::path>> download_and_replace(std::string version);

// The same, replacing `target` (a canonical executable path): the part the
// tests and the benchmark drive directly.
boost::asio::awaitable<base::Result<std::filesystem::path>> download_and_replace_at(std::string version,
                                                                                    std::filesystem::path target);

// Makes `staging` executable, runs it with "--version" (bounded in time and
// output), and renames it onto `target` when it prints `version`.
boost::asio::awaitable<base::Result<void>> install_checked(std::filesystem::path staging,
                                                           const runner::brand::Brand& brand, std::string version,
                                                           std::filesystem::path target);

// Asks the local daemon of this runner home to stop (unless the autostart service
// runs it) and waits for it to go. Never fails.
boost::asio::awaitable<void> stop_daemon();
// Waits up to about 10 seconds for `pid` to end.
boost::asio::awaitable<void> wait_for_exit(pid_t pid);

// The daemon options a relaunch keeps from this process's command line:
// `--parent-pid` and `--port` with their values, in the order given.
std::vector<std::string> kept_daemon_args(const std::vector<std::string>& argv);

// Starts a detached shell that, once this daemon has stopped, starts the new
// executable again (through the autostart service when it runs this process),
// with the output going to the daemon log. `exe` is the program to start: the
// path `download_and_replace` gave (once the old file is renamed over, this
// process's own executable reads as deleted); none: this process's.
base::Result<void> relaunch_after_exit(std::optional<std::filesystem::path> exe = std::nullopt);

}  // namespace runner::update
