#pragma once
// App names and per-app launchers. A command started for a named app runs
// through a launcher of that name (`apps/{N}` in the runner home, a hard (else
// symbolic) link to this executable; at most kMaxLaunchers of them) started as
// `__hold`, so that the process's name and `/proc/{pid}/exe` are the app's,
// not the daemon's, in process lists. A launcher bundle `apps/{N}.app` that an
// older version left goes when the name's launcher is made.
//
// `launcher` builds nothing until `hold_from_args` has marked this process as
// one that serves the hidden modes (the shipped executable does at start).
// Thread safety: any thread; launcher builds within one process are
// serialised by one lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace runner::app {

inline constexpr std::size_t kMaxAppNameChars = 48;
// Launchers kept in the runner home; a new name past them runs unwrapped.
inline constexpr std::size_t kMaxLaunchers = 32;

// The trimmed name; none for an empty name or the tool's own name.
base::Result<std::optional<std::string>> validate(std::string_view name);

// The program to start and the arguments to put before the program's own:
// (launcher, ["__hold", program]) when a launcher for `app` can be had,
// else (program, []). Never fails.
std::pair<std::string, std::vector<std::string>> wrap(const std::string& program,
                                                      const std::optional<std::string>& app);

// The launcher executable for app `name` (built or rebuilt when missing or
// out of date), or none: the command then runs unwrapped; a failed build says
// why on standard error.
std::optional<std::filesystem::path> launcher(const std::string& name);

// The hidden-modes flag.
void mark_hidden_modes();
bool hidden_modes();

}  // namespace runner::app
