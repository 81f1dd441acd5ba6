#pragma once
// Installed apps of a Linux desktop (base/xdg reads their `.desktop` entries),
// and starting one from its `Exec` line without a shell.
#include <sys/types.h>

#include <vector>

#include "base/error.h"
#include "base/xdg/desktop_entry.h"

namespace runner::computer::entries {

using Entry = base::xdg::Entry;

// Every usable entry of the applications folders (base::xdg::installed).
std::vector<Entry> installed();

// Starts the entry in a process group of its own with only the standard
// streams (stdin from /dev/null); returns that group's id.
base::Result<pid_t> launch(const Entry& e);

}  // namespace runner::computer::entries
