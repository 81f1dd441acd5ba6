#pragma once
// The desktop app as a Linux install lays it out: an executable (under /opt,
// /usr/bin or wherever it was unpacked) and the desktop entry that starts it,
// named after the app's identifier in the applications folders. Its package is
// installed by dpkg (apt, PackageKit and `dpkg -i` all end in a dpkg run),
// whose arguments name the package.
//
// Reads files only where a function says so; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct LinuxApp {
  std::string executable;         // absolute
  std::vector<std::string> argv;  // what opening it runs: the entry's Exec, or the executable alone
  std::string package;            // the package it installs as: the executable's file name
};

// The Exec value of a desktop entry's [Desktop Entry] group, its string
// escapes undone; none when there is none.
std::optional<std::string> desktop_entry_exec(std::string_view text);

// The words of an Exec value with its quoting undone, field codes (%U, %f …)
// dropped and "%%" read as "%"; none when the quoting does not close.
std::optional<std::vector<std::string>> exec_words(std::string_view exec);

// The applications folders, first the one that wins: $XDG_DATA_HOME (else
// ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share), each with "/applications". Relative values are ignored.
std::vector<std::string> application_dirs();

// The app `app_path` names: a desktop entry (a path ending in ".desktop") or
// the executable itself; with an empty one, the entry "{bundle_id}.desktop" of
// the first folder of `dirs` that has it. An entry's program that names no
// folder is looked up on `path_value`. Reads the entry (at most 64 KiB, a
// regular file); none when nothing that can run is found.
std::optional<LinuxApp> locate_app(const std::string& app_path, const std::string& bundle_id,
                                   const std::vector<std::string>& dirs, std::optional<std::string_view> path_value);

// Starts the app in a session of its own with only /dev/null as its standard
// descriptors; true when it started.
bool open_app(const LinuxApp& app);

inline constexpr std::string_view kInstallerName = "dpkg";

// Whether a process is the installer of `package`: a dpkg run (`name` is the
// name the kernel keeps for it) one of whose arguments names the package as
// "pkg", "pkg:arch" or a file ".../pkg_version_arch.deb".
bool is_installer(std::string_view name, const std::vector<std::string>& args, std::string_view package);

}  // namespace updater
