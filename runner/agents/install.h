#pragma once
// How an agent got onto this machine and the shell commands that would
// install, update or remove it. Nothing here runs those commands, and nothing
// fails: an unknown channel is "unknown", a missing file an absent field.
//
// `meta` and `shell_quote` are pure; `desktop_app` and `install_info` block on
// file-system queries (run them off the async threads). Any thread.
//
// An agent's desktop app is found as Linux installs it: a desktop entry of the
// applications folders (base::xdg) whose file id, StartupWMClass or program
// names the app.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/xdg/desktop_entry.h"
#include "platform/services/packages.h"
#include "runner/protocol/machine.h"

namespace runner::agents::install {

// Where the newest published version of an agent is looked up.
enum class LatestSource { None, NpmPackage, ReleaseRedirect, PlainText, JsonManifest, CursorInstaller };

// What names an agent's desktop app in a desktop entry; each list matched exactly.
struct DesktopNames {
  std::vector<std::string_view> ids;         // desktop file ids without ".desktop"
  std::vector<std::string_view> wm_classes;  // StartupWMClass
  // The program's file name; an AppImage's name up to "-", "_" or "." (any case).
  std::vector<std::string_view> programs;
  bool empty() const { return ids.empty() && wm_classes.empty() && programs.empty(); }
};

struct InstallMeta {
  LatestSource latest_source = LatestSource::None;
  std::string_view repository;  // ReleaseRedirect: "owner/name"
  DesktopNames desktop_app;
  std::optional<std::string_view> package;
  std::optional<std::string_view> guide;
  std::optional<std::string_view> install_command;
  std::optional<std::string_view> update_subcommand;
};

// The built-in knowledge of an agent id; any other id gives an empty record.
InstallMeta meta(std::string_view id);

struct DesktopApp {
  // What identifies it on disk: the program its entry runs (resolved on PATH,
  // the AppImage it names), or the entry itself for a flatpak, whose program
  // lives in the sandbox.
  std::filesystem::path path;
  std::filesystem::path entry;
  std::string source;   // "deb", "flatpak", "snap", "appimage", "desktop-app"
  std::string package;  // the dpkg package of "deb"
};

// The id's desktop app among `entries` (base::xdg::installed), the first that
// matches; dpkg is asked over its database in `dpkg_info` (empty: the machine's own).
std::optional<DesktopApp> desktop_app(std::string_view id, const std::vector<base::xdg::Entry>& entries,
                                      const std::filesystem::path& dpkg_info = {});
// The same among the entries of the applications folders.
std::optional<DesktopApp> desktop_app(std::string_view id);
// For an agent without executable: how to install it, and how its desktop app
// came when it has one; else how it was installed.
std::optional<protocol::InstallInfo> install_info(std::string_view id,
                                                  const std::optional<std::filesystem::path>& exe,
                                                  const std::optional<DesktopApp>& app = std::nullopt,
                                                  const std::filesystem::path& dpkg_info = {});
// `text` in single quotes for a POSIX shell, each ' written '\''.
std::string shell_quote(std::string_view text);

}  // namespace runner::agents::install
