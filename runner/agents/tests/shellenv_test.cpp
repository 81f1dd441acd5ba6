#include "runner/agents/shellenv.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "testing/support/support.h"

namespace runner::agents::shellenv {
namespace {

namespace fs = std::filesystem;

struct TempDir : corvane_testing::TempDir {
  TempDir() : corvane_testing::TempDir("shellenv") {}
};
using corvane_testing::ScopedEnv;

std::vector<std::string> strings(const std::vector<fs::path>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.string());
  return out;
}

TEST(ShellEnv, ParsesTheOutputAfterTheMarker) {
  std::string out = std::string("Welcome banner\n__tavik_env__\n\nPATH=/a:/b") + '\0' + "X=1=2" + '\0' +
                    "MULTI=line1\nline2" + '\0' + "noequals" + '\0' + "X=3" + '\0';
  auto vars = detail::parse_env_output(out);
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("PATH"), "/a:/b");
  EXPECT_EQ(vars->at("X"), "3") << "a later piece replaces an earlier one";
  EXPECT_EQ(vars->at("MULTI"), "line1\nline2");
  EXPECT_EQ(vars->size(), 3u);
  EXPECT_FALSE(detail::parse_env_output("PATH=/x"));
  auto eq = detail::parse_env_output(std::string("__tavik_env__\nA=b=c") + '\0');
  EXPECT_EQ(eq->at("A"), "b=c");
}

TEST(ShellEnv, PathDropsDuplicatesRelativeAndColonEntries) {
  auto env = detail::build({{"PATH", "/login/bin:/usr//bin/:relative::/x/./y"}}, "/host/bin:/login/bin/:.:/usr/bin",
                           std::nullopt);
  auto p = strings(env.path);
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p[0], "/login/bin");
  EXPECT_EQ(p[1], "/usr//bin/");
  EXPECT_EQ(p[2], "/x/./y");
  EXPECT_EQ(p[3], "/host/bin");
  for (const auto& e : p) {
    EXPECT_TRUE(fs::path(e).is_absolute()) << e;
  }
  // Tool dirs without a home: only the fixed four, and /usr/bin once.
  EXPECT_EQ(std::count(p.begin(), p.end(), "/usr/bin"), 0) << "equal to /usr//bin/ as a path";
  EXPECT_EQ(p.back(), "/bin");
}

TEST(ShellEnv, ToolDirsFromNpmrcAndNvm) {
  TempDir home;
  home.write(".npmrc", "prefix=${HOME}/.npm-packages\n prefix = /ignored\nprefix=~/other\r\n");
  fs::create_directories(home.path() / ".nvm/versions/node/v18.19.0");
  fs::create_directories(home.path() / ".nvm/versions/node/v20.10.0");
  fs::create_directories(home.path() / ".nvm/versions/node/v9.11.2");
  auto dirs = strings(detail::tool_dirs(home.path()));
  auto h = home.path().string();
  ASSERT_EQ(dirs.size(), 14u + 2 + 3 + 4);
  EXPECT_EQ(dirs[0], h + "/.local/bin");
  EXPECT_EQ(dirs[14], h + "/.npm-packages/bin");
  EXPECT_EQ(dirs[15], h + "/other/bin");
  // The newest node first, by number and not by text.
  EXPECT_EQ(dirs[16], h + "/.nvm/versions/node/v20.10.0/bin");
  EXPECT_EQ(dirs[17], h + "/.nvm/versions/node/v18.19.0/bin");
  EXPECT_EQ(dirs[18], h + "/.nvm/versions/node/v9.11.2/bin");
  EXPECT_EQ(dirs[19], "/home/linuxbrew/.linuxbrew/bin");
}

TEST(ShellEnv, ForwardsOnlyPrefixedNamesTheHostLacks) {
  corvane_testing::EnvScope env_scope;
  env_scope.set("OPENAI_TEST_HOST_HAS", "host");
  auto env = detail::build({{"PATH", "/p"}, {"OPENAI_TEST_HOST_HAS", "login"}, {"ANTHROPIC_API_KEY_X", "k"},
                            {"HTTP_PROXY_EXTRA", "p"}, {"OTHER", "o"}},
                           std::nullopt, std::nullopt);
  EXPECT_EQ(env.forwarded.count("OPENAI_TEST_HOST_HAS"), 0u);
  EXPECT_EQ(env.forwarded.at("ANTHROPIC_API_KEY_X"), "k");
  EXPECT_EQ(env.forwarded.at("HTTP_PROXY_EXTRA"), "p");
  EXPECT_EQ(env.forwarded.count("OTHER"), 0u);
  EXPECT_EQ(env.captured.size(), 5u);
  env_scope.unset("OPENAI_TEST_HOST_HAS");
}

TEST(ShellEnv, VariableLookupsAndExpand) {
  corvane_testing::EnvScope env_scope;
  auto env = std::make_shared<ShellEnv>(detail::build(
      {{"PATH", "/p"}, {"SHELLENV_T_EMPTY_HOST", "login"}, {"ANTHROPIC_SHELLENV_T", "fwd"}, {"ONLY_LOGIN", "lv"}},
      std::nullopt, std::nullopt));
  detail::set_current(env);
  env_scope.set("SHELLENV_T_EMPTY_HOST", "");
  EXPECT_FALSE(var("SHELLENV_T_EMPTY_HOST"));
  EXPECT_TRUE(has_var("SHELLENV_T_EMPTY_HOST"));
  EXPECT_EQ(shell_var("SHELLENV_T_EMPTY_HOST"), "");
  EXPECT_EQ(var("ANTHROPIC_SHELLENV_T"), "fwd");
  EXPECT_TRUE(has_var("ANTHROPIC_SHELLENV_T"));
  EXPECT_FALSE(var("ONLY_LOGIN")) << "var sees only the forwarded subset";
  EXPECT_EQ(shell_var("ONLY_LOGIN"), "lv");
  env_scope.set("HOME", "/home/u");
  EXPECT_EQ(expand("${HOME}/x"), "/home/u/x");
  EXPECT_EQ(expand("$${HOME}"), "${HOME}");
  EXPECT_EQ(expand("${1X} $HOME end$"), "${1X} $HOME end$");
  EXPECT_EQ(expand("${NOPE_NOT_SET_ANYWHERE}!"), "!");
  EXPECT_EQ(expand("${ONLY_LOGIN}"), "lv");
  env_scope.unset("SHELLENV_T_EMPTY_HOST");
}

TEST(ShellEnv, ExtraPathsComeFirstAndNeverEmptyThePath) {
  corvane_testing::EnvScope env_scope;
  detail::set_current(std::make_shared<ShellEnv>(detail::build({{"PATH", "/base/bin"}}, std::nullopt, std::nullopt)));
  env_scope.set("HOME", "/home/u");
  set_extra_paths({"  ~/tools  ", "relative/dir", "/abs/dir", "/abs/dir/", "/has:colon"});
  auto p = strings(path_entries());
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p[0], "/home/u/tools");
  EXPECT_EQ(p[1], "/abs/dir");
  EXPECT_EQ(p[2], "/base/bin");
  std::string pv = path_var();
  EXPECT_EQ(pv.rfind("/home/u/tools:/abs/dir:/base/bin", 0), 0u) << pv;
  EXPECT_EQ(pv.find("colon"), std::string::npos);
  base::process::Command cmd("x");
  apply(cmd);
  EXPECT_EQ(cmd.env_value("PATH"), pv);
  set_extra_paths({});
}

TEST(ShellEnv, WhichAndIsExecutable) {
  TempDir d;
  d.write("bin1/tool", "#!/nonexistent/interp\n", 0755);
  fs::create_directories(d.path() / "bin2/tool");  // a directory of that name
  d.write("bin3/tool", "#!/usr/bin/env sh\necho\n", 0755);
  d.write("bin4/tool", "#!/bin/sh\n", 0755);
  d.write("plain", "binary", 0644);
  detail::set_current(std::make_shared<ShellEnv>(detail::build(
      {{"PATH", (d.path() / "bin1").string() + ":" + (d.path() / "bin2").string() + ":" + (d.path() / "bin3").string()}},
      std::nullopt, std::nullopt)));
  EXPECT_EQ(which("tool"), d.path() / "bin3/tool");
  EXPECT_EQ(which((d.path() / "bin4/tool").string()), d.path() / "bin4/tool");
  EXPECT_FALSE(which((d.path() / "bin1/tool").string()));
  EXPECT_FALSE(is_executable(d.path() / "plain"));
  EXPECT_FALSE(which("definitely-not-a-tool-xyz"));
}

TEST(ShellEnv, CaptureRunsTheLoginShellAndFallsBack) {
  corvane_testing::EnvScope env_scope;
  TempDir d;
  // "-lic" unsets PATH (so that attempt fails); "-lc" prints a banner first.
  auto shell = d.write("fake-shell",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = -lic ]; then echo \"$1\" >> \"$LOG\"; printf '__tavik_env__\\nFOO=1\\0'; exit 0; fi\n"
                       "echo \"$1\" >> \"$LOG\"; echo banner; eval \"$2\"\n",
                       0755);
  env_scope.set("SHELL", shell.c_str());
  env_scope.set("LOG", (d.path() / "log").c_str());
  env_scope.set("ANTHROPIC_CAPTURE_T", "x");
  env_scope.unset("TAVIK_NO_LOGIN_SHELL");
  auto env = capture();
  std::ifstream log(d.path() / "log");
  std::string a, b;
  log >> a >> b;
  EXPECT_EQ(a, "-lic");
  EXPECT_EQ(b, "-lc");
  EXPECT_TRUE(env.captured.count("PATH"));
  EXPECT_EQ(env.captured.count("FOO"), 0u);
  EXPECT_EQ(env.forwarded.count("ANTHROPIC_CAPTURE_T"), 0u) << "the host has it";

  env_scope.set("TAVIK_NO_LOGIN_SHELL", "");
  auto skipped = capture();
  EXPECT_TRUE(skipped.captured.empty());
  EXPECT_FALSE(skipped.path.empty());
  env_scope.unset("TAVIK_NO_LOGIN_SHELL");
  // Started with no SHELL (cron, `env -i`): the login shell of the password entry.
  env_scope.set("SHELL", "");
  EXPECT_TRUE(capture().captured.count("PATH"));
}

}  // namespace
}  // namespace runner::agents::shellenv
