#include "runner/agents/command.h"

#include <gtest/gtest.h>

#include "runner/agents/shellenv.h"
#include "runner/agents/tests/test_util.h"

namespace runner::agents {
namespace {

namespace fs = std::filesystem;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_scope_.set("TAVIK_NO_LOGIN_SHELL", "1");
    env_scope_.set("HOME", user_.path().c_str());
    shellenv::reload();
  }
  testutil::TempHome home_;
  corvane_testing::EnvScope env_scope_;
  testutil::TempDir user_{"agents-user"};
};

TEST_F(CommandTest, OverrideVariable) {
  EXPECT_EQ(override_var_name("claude"), "TAVIK_CLAUDE_BIN");
  EXPECT_EQ(override_var_name("my-agent"), "TAVIK_MY_AGENT_BIN");
  AgentDef d;
  d.id = "my-agent";
  d.bins = {"definitely-not-installed-xyz"};
  EXPECT_FALSE(find_binary(d));
  env_scope_.set("TAVIK_MY_AGENT_BIN", "/missing/file");
  EXPECT_EQ(find_binary(d), fs::path("/missing/file")) << "returned unchecked";
  env_scope_.set("TAVIK_MY_AGENT_BIN", "");
  EXPECT_EQ(find_binary(d), fs::path(""));
  env_scope_.unset("TAVIK_MY_AGENT_BIN");
  d.bins = {"sh"};
  ASSERT_TRUE(find_binary(d));
  EXPECT_EQ(find_binary(d)->filename(), "sh");
}

TEST_F(CommandTest, BaseCommandEnvironment) {
  env_scope_.set("CLAUDECODE", "1");
  env_scope_.set("CLAUDE_CODE_ENTRYPOINT", "cli");
  env_scope_.set("CLAUDE_CODE_OAUTH_TOKEN", "tok");
  env_scope_.set("ANTHROPIC_API_KEY", "key");
  env_scope_.set("ANTHROPIC_BASE_URL", "http://x");
  LaunchSpec spec;
  spec.def.id = "claude";
  spec.def.protocol = Protocol::Claude;
  spec.def.env = {{"FROM_DEF", "${HOME}/d"}, {"ANTHROPIC_BASE_URL", "http://def"}, {"EMPTY", "${NOT_SET_XYZ}"}};
  spec.cwd = "/tmp";
  spec.agent_home = (home_.path() / "agents/claude").string();
  auto cmd = base_command("/usr/bin/claude", spec);
  EXPECT_EQ(cmd.program(), "/usr/bin/claude");
  EXPECT_FALSE(cmd.env_value("CLAUDECODE"));
  EXPECT_FALSE(cmd.env_value("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_EQ(cmd.env_value("CLAUDE_CODE_OAUTH_TOKEN"), "tok");
  EXPECT_EQ(cmd.env_value("ANTHROPIC_API_KEY"), "key");
  EXPECT_EQ(cmd.env_value("FROM_DEF"), user_.path().string() + "/d");
  EXPECT_EQ(cmd.env_value("EMPTY"), "");
  EXPECT_EQ(cmd.env_value("ANTHROPIC_BASE_URL"), "http://def");
  EXPECT_EQ(cmd.env_value("CLAUDE_CONFIG_DIR"), *spec.agent_home);
  EXPECT_EQ(cmd.env_value("PATH"), shellenv::path_var());
  EXPECT_EQ(cmd.working_dir(), "/tmp");
  EXPECT_TRUE(cmd.creates_process_group());
  EXPECT_TRUE(cmd.kills_on_drop());

  spec.use_login = true;
  auto login = base_command("/usr/bin/claude", spec);
  EXPECT_FALSE(login.env_value("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(login.env_value("CLAUDE_CODE_OAUTH_TOKEN"));
  EXPECT_EQ(login.env_value("ANTHROPIC_BASE_URL"), "http://def") << "the definition's pairs come after";
  for (const char* v : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY",
                        "ANTHROPIC_BASE_URL"})
    env_scope_.unset(v);
}

TEST_F(CommandTest, ExtraPathDirectoriesComeFirst) {
  auto pkg = user_.path() / "pkg";
  user_.write("pkg/codex-package.json", R"({"pathDir":"tools"})");
  fs::create_directories(pkg / "tools");
  user_.write("pkg/bin/codex", "", 0755);
  LaunchSpec spec;
  spec.def.id = "codex";
  spec.no_browser = true;
  auto cmd = base_command(pkg / "bin/codex", spec);
  auto path = *cmd.env_value("PATH");
  auto nb = (home_.path() / "no-browser").string();
  EXPECT_EQ(path.rfind(nb + ":" + (pkg / "tools").string() + ":", 0), 0u) << path;
  EXPECT_EQ(testutil::read_file(home_.path() / "no-browser/open"), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(shellenv::is_executable(home_.path() / "no-browser/xdg-open"));
}

}  // namespace
}  // namespace runner::agents
