#pragma once
// Installed apps of a Linux desktop: the `.desktop` entries of the XDG data
// directories, and starting one from its `Exec` line without a shell.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::computer::entries {

struct Entry {
  std::string id;    // the desktop file id, "org.example.App.desktop"
  std::string name;  // Name=
  std::vector<std::string> argv;  // Exec= split, field codes removed
  std::string wm_class;           // StartupWMClass=, "" when none
};

// Bounds on what the lookup reads.
inline constexpr std::size_t kMaxFiles = 4096;      // `.desktop` files read
inline constexpr std::size_t kMaxVisited = 16384;   // folder entries looked at
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
inline constexpr int kMaxDepth = 4;

// An Exec value (already unescaped as a key-file string) split into
// arguments by the desktop-entry quoting rules, field codes dropped.
base::Result<std::vector<std::string>> split_exec(std::string_view exec);

// One file's entry; none for a file that is not a shown, usable application.
// The error is for an entry that is malformed.
base::Result<std::optional<Entry>> parse(std::string_view id, std::string_view text);

// The `applications` folders in lookup order: $XDG_DATA_HOME (default
// ~/.local/share), then each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::string> application_dirs();
// Every usable entry; the first file of an id wins, a hidden one masks the rest.
std::vector<Entry> installed();

// Starts the entry in a process group of its own with only the standard
// streams (stdin from /dev/null); returns that group's id.
base::Result<pid_t> launch(const Entry& e);

}  // namespace runner::computer::entries
