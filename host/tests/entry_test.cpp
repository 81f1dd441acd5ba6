// The real corvane-host entry: its own commands, their error lines, and the one
// runner home every part of the process uses.
#include <gtest/gtest.h>

#include "platform/host/run_tool.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using corvane_testing::TempDir;

fs::path host_exe() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return fs::path(b ? b : ".") / "host" / "corvane-host";
}

platform::host::ToolResult host(const TempDir& d, std::vector<std::string> words,
                                std::optional<std::string> tavik_home = std::nullopt) {
  platform::host::ToolRun run;
  run.argv = {host_exe().string()};
  run.argv.insert(run.argv.end(), words.begin(), words.end());
  run.env = {{"HOME", d.path().string()}, {"TAVIK_HOME", tavik_home}, {"CORVANE_CRASH_DSN", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt}};
  auto r = platform::host::run_tool(run);
  EXPECT_TRUE(r);
  return r ? *r : platform::host::ToolResult{};
}

TEST(Entry, HostCommandsAndTheirErrorLines) {
  TempDir d;
  auto bad = host(d, {"setup", "--foo"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "corvane-host setup: unknown option `--foo`\n");

  auto nothing = host(d, {"migrate", "extra", "words"}, (d.path() / "legacy").string());
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "nothing to move\n");

  d.write("legacy/config.json", "{");
  auto broken = host(d, {"migrate"}, (d.path() / "legacy").string());
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err.rfind("corvane-host migrate: parse " + (d.path() / "legacy/config.json").string() + ": ", 0),
            0u)
      << broken.err;

  // A word that only looks like a host command goes to the command line.
  auto other = host(d, {"Setup"}, (d.path() / "th").string());
  EXPECT_NE(other.err.find("Setup"), std::string::npos) << other.err;
  EXPECT_EQ(other.err.find("corvane-host setup:"), std::string::npos) << other.err;
}

TEST(Entry, OneRunnerHomeOnceTheBrandIsSet) {
  TempDir d;
  auto r = host(d, {"status"}, (d.path() / "th").string());
  EXPECT_TRUE(fs::exists(d.path() / "th/config.json")) << r.err;
  EXPECT_FALSE(fs::exists(d.path() / ".corvane/host/config.json"));
  TempDir plain;
  host(plain, {"status"});
  EXPECT_TRUE(fs::exists(plain.path() / ".corvane/host/config.json"));
}

}  // namespace
