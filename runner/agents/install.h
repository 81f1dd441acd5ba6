#pragma once
// How an agent got onto this machine and the shell commands that would
// install, update or remove it. Nothing here runs those commands, and nothing
// fails: an unknown channel is "unknown", a missing file an absent field.
//
// `meta` and `shell_quote` are pure; `desktop_app` and `install_info` block on
// file-system queries (run them off the async threads). Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/protocol/machine.h"

namespace runner::agents::install {

// Where the newest published version of an agent is looked up.
enum class LatestSource { None, NpmPackage, ReleaseRedirect, PlainText, JsonManifest, CursorInstaller };

struct InstallMeta {
  LatestSource latest_source = LatestSource::None;
  std::string_view repository;  // ReleaseRedirect: "owner/name"
  std::vector<std::string_view> desktop_apps;
  std::optional<std::string_view> package;
  std::optional<std::string_view> guide;
  std::optional<std::string_view> install_command;
  std::optional<std::string_view> update_subcommand;
};

// The built-in knowledge of an agent id; any other id gives an empty record.
InstallMeta meta(std::string_view id);

// The id's desktop application under /Applications, /System/Applications or ~/Applications.
std::optional<std::filesystem::path> desktop_app(std::string_view id);
// For an agent without executable: how to install it; else how it was installed.
std::optional<protocol::InstallInfo> install_info(std::string_view id,
                                                  const std::optional<std::filesystem::path>& exe);
// `text` in single quotes for a POSIX shell, each ' written '\''.
std::string shell_quote(std::string_view text);

}  // namespace runner::agents::install
