#include "runner/agents/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runner/agents/tests/test_util.h"

namespace runner::agents::install {
namespace {

namespace fs = std::filesystem;
using protocol::InstallInfo;
using O = std::optional<std::string>;

TEST(ShellQuote, WrapsAndEscapesSingleQuotes) {
  EXPECT_EQ(shell_quote("/usr/local"), "'/usr/local'");
  EXPECT_EQ(shell_quote("/Users/a'b/.npm-global"), "'/Users/a'\\''b/.npm-global'");
  EXPECT_EQ(shell_quote(""), "''");
}

// Paths that need not exist: the channel is read from the path text alone.
TEST(InstallInfo, ChannelFromPathText) {
  struct Case {
    const char* id;
    const char* path;
    O source, update, uninstall;
  };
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
      {"codex", "/Applications/Some.app/Contents/MacOS/codex", "app-bundle", std::nullopt, std::nullopt},
      {"kiro", "C:\\Users\\a\\AppData\\Local\\Microsoft\\WinGet\\Packages\\Amazon.Kiro_Microsoft.Winget.Source_8wekyb\\kiro.exe",
       "winget", "winget upgrade --exact --id Amazon.Kiro", "winget uninstall --exact --id Amazon.Kiro"},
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
    ASSERT_TRUE(info) << c.path;
    EXPECT_EQ(info->source, c.source) << c.path;
    EXPECT_EQ(info->update_command, c.update) << c.path;
    EXPECT_EQ(info->uninstall_command, c.uninstall) << c.path;
    EXPECT_FALSE(info->install_command) << c.path;
  }
}

TEST(InstallInfo, NotInstalled) {
  auto claude = install_info("claude", std::nullopt);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->package, "@anthropic-ai/claude-code");
  EXPECT_EQ(claude->install_command, "curl -fsSL https://claude.ai/install.sh | bash");
  EXPECT_TRUE(claude->guide);
  EXPECT_FALSE(claude->source);
  auto codex = install_info("codex", std::nullopt);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->install_command, "npm install -g @openai/codex@latest");
  EXPECT_FALSE(install_info("my-agent", std::nullopt)) << "no field at all gives no record";
}

class NpmLayout : public ::testing::Test {
 protected:
  // prefix/lib/node_modules/<pkg>/bin/codex.js with a launcher link in `launcher_dir`.
  fs::path install(const fs::path& prefix, const fs::path& launcher_dir, const std::string& pkg = "@openai/codex") {
    fs::path target = prefix / "lib" / "node_modules" / pkg / "bin" / "codex.js";
    fs::create_directories(target.parent_path());
    dir.write(fs::relative(target, dir.path()).string(), "#!/usr/bin/env node\n", 0755);
    fs::create_directories(launcher_dir);
    fs::create_symlink(target, launcher_dir / "codex");
    return launcher_dir / "codex";
  }
  testutil::TempDir dir{"install"};
};

TEST_F(NpmLayout, PrefixIsTheParentOfTheLauncherDirectory) {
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
  fs::path launcher = dir.write("npm/codex", "#!/bin/sh\n", 0755);
  auto info = install_info("codex", launcher);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, "npm");
  EXPECT_EQ(info->prefix, prefix.string());
}

TEST_F(NpmLayout, BunGlobal) {
  fs::path bun = dir.path() / ".bun" / "install" / "global";
  auto info = install_info("codex", install(bun, dir.path() / ".bun" / "bin"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, "bun");
  EXPECT_FALSE(info->prefix);
  EXPECT_EQ(info->update_command, "bun install -g @openai/codex@latest");
  EXPECT_EQ(info->uninstall_command, "bun remove -g @openai/codex");
}

TEST(DesktopApp, FirstNameInTheFirstRootThatHasOne) {
  testutil::TempDir home{"desktop"};
  corvane_testing::ScopedEnv env("HOME", home.path().string());
  if (fs::exists("/Applications")) GTEST_SKIP() << "this machine has /Applications";
  EXPECT_FALSE(desktop_app("codex"));
  fs::create_directories(home.path() / "Applications" / "ChatGPT.app");
  EXPECT_EQ(desktop_app("codex"), home.path() / "Applications" / "ChatGPT.app");
  fs::create_directories(home.path() / "Applications" / "Codex.app");
  EXPECT_EQ(desktop_app("codex"), home.path() / "Applications" / "Codex.app");
  EXPECT_FALSE(desktop_app("gemini")) << "no desktop application names";
}

}  // namespace
}  // namespace runner::agents::install
