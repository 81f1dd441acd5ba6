#pragma once
// The desktop entries of a Linux desktop: how its installed apps are named and
// started. One reader for every module that looks an app up: the computer
// layer's app list, the agents' desktop apps, the update window's app.
//
// Reads files only where a function says so: regular files only (a link is
// followed), at most kMaxFileBytes each. Any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::xdg {

inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
// Bounds on a walk of the applications folders.
inline constexpr std::size_t kMaxFiles = 4096;     // `.desktop` files read
inline constexpr std::size_t kMaxVisited = 16384;  // folder entries looked at
inline constexpr int kMaxDepth = 4;

// The keys of the [Desktop Entry] group, string escapes undone; the first of
// each key wins, localised keys (Name[de]) are not these.
struct Fields {
  std::optional<std::string> type, name, exec, try_exec, hidden, no_display, wm_class;
};
// Every other group is passed over; none when there is no [Desktop Entry].
std::optional<Fields> read_fields(std::string_view text);

// An Exec value split into arguments by the desktop-entry quoting rules, field
// codes dropped and "%%" read as "%". Errors: an open quote, an unknown field
// code, no program.
base::Result<std::vector<std::string>> split_exec(std::string_view exec);

struct Entry {
  std::string id;                 // the desktop file id, "org.example.App.desktop"
  std::string name;               // Name=, else the id
  std::vector<std::string> argv;  // Exec= split
  std::string wm_class;           // StartupWMClass=, "" when none
  std::string path;               // the file it was read from; "" for parsed text
};

// One file's entry; none for a file that is not a shown, usable application.
// The error is for an entry that is malformed.
base::Result<std::optional<Entry>> parse(std::string_view id, std::string_view text);

// The applications folders in lookup order: $XDG_DATA_HOME (else
// ~/.local/share), each of $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share), then the export folders of flatpak (the person's, the
// system's) and snap when the variables left them out; each with
// "/applications" where it has one. Relative values are ignored.
std::vector<std::string> application_dirs();

// The bytes of one entry file: a regular file of at most kMaxFileBytes.
base::Result<std::string> read_entry(const std::string& path);

// The file of the desktop id `id` ("app.desktop" or "app") in the first of
// `dirs` that has it as a regular file; none for an id holding "/".
std::optional<std::string> find_entry(std::string_view id, const std::vector<std::string>& dirs);

// Every usable entry of `dirs`; the first file of an id wins, a hidden one
// masks the rest. The id of a file in a sub-folder joins the folders with "-".
std::vector<Entry> installed(const std::vector<std::string>& dirs);

}  // namespace base::xdg
