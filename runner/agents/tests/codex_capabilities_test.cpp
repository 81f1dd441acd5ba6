#include "runner/agents/codex_capabilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner/agents/tests/test_util.h"

namespace runner::agents::codex {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

TEST(CodexCapabilities, FeatureListing) {
  EXPECT_EQ(parse_capabilities("browser_use  experimental  true\r\n"
                               "image_generation stable true\n"
                               "computer_use beta false\n"
                               "\n"
                               "browser_use again true\n"
                               "web_search stable true\n"
                               "image_generation true false\n"
                               "computer_use true"),
            (V{"browser", "image_generation", "computer_use"}));
  EXPECT_TRUE(parse_capabilities("").empty());
  EXPECT_TRUE(parse_capabilities("browser_use TRUE\nimage_generation true-ish\n").empty());
}

TEST(CodexCapabilities, PluginsMustBeEnabledAndCached) {
  testutil::TempDir home{"codex-home"};
  home.write("config.toml",
             "model = \"x\"\n"
             "[plugins.\"computer-use@tools\"]\n"
             "enabled = true # turned on\n"
             "[plugins.\"chrome@tools\"]\n"
             "enabled = \"true\"\n"
             "[plugins.\"browser\"]\n"
             "enabled = true\n"
             "[plugins.\"uncached@tools\"]\n"
             "enabled = true\n"
             "[plugins.\"late@tools\"]\n"
             "[other]\n"
             "enabled = true\n"
             "  [plugins.\"computer-use@tools\"]  \n"
             "  enabled=true\n");
  for (const char* p : {"computer-use", "chrome", "browser", "late"})
    fs::create_directories(home.path() / "plugins" / "cache" / "tools" / p);
  // A quoted "true" is no boolean, a header without a marketplace or any other
  // header ends the plugin table, and each plugin counts once.
  EXPECT_EQ(installed_plugins(home.path()), V{"computer-use"});
  EXPECT_TRUE(installed_plugins(home.path() / "missing").empty());
}

TEST(CodexCapabilities, BrowserAndComputerUseNeedTheirPlugins) {
  V all{"browser", "computer_use", "image_generation"};
  EXPECT_EQ(filter_capabilities(all, {}), V{"image_generation"});
  EXPECT_EQ(filter_capabilities(all, {"chrome"}), (V{"browser", "image_generation"}));
  EXPECT_EQ(filter_capabilities(all, {"browser", "computer-use"}), all);
}

TEST(CodexCapabilities, HomeFromTheVariableElseTheUsersHome) {
  corvane_testing::EnvScope env;
  env.set("TAVIK_NO_LOGIN_SHELL", "1");
  env.set("CODEX_HOME", "/somewhere/codex");
  EXPECT_EQ(codex_home(), fs::path("/somewhere/codex"));
  env.unset("CODEX_HOME");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(codex_home(), fs::path("/home/someone/.codex"));
}

}  // namespace
}  // namespace runner::agents::codex
