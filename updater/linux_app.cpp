/*
 * Finds the desktop app on disk, starts it, and recognises a dpkg process that is handling its
 * package. locate_app turns a path or an identifier into a LinuxApp, whose argv open_app runs and
 * whose package name has the form is_installer compares with. No state is kept between calls.
 */
#include "updater/linux_app.h"

#include <filesystem>

#include "base/process/find_program.h"
#include "base/process/process.h"
#include "base/xdg/desktop_entry.h"

namespace updater {

std::optional<LinuxApp> locate_app(const std::string& app_path, const std::string& bundle_id,
                                   const std::vector<std::string>& dirs, std::optional<std::string_view> path_value) {
  std::string entry = app_path;
  if (entry.empty()) {
    if (bundle_id.empty()) return std::nullopt;
    auto found = base::xdg::find_entry(bundle_id + ".desktop", dirs);
    if (!found) return std::nullopt;
    entry = std::move(*found);
  }
  LinuxApp app;
  if (entry.ends_with(".desktop")) {
    auto text = base::xdg::read_entry(entry);
    if (!text.ok()) return std::nullopt;
    auto fields = base::xdg::read_fields(*text);
    if (!fields || !fields->exec) return std::nullopt;
    auto words = base::xdg::split_exec(*fields->exec);
    if (!words) return std::nullopt;
    auto program = base::process::find_program((*words)[0], path_value);
    if (!program) return std::nullopt;
    app.executable = program->string();
    app.argv = std::move(*words);
    // The entry may name a bare program; the path found for it replaces that word, and the other
    // Exec words stay as arguments.
    app.argv[0] = app.executable;
  } else {
    // A relative path is refused here, not looked up on `path_value`.
    if (!entry.starts_with('/') || !base::process::can_run(entry)) return std::nullopt;
    app.executable = entry;
    app.argv = {entry};
  }
  app.package = std::filesystem::path(app.executable).filename().string();
  return app;
}

bool open_app(const LinuxApp& app) {
  if (app.argv.empty()) return false;
  // The app lives on after the updater: a session of its own, nothing of ours (the
  // toolkit's X connection included) beyond the null device; reaped if it ends first.
  base::process::Command cmd(app.executable);
  // Starts at 1 because the command already has the executable.
  for (size_t i = 1; i < app.argv.size(); ++i) cmd.arg(app.argv[i]);
  cmd.stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kNull)
      .stderr_to(base::process::Stdio::kNull)
      .new_session();
  return base::process::spawn(cmd).ok();
}

bool is_installer(std::string_view name, const std::vector<std::string>& args, std::string_view package) {
  // An empty package must be refused first, or an argument ending in a slash would match it.
  if (name != kInstallerName || package.empty()) return false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view last = a.substr(a.rfind('/') == std::string_view::npos ? 0 : a.rfind('/') + 1);
    if (last == package) return true;
    // The character after the prefix decides: for "demo", "demo:amd64" and "demo_1.2_amd64.deb"
    // match but "demo-extra_1.2_amd64.deb" does not. The size test comes first so that this
    // character exists.
    if (last.size() > package.size() && last.starts_with(package) &&
        (last[package.size()] == ':' || (last[package.size()] == '_' && last.ends_with(".deb"))))
      return true;
  }
  return false;
}

}  // namespace updater
