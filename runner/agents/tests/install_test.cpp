/*
 * Tests how the origin of an agent's executable is worked out and turned into commands for
 * installing, updating and removing it. Some origins follow from the path text alone; others need
 * files on disk, which the tests lay out in temporary folders: launchers linked into
 * `node_modules`, package lists of dpkg, and desktop entries. The expected commands are complete
 * shell lines, so quoting is part of what is checked. A case where the origin cannot be
 * established must give `unknown`, without commands built on a guess.
 */
#include "runner/agents/install.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/files/tests/fault_env.h"
#include "platform/services/tests/dpkg_admin.h"
#include "runner/agents/tests/test_util.h"

namespace runner::agents::install {
namespace {

namespace fs = std::filesystem;
using protocol::InstallInfo;
using O = std::optional<std::string>;

TEST(ShellQuote, WrapsAndEscapesSingleQuotes) {
  EXPECT_EQ(shell_quote("/usr/local"), "'/usr/local'");
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // is added and the text is opened again: `a'b` becomes `'a'\''b'`. An empty string still needs
  // its two quotes, or the argument would vanish from the command.
  EXPECT_EQ(shell_quote("/Users/a'b/.npm-global"), "'/Users/a'\\''b/.npm-global'");
  EXPECT_EQ(shell_quote(""), "''");
}

// Paths that need not exist: the channel is read from the path text alone.
TEST(InstallInfo, ChannelFromPathText) {
  struct Case {
    const char* id;
    const char* path;
    // An empty optional means that no such command may be offered, as for both commands of an
    // AppImage.
    O source, update, uninstall;
  };
  // For Homebrew, the text before `Cellar` or `Caskroom` gives the `brew` program and the folder
  // after it the name. In `/opt/homebrew/Cellar/gemini-cli/0.9.0/bin/gemini` these are
  // `/opt/homebrew/bin/brew` and `gemini-cli`. The name ends at the next slash, which is why the
  // formula with `$HOME/pwned` is cut to `x;touch $HOME`.
  const Case cases[] = {
      {"gemini", "/opt/homebrew/Cellar/gemini-cli/0.9.0/bin/gemini", "brew",
       "'/opt/homebrew/bin/brew' upgrade 'gemini-cli'", "'/opt/homebrew/bin/brew' uninstall 'gemini-cli'"},
      {"claude", "/usr/local/Caskroom/claude-code/2.1.3/claude", "brew",
       "'/usr/local/bin/brew' upgrade --cask 'claude-code'", "'/usr/local/bin/brew' uninstall --cask 'claude-code'"},
      // A formula is a directory name on disk: it must not run as shell text.
      {"gemini", "/opt/homebrew/Cellar/x;touch $HOME/pwned/1/bin/gemini", "brew",
       "'/opt/homebrew/bin/brew' upgrade 'x;touch $HOME'", "'/opt/homebrew/bin/brew' uninstall 'x;touch $HOME'"},
      {"gemini", "/opt/home'brew/Cellar/g/1/bin/gemini", "brew", "'/opt/home'\\''brew/bin/brew' upgrade 'g'",
       "'/opt/home'\\''brew/bin/brew' uninstall 'g'"},
      {"codex", "/snap/codex/12/bin/codex", "snap", "sudo snap refresh 'codex'", "sudo snap remove 'codex'"},
      {"cursor", "/home/u/Applications/cursor-agent-1.2-x86_64.AppImage", "appimage", std::nullopt, std::nullopt},
      // An id with a space is no WinGet id; the later checks decide.
      {"kiro", "/c/WinGet/Packages/Bad Id_Microsoft.Winget.Source/kiro", "native",
       "'/c/WinGet/Packages/Bad Id_Microsoft.Winget.Source/kiro' update", std::nullopt},
      {"claude", "/home/u/.local/share/claude/versions/2.1.3", "native", "'/home/u/.local/share/claude/versions/2.1.3' update",
       "rm -f '/home/u/.local/share/claude/versions/2.1.3' && rm -rf \"$HOME/.local/share/claude\""},
      {"kiro", "/opt/kiro/bin/kiro-cli", "native", "'/opt/kiro/bin/kiro-cli' update", std::nullopt},
      {"droid", "/opt/droid/droid", "unknown", "curl -fsSL https://app.factory.ai/cli | sh", std::nullopt},
      {"my-agent", "/opt/x/my-agent", "unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = install_info(c.id, fs::path(c.path));
    // The lines below read through the optional, so an absent record has to stop the test first.
    ASSERT_TRUE(info) << c.path;
    EXPECT_EQ(info->source, c.source) << c.path;
    EXPECT_EQ(info->update_command, c.update) << c.path;
    EXPECT_EQ(info->uninstall_command, c.uninstall) << c.path;
    // The install command belongs to the record of an agent that is not there; here each case has
    // a path.
    EXPECT_FALSE(info->install_command) << c.path;
  }
}

TEST(InstallInfo, NotInstalled) {
  auto claude = install_info("claude", std::nullopt);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->package, "@anthropic-ai/claude-code");
  EXPECT_EQ(claude->install_command, "curl -fsSL https://claude.ai/install.sh | bash");
  EXPECT_TRUE(claude->guide);
  // Nothing was found, so there is no origin to report, although package and install command are
  // known.
  EXPECT_FALSE(claude->source);
  auto codex = install_info("codex", std::nullopt);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->install_command, "npm install -g @openai/codex@latest");
  // The same id with a path does get a record, with the source `unknown`, as the table above
  // shows.
  EXPECT_FALSE(install_info("my-agent", std::nullopt)) << "no field at all gives no record";
}

// Lays out a global npm package and its launcher below a temporary folder.
class NpmLayout : public ::testing::Test {
 protected:
  // prefix/lib/node_modules/<pkg>/bin/codex.js with a launcher link in `launcher_dir`.
  fs::path install(const fs::path& prefix, const fs::path& launcher_dir, const std::string& pkg = "@openai/codex") {
    fs::path target = prefix / "lib" / "node_modules" / pkg / "bin" / "codex.js";
    fs::create_directories(target.parent_path());
    // `dir.write` takes a path relative to the temporary folder, so `prefix` must lie inside it.
    dir.write(fs::relative(target, dir.path()).string(), "#!/usr/bin/env node\n", 0755);
    fs::create_directories(launcher_dir);
    // Throws if the launcher already exists, so a test that lays out the same prefix twice must
    // clear it in between.
    fs::create_symlink(target, launcher_dir / "codex");
    // Returns the link itself and not its target; following it to the package is up to
    // `install_info`.
    return launcher_dir / "codex";
  }
  testutil::TempDir dir{"install"};
};

TEST_F(NpmLayout, PrefixIsTheParentOfTheLauncherDirectory) {
  // The quote in the folder name makes the commands below wrong unless the prefix is quoted for
  // the shell.
  fs::path prefix = dir.path() / "usr'local";
  auto info = install_info("codex", install(prefix, prefix / "bin"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, "npm");
  EXPECT_EQ(info->package, "@openai/codex");
  EXPECT_EQ(info->prefix, prefix.string());
  EXPECT_EQ(info->update_command,
            "npm install --global --prefix " + shell_quote(prefix.string()) + " @openai/codex@latest");
  EXPECT_EQ(info->uninstall_command, "npm uninstall --global --prefix " + shell_quote(prefix.string()) + " @openai/codex");
}

TEST_F(NpmLayout, LauncherBesideNodeModulesIsThePrefix) {
  // Windows-style prefix: the launcher sits next to node_modules.
  fs::path prefix = dir.path() / "npm";
  fs::path target = prefix / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
  fs::create_directories(target.parent_path());
  dir.write(fs::relative(target, dir.path()).string(), "x", 0755);
  // A regular file and not a link, so the package can only be found by looking beside the
  // launcher.
  fs::path launcher = dir.write("npm/codex", "#!/bin/sh\n", 0755);
  auto info = install_info("codex", launcher);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, "npm");
  EXPECT_EQ(info->prefix, prefix.string());
}

// What detection cannot look at is not guessed at: a launcher whose link cannot
// be followed, or a package folder that cannot be looked at, makes no npm
// commands for a prefix nobody saw.
TEST_F(NpmLayout, WhatCannotBeLookedAtIsNoPackage) {
  using base::files::testing::Op;
  struct Case {
    const char* what;
    // Chooses the layout so that the faulty path is one that detection has to look at in that
    // case.
    bool beside;  // the launcher next to node_modules, else a link into it
    base::files::testing::Fault fault;
  } cases[] = {
      {"the launcher's link cannot be followed", false, {Op::stat, EACCES, "/bin/codex"}},
      {"the package folder beside cannot be looked at", true, {Op::stat, EACCES, "node_modules/@openai/codex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases use the same prefix. What the first leaves behind would make detection in the
    // second find a different layout.
    fs::remove_all(dir.path() / "npm");
    fs::path prefix = dir.path() / "npm";
    fs::path launcher;
    if (c.beside) {
      fs::create_directories(prefix / "node_modules" / "@openai" / "codex");
      launcher = dir.write("npm/codex", "#!/bin/sh\n", 0755);
    } else {
      launcher = install(prefix, prefix / "bin");
    }
    // The same layout is first read without a fault. This shows that it is recognised as npm, so
    // that the `unknown` below can only come from the fault.
    auto seen = install_info("codex", launcher);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->source, "npm") << "the layout without a fault";
    // Lives for the rest of this round only, so clearing and laying out files in the next one is
    // not disturbed.
    base::files::testing::ScopedFaultEnv faults;
    faults.fail(c.fault);
    auto info = install_info("codex", launcher);
    // Without this the test could pass although detection never touched the faulty path.
    EXPECT_GT(faults.injected(), 0u);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->source, "unknown");
    EXPECT_FALSE(info->prefix);
    EXPECT_FALSE(info->uninstall_command);
  }
}

TEST_F(NpmLayout, BunGlobal) {
  // The package lies in a `node_modules` folder here too, but below `.bun`, so it must be reported
  // as bun's, with bun's commands and no npm prefix.
  fs::path bun = dir.path() / ".bun" / "install" / "global";
  auto info = install_info("codex", install(bun, dir.path() / ".bun" / "bin"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, "bun");
  EXPECT_FALSE(info->prefix);
  EXPECT_EQ(info->update_command, "bun install -g @openai/codex@latest");
  EXPECT_EQ(info->uninstall_command, "bun remove -g @openai/codex");
}

// A dpkg database of its own: `lists` maps a package to its paths.
fs::path dpkg_info(testutil::TempDir& dir, const std::map<std::string, std::vector<std::string>>& lists) {
  // Counts across the whole process, so each call gets a new folder (`dpkg1`, then `dpkg2`) and
  // two databases in one temporary folder do not mix.
  static int n = 0;
  return platform::services::testing::dpkg_admin(dir.path() / ("dpkg" + std::to_string(++n)), lists);
}

TEST(InstallInfo, AnExecutableDpkgOwnsIsThePackageManagers) {
  testutil::TempDir dir{"install-deb"};
  fs::path exe = dir.write("usr/bin/codex", "#!/bin/sh\n", 0755);
  fs::create_symlink(exe, dir.path() / "usr/bin/codex-link");
  // The executable is owned by `codex-cli`, while the list of `codex` names only a documentation
  // path. The owner is therefore not found, although the database does hold it.
  fs::path db = dpkg_info(dir, {{"codex-cli", {exe.string()}}, {"codex", {"/usr/share/doc/codex"}}});
  for (const auto& given : {exe, dir.path() / "usr/bin/codex-link"}) {
    auto info = install_info("codex", given, std::nullopt, db);
    ASSERT_TRUE(info);
    // The package is named after neither the link nor the file.
    EXPECT_EQ(info->source, "unknown") << "only the lists of likely names are read";
  }
  // Now the package with the agent's own name lists the file. The link is in no list, so it has to
  // be resolved to the file before the look-up.
  fs::path db2 = dpkg_info(dir, {{"codex", {exe.string()}}});
  for (const auto& given : {exe, dir.path() / "usr/bin/codex-link"}) {
    SCOPED_TRACE(given.string());
    auto info = install_info("codex", given, std::nullopt, db2);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->source, "deb");
    EXPECT_EQ(info->package, "codex");
    EXPECT_EQ(info->update_command, "sudo apt-get install --only-upgrade 'codex'");
    EXPECT_EQ(info->uninstall_command, "sudo apt-get remove 'codex'");
  }
}

// The agents' desktop apps as Linux installs them, found by their entries.
TEST(DesktopApp, FoundByItsEntryWithHowItCame) {
  testutil::TempDir dir{"desktop"};
  const std::string root = dir.path().string();
  fs::path claude = dir.write("usr/bin/claude-desktop", "#!/bin/sh\n", 0755);
  // The agent's own command line program, used below as an entry that must not be taken for a
  // desktop app.
  fs::path cli = dir.write("usr/bin/claude", "#!/bin/sh\n", 0755);
  fs::path appimage = dir.write("Applications/Cursor-1.7.2-x86_64.AppImage", "#!/bin/sh\n", 0755);
  fs::path anti = dir.write("opt/antigravity/antigravity", "#!/bin/sh\n", 0755);
  fs::path launcher = dir.write("opt/claude-app/launcher", "#!/bin/sh\n", 0755);
  // Only `claude-desktop` is owned by a package, so another plain program is reported as
  // `desktop-app`.
  fs::path db = dpkg_info(dir, {{"claude-desktop", {claude.string()}}});
  using base::xdg::Entry;
  // Fills an entry as if it had been read from `<root>/<folder>/<id>`; the id serves as the first
  // two fields. The optional arguments are the window class and the folder, which matters for the
  // flatpak case.
  auto entry = [&](std::string id, std::vector<std::string> argv, std::string wm = "", std::string folder = "apps") {
    return Entry{id, id, std::move(argv), std::move(wm), root + "/" + folder + "/" + id};
  };
  // Each case gives the entries that were found and the app expected from them. Where the command
  // starts with a helper, such as `env` with its assignments or a shell, the path is that of the
  // program behind it. A flatpak has no such program, so the path is that of the entry file. Empty
  // optionals mean that no app may be found.
  struct Case {
    const char* name;
    const char* agent;
    std::vector<Entry> entries;
    std::optional<std::string> path, source;
  } cases[] = {
      {"a package's entry by its id", "claude", {entry("claude-desktop.desktop", {claude.string()})}, claude.string(),
       "deb"},
      {"by its window class", "claude", {entry("x.desktop", {launcher.string()}, "Claude")}, launcher.string(),
       "desktop-app"},
      {"the command line agent's own program is not the app", "claude", {entry("claude.desktop", {cli.string()})},
       std::nullopt, std::nullopt},
      {"an AppImage by its name", "cursor",
       {entry("appimagekit_1f-app.desktop", {appimage.string(), "--no-sandbox"})}, appimage.string(), "appimage"},
      {"an AppImage through a runner", "cursor", {entry("c.desktop", {"/bin/sh", appimage.string()})},
       appimage.string(), "appimage"},
      {"a flatpak's entry", "cursor",
       {entry("com.example.Cursor.desktop", {"/usr/bin/flatpak", "run", "--branch=stable", "--command=cursor", "com.example.Cursor"},
              "", "flatpak/exports/share/applications")},
       root + "/flatpak/exports/share/applications/com.example.Cursor.desktop", "flatpak"},
      {"behind env", "antigravity", {entry("ag.desktop", {"env", "GDK_BACKEND=x11", anti.string(), "--new"})},
       anti.string(), "desktop-app"},
      {"an entry of a program that is gone, then one that runs", "antigravity",
       {entry("antigravity.desktop", {root + "/gone/antigravity"}), entry("b.desktop", {anti.string()})}, anti.string(),
       "desktop-app"},
      {"another app", "cursor", {entry("gedit.desktop", {"/usr/bin/gedit"}, "Gedit")}, std::nullopt, std::nullopt},
      {"an agent without a Linux desktop app", "codex", {entry("codex.desktop", {cli.string()}, "codex")},
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = desktop_app(c.agent, c.entries, db);
    // Turns an absent app into an empty optional, so that found and not found go through the same
    // comparison.
    EXPECT_EQ(app ? std::optional<std::string>(app->path.string()) : std::nullopt, c.path);
    EXPECT_EQ(app ? std::optional<std::string>(app->source) : std::nullopt, c.source);
  }
  auto deb = desktop_app("claude", {entry("claude-desktop.desktop", {claude.string()})}, db);
  ASSERT_TRUE(deb);
  EXPECT_EQ(deb->package, "claude-desktop");
  // `entry` is the path of the desktop file, whereas `path` is the program that it starts.
  EXPECT_EQ(deb->entry, root + "/apps/claude-desktop.desktop");
  // With the app only, the agent's install record says how the app came.
  auto info = install_info("cursor", std::nullopt, DesktopApp{appimage, {}, "appimage", {}});
  ASSERT_TRUE(info);
  // Only the source is taken from the app; the install command is still that of the command line
  // agent, which is missing.
  EXPECT_EQ(info->source, "appimage");
  EXPECT_EQ(info->install_command, "curl -fsSL https://cursor.com/install | bash");
}

}  // namespace
}  // namespace runner::agents::install
