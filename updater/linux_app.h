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

// The app `app_path` names: a desktop entry (a path ending in ".desktop") or
// the executable itself; with an empty one, the entry "{bundle_id}.desktop" of
// the first folder of `dirs` (base::xdg::application_dirs()) that has it. An
// entry's program that names no folder is looked up on `path_value`. Reads the
// entry through base/xdg's reader; none when nothing that can run is found.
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
