#pragma once
// Load-change-save of `config.json` under an exclusive lock on `config.json.lock`.
//
// The command line, the desktop core and the daemon's pairing all rewrite the
// whole file; without the lock the last writer wins and can drop a freshly
// paired token whose code is already spent. Every writer of the file goes
// through `update_config`, so the read and the write of one change never
// interleave with another change.
//
// Thread safety: any thread; the lock is an advisory `flock` shared with other
// processes (and with other descriptors of this process).
#include <chrono>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "runner/config/config.h"

namespace runner::config {

// Answers whether to save; an error leaves the file as it was.
using ConfigChange = std::function<base::Result<bool>(Config&)>;

// The lock file beside `file` ("config.json" gives "config.json.lock").
std::filesystem::path config_lock_path(const std::filesystem::path& file);

// Takes the lock (waiting at most `wait`), loads `file`, applies `change` and
// saves when it answers true; answers the configuration as it now stands.
// Errors: "config.json is locked by another process" after the wait, the
// lock file's own error, or those of load, change and save.
base::Result<Config> update_config(const std::filesystem::path& file, const ConfigChange& change,
                                   std::chrono::milliseconds wait = std::chrono::seconds(10));
// The same on the runner home's `config.json`.
base::Result<Config> update_config(const ConfigChange& change);

}  // namespace runner::config
