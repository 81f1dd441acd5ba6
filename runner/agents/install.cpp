/*
 * Works out how an agent came onto the machine and which shell commands would install, update or
 * remove it. A fixed table holds what is known of each agent id, and `meta` hands out a row of it.
 * `desktop_app` matches those names against desktop entries and settles where a hit came from.
 * `install_info` takes that result when there is no executable; when there is one, it has
 * `classify` read the channel off its path and dpkg's records. The tests in `classify` run from
 * the most specific channel to "unknown" and the first that fits decides, so their order is part
 * of the result.
 */
#include "runner/agents/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/files/env.h"
#include "base/process/find_program.h"
#include "base/shell_word.h"
#include "base/xdg/desktop_entry.h"
#include "platform/services/packages.h"
#include "runner/agents/shellenv.h"

namespace runner::agents::install {

namespace fs = std::filesystem;
using protocol::InstallInfo;

namespace {

using L = LatestSource;

// One row per agent the host knows how to find, install and update.
struct Row {
  // Compared exactly and in this case by `meta`.
  std::string_view id;
  InstallMeta meta;
};

// Built at the first call and shared from then on. Its string views point at literals, so the
// copies that `meta` returns stay valid for the whole run. A field a row leaves out keeps its
// default: no package, no command, `LatestSource::None`.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"claude",
       {.latest_source = L::NpmPackage,
        // The community packages of the desktop app (there is no official Linux build).
        .desktop_app = {.ids = {"claude-desktop"}, .wm_classes = {"Claude"}, .programs = {"claude-desktop"}},
        .package = "@anthropic-ai/claude-code",
        .guide = "https://docs.anthropic.com/en/docs/claude-code/setup",
        .install_command = "curl -fsSL https://claude.ai/install.sh | bash"}},
      {"codex",
       {.latest_source = L::NpmPackage,
        .package = "@openai/codex",
        .guide = "https://github.com/openai/codex"}},
      {"gemini",
       {.latest_source = L::NpmPackage,
        .package = "@google/gemini-cli",
        .guide = "https://geminicli.com/docs/get-started/installation/"}},
      {"antigravity",
       {.desktop_app = {.ids = {"antigravity"}, .wm_classes = {"Antigravity"}, .programs = {"antigravity"}},
        .guide = "https://antigravity.google/",
        .update_subcommand = "update"}},
      {"kiro",
       {.latest_source = L::JsonManifest,
        .guide = "https://kiro.dev/docs/cli/installation/",
        .install_command = "curl -fsSL https://cli.kiro.dev/install | bash",
        .update_subcommand = "update"}},
      {"opencode",
       {.latest_source = L::NpmPackage,
        .desktop_app = {.ids = {"opencode-desktop", "OpenCode"}, .programs = {"opencode-desktop", "OpenCode"}},
        .package = "opencode-ai",
        .guide = "https://opencode.ai/docs/",
        .update_subcommand = "upgrade"}},
      {"kimi",
       {.guide = "https://github.com/MoonshotAI/kimi-cli",
        .install_command = "curl -fsSL https://code.kimi.com/install.sh | bash",
        .update_subcommand = "upgrade"}},
      {"grok",
       {.latest_source = L::PlainText,
        .guide = "https://github.com/xai-org/grok-build",
        .install_command = "curl -fsSL https://x.ai/cli/install.sh | bash"}},
      {"droid",
       {.guide = "https://docs.factory.ai/cli/getting-started/quickstart",
        .install_command = "curl -fsSL https://app.factory.ai/cli | sh"}},
      {"openclaw",
       {.latest_source = L::NpmPackage,
        .package = "openclaw",
        .guide = "https://docs.openclaw.ai/install",
        .update_subcommand = "update"}},
      {"hermes",
       {.latest_source = L::ReleaseRedirect,
        .repository = "NousResearch/hermes-agent",
        .guide = "https://hermes-agent.nousresearch.com/docs/getting-started/quickstart",
        .install_command =
            "curl -fsSL https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh | bash",
        .update_subcommand = "update"}},
      {"omp",
       {.latest_source = L::NpmPackage,
        .package = "@oh-my-pi/pi-coding-agent",
        .install_command =
            "curl -fsSL https://raw.githubusercontent.com/can1357/oh-my-pi/main/scripts/install.sh | sh"}},
      {"cursor",
       {.latest_source = L::CursorInstaller,
        .desktop_app = {.ids = {"cursor"}, .wm_classes = {"Cursor"}, .programs = {"cursor"}},
        .guide = "https://cursor.com/docs/cli/installation",
        .install_command = "curl -fsSL https://cursor.com/install | bash",
        .update_subcommand = "update"}},
      {"pi", {.latest_source = L::NpmPackage, .package = "@earendil-works/pi-coding-agent"}},
  };
  return table;
}

}  // namespace

InstallMeta meta(std::string_view id) {
  for (const auto& row : rows())
    if (row.id == id) return row.meta;
  // The empty record has no desktop names, so both `desktop_app` overloads stop at once for such
  // an id. `install_info` can still classify an executable given with it, since the dpkg, snap,
  // AppImage and brew tests need no row.
  return {};
}

std::string shell_quote(std::string_view text) { return base::shell_quote(text); }

namespace {

std::string_view file_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The suffix is 9 characters and the length must exceed it, so a file called just ".AppImage" does
// not count.
bool is_appimage(std::string_view path) {
  return path.size() > 9 && base::ascii::iequals(path.substr(path.size() - 9), ".AppImage");
}

bool any_of(const std::vector<std::string_view>& names, std::string_view v) {
  return std::find(names.begin(), names.end(), v) != names.end();
}

// What an entry runs once a leading `env VAR=value …` is taken off.
std::vector<std::string> without_env(const std::vector<std::string>& argv) {
  size_t i = 0;
  // Judged by file name, so `/usr/bin/env` counts too. {"env", "A=1", "prog", "x"} becomes
  // {"prog", "x"}, while {"env", "A=1"} leaves nothing, which `app_of` takes as no match.
  if (i < argv.size() && file_name(argv[i]) == "env") {
    ++i;
    while (i < argv.size() && argv[i].find('=') != std::string::npos && !argv[i].starts_with('-')) ++i;
  }
  return std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(std::min(i, argv.size())), argv.end());
}

// A flatpak launch: `flatpak run [options] APP-ID …`, with the program named
// by --command= when given.
std::optional<std::string> flatpak_program(const std::vector<std::string>& argv) {
  if (argv.size() < 3 || file_name(argv[0]) != "flatpak" || argv[1] != "run") return std::nullopt;
  // The whole list is searched for --command= before the first word that is no option is taken as
  // the app id, so the option wins wherever it stands.
  for (size_t i = 2; i < argv.size(); ++i)
    if (argv[i].starts_with("--command=")) return argv[i].substr(10);
  for (size_t i = 2; i < argv.size(); ++i)
    if (!argv[i].starts_with('-')) return argv[i];
  return std::nullopt;
}

bool names_program(const DesktopNames& n, std::string_view program) {
  std::string_view name = file_name(program);
  if (any_of(n.programs, name)) return true;
  if (!is_appimage(name)) return false;
  // Cursor-1.7.2-x86_64.AppImage, claude-desktop_0.9_amd64.AppImage
  for (auto p : n.programs) {
    // The size test comes first because `name[p.size()]` is read next. For
    // "claude-desktop_0.9_amd64.AppImage" and "claude-desktop" the character at 14 is "_", a
    // match; "cursors.AppImage" fails for "cursor" because "s" follows.
    if (name.size() > p.size() && base::ascii::iequals(name.substr(0, p.size()), p) &&
        std::string_view("-_.").find(name[p.size()]) != std::string_view::npos)
      return true;
  }
  return false;
}

// Decides in two steps: whether the entry names the app, then how the app was installed. Both can
// give nothing, and `desktop_app` then moves on to the next entry.
std::optional<DesktopApp> app_of(const DesktopNames& n, const base::xdg::Entry& e, const fs::path& dpkg_info) {
  std::string_view stem = e.id;
  if (stem.ends_with(".desktop")) stem.remove_suffix(8);
  auto argv = without_env(e.argv);
  if (argv.empty()) return std::nullopt;
  auto flatpak = flatpak_program(argv);
  // An AppImage started through a runner (appimage-run, an integration tool) is named by its argument.
  std::string program = argv[0];
  // For {"appimage-run", "/opt/Cursor-1.7.AppImage"} the program becomes the second word, so the
  // name test, the lookup and the source all concern the image and not its runner.
  if (!flatpak && !is_appimage(program)) {
    for (size_t i = 1; i < argv.size(); ++i)
      if (is_appimage(argv[i])) program = argv[i];
  }
  // One hit is enough: the file id, the window class or the program. An entry with an empty window
  // class is left to the other two.
  bool named = any_of(n.ids, stem) || (!e.wm_class.empty() && any_of(n.wm_classes, e.wm_class)) ||
               names_program(n, flatpak ? *flatpak : program);
  if (!named) return std::nullopt;
  DesktopApp app;
  app.entry = e.path;
  // Comes before the program lookup because a flatpak's program is not expected on PATH; the
  // entry's own path stands for the app.
  if (flatpak || e.path.find("/flatpak/exports/") != std::string::npos) {
    app.path = e.path;
    app.source = "flatpak";
    return app;
  }
  auto found = base::process::find_program(program, shellenv::path_var());
  if (!found) return std::nullopt;  // an entry of a program that is gone
  app.path = *found;
  // The entry's folder or the program's path can each show a snap. dpkg is asked only after snap
  // and AppImage are ruled out, first for the program and then for the desktop entry, as a package
  // may own just one of them.
  if (e.path.starts_with("/var/lib/snapd/desktop/") || app.path.string().starts_with("/snap/")) {
    app.source = "snap";
  } else if (is_appimage(program)) {
    app.source = "appimage";
  } else if (auto pkg = platform::services::dpkg_owner(app.path, {std::string(stem), app.path.filename().string()}, dpkg_info);
             pkg || (pkg = platform::services::dpkg_owner(e.path, {std::string(stem)}, dpkg_info))) {
    app.source = "deb";
    app.package = *pkg;
  } else {
    // A program that was found but has no known owner, for example one unpacked by hand.
    app.source = "desktop-app";
  }
  return app;
}

}  // namespace

std::optional<DesktopApp> desktop_app(std::string_view id, const std::vector<base::xdg::Entry>& entries,
                                      const fs::path& dpkg_info) {
  auto m = meta(id);
  if (m.desktop_app.empty()) return std::nullopt;
  for (const auto& e : entries)
    if (auto app = app_of(m.desktop_app, e, dpkg_info)) return app;
  return std::nullopt;
}

std::optional<DesktopApp> desktop_app(std::string_view id) {
  // Checked here as well so that the applications folders are not read for an agent without
  // desktop names.
  if (meta(id).desktop_app.empty()) return std::nullopt;
  return desktop_app(id, base::xdg::installed(base::xdg::application_dirs()));
}

namespace {

// The path tests in `classify` are written with "/" only, so backslashes are turned before they
// run.
std::string slashes(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool all_absent(const InstallInfo& i) {
  return !i.source && !i.package && !i.prefix && !i.install_command && !i.update_command && !i.uninstall_command &&
         !i.guide;
}

// The channel of an installed agent; fills source and commands (and package, prefix).
void classify(std::string_view id, const InstallMeta& m, const fs::path& given, const fs::path& dpkg_info,
              InstallInfo& info) {
  // What cannot be resolved is judged by the path as given.
  auto real = base::files::real_path(given);
  // Stays empty when the path cannot be resolved; `resolved` then holds the given path. Resolving
  // matters because a launcher is often a link, and the channel shows in the place it leads to.
  fs::path canonical = real.value_or(fs::path());
  std::string resolved = slashes((real ? canonical : given).string());

  // A system package: updated and removed by the package manager.
  std::string own = given.filename().string();
  // Asked before the tests on path text, so a file that dpkg owns is "deb" even when it lies in a
  // `node_modules` folder. The launcher's name, the link target's name and the npm package name go
  // along as names to look under.
  if (auto pkg = platform::services::dpkg_owner(given, {own, canonical.filename().string(), std::string(m.package.value_or(""))}, dpkg_info)) {
    info.source = "deb";
    info.package = *pkg;
    info.update_command = "sudo apt-get install --only-upgrade " + shell_quote(*pkg);
    info.uninstall_command = "sudo apt-get remove " + shell_quote(*pkg);
    return;
  }
  // For "/snap/foo/12/bin/foo" the name starts at 6 and the next slash is at 9, so 3 characters,
  // "foo", are taken.
  if (resolved.starts_with("/snap/")) {
    // /snap/{name}/{revision}/…
    std::string name = resolved.substr(6, resolved.find('/', 6) - 6);
    info.source = "snap";
    info.update_command = "sudo snap refresh " + shell_quote(name);
    info.uninstall_command = "sudo snap remove " + shell_quote(name);
    return;
  }
  if (is_appimage(resolved)) {
    // Replaced by a newer AppImage; nothing to run here.
    info.source = "appimage";
    return;
  }

  // "/opt/homebrew/Cellar/codex/1.2/bin/codex" splits into the prefix "/opt/homebrew" and the
  // formula "codex". The commands call the brew under that same prefix, so with two Homebrew
  // installations the owning one is used. A hit on "/Caskroom/" adds --cask to both commands.
  std::string_view marker = "/Cellar/";
  size_t at = resolved.find(marker);
  if (at == std::string::npos) {
    marker = "/Caskroom/";
    at = resolved.find(marker);
  }
  if (at != std::string::npos) {
    std::string prefix = resolved.substr(0, at);
    std::string rest = resolved.substr(at + marker.size());
    std::string formula = rest.substr(0, rest.find('/'));
    std::string brew = shell_quote(prefix + "/bin/brew");
    std::string_view cask = marker == "/Caskroom/" ? " --cask" : "";
    // The formula comes from a path on disk, so it is quoted like the path.
    std::string f = shell_quote(formula);
    info.source = "brew";
    info.update_command = fmt::format("{} upgrade{} {}", brew, cask, f);
    info.uninstall_command = fmt::format("{} uninstall{} {}", brew, cask, f);
    return;
  }

  if (m.package) {
    std::string package(*m.package);
    bool has_parent = given.has_parent_path();
    // Covers the layout where the launcher sits right next to `node_modules`, so the resolved path
    // need not run through the package.
    bool beside = has_parent && base::files::is_dir(given.parent_path() / "node_modules" / package);
    if (resolved.find("/node_modules/" + package + "/") != std::string::npos || beside) {
      info.package = package;
      // Bun keeps its global packages in a `node_modules` folder as well, so its own folder has to
      // be looked for before npm is assumed.
      if (resolved.find("/.bun/") != std::string::npos) {
        info.source = "bun";
        info.update_command = fmt::format("bun install -g {}@latest", package);
        info.uninstall_command = fmt::format("bun remove -g {}", package);
        return;
      }
      fs::path launcher = has_parent ? given.parent_path() : given;
      // "/usr/local/bin/codex" gives the prefix "/usr/local", one level above the launcher's
      // folder. With `node_modules` beside the launcher, that folder is itself the prefix. A wrong
      // prefix would make npm install a second copy instead of updating this one.
      fs::path prefix = beside ? launcher : (launcher.has_parent_path() ? launcher.parent_path() : launcher);
      info.prefix = prefix.string();
      // The prefix comes from disk and is quoted; the package name comes from the table and goes
      // in as it stands.
      std::string q = shell_quote(prefix.string());
      info.source = "npm";
      info.update_command = fmt::format("npm install --global --prefix {} {}@latest", q, package);
      info.uninstall_command = fmt::format("npm uninstall --global --prefix {} {}", q, package);
      return;
    }
  }

  // The path as given, not the resolved one: the commands should go through the launcher, which
  // outlives a version folder it may point into.
  std::string bin = shell_quote(given.string());
  // The row for claude has no update subcommand, so its native installation is recognised here by
  // its place. Other agents with a subcommand are taken as native without such a test and get no
  // uninstall command.
  if (id == "claude" && (resolved.find("/.local/share/claude/versions/") != std::string::npos ||
                         ends_with(slashes(given.string()), "/.local/bin/claude.exe"))) {
    info.source = "native";
    info.update_command = bin + " update";
    info.uninstall_command = fmt::format("rm -f {} && rm -rf \"$HOME/.local/share/claude\"", bin);
  } else if (m.update_subcommand) {
    info.source = "native";
    info.update_command = fmt::format("{} {}", bin, *m.update_subcommand);
  } else {
    // An agent without an installer command, such as codex, gets the source alone here.
    info.source = "unknown";
    // Running the vendor's installer again updates the agent.
    if (m.install_command) info.update_command = std::string(*m.install_command);
  }
}

}  // namespace

std::optional<InstallInfo> install_info(std::string_view id, const std::optional<fs::path>& exe,
                                        const std::optional<DesktopApp>& app, const fs::path& dpkg_info) {
  auto m = meta(id);
  InstallInfo info;
  if (m.guide) info.guide = std::string(*m.guide);
  if (!exe) {
    // Only the desktop app is here: the source says how it came.
    if (app) info.source = app->source;
    if (m.package) info.package = std::string(*m.package);
    // The vendor's command wins over npm: claude has both and gets its script, codex has only a
    // package and gets "npm install -g @openai/codex@latest".
    if (m.install_command)
      info.install_command = std::string(*m.install_command);
    else if (m.package)
      info.install_command = fmt::format("npm install -g {}@latest", *m.package);
  } else {
    classify(id, m, *exe, dpkg_info, info);
  }
  // `classify` sets a source on each of its ways out, so this can only happen without an
  // executable, for an id that has no row and no desktop app.
  if (all_absent(info)) return std::nullopt;
  return info;
}

}  // namespace runner::agents::install
