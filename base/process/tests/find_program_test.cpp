#include "base/process/find_program.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using base::process::find_program;

// The lookups this one replaced disagreed: the spawner searched the working
// directory for an empty PATH entry, the desktop entries took an empty PATH
// for the default and any executable non-directory, the agents' lookup read
// the mode bits. One rule now, for all of them.
TEST(FindProgram, OneRuleForEveryLookup) {
  corvane_testing::TempDir d;
  d.write("bin1/tool", "#!/nonexistent/interp\n", 0755);  // exec would fail on it
  fs::create_directories(d.path() / "bin2/tool");       // a directory of that name
  d.write("bin3/plain", "data", 0644);
  d.write("bin3/tool", "#!/bin/sh\necho\n", 0755);
  d.write("bin4/tool", "\x7f" "ELF", 0755);
  d.write("bin4/plain", "data", 0755);
  d.write("cwd/tool", "#!/bin/sh\n", 0755);
  d.write("cwd/rel/tool", "#!/bin/sh\n", 0755);
  std::string b1 = (d.path() / "bin1").string(), b2 = (d.path() / "bin2").string(),
              b3 = (d.path() / "bin3").string(), b4 = (d.path() / "bin4").string();

  // A relative entry or an empty one would find these in the working directory.
  fs::path old = fs::current_path();
  fs::current_path(d.path() / "cwd");

  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> path;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"first that can run", "tool", b1 + ":" + b2 + ":" + b3 + ":" + b4, d.path() / "bin3/tool"},
      {"order of entries", "tool", b4 + ":" + b3, d.path() / "bin4/tool"},
      {"not executable skipped", "plain", b3 + ":" + b4, d.path() / "bin4/plain"},
      {"empty entry is not the working directory", "tool", ":" + b1, std::nullopt},
      {"relative entry is skipped", "tool", "rel:.:" + b2, std::nullopt},
      {"missing everywhere", "no-such-tool-here", b3, std::nullopt},
      {"a path is itself", (d.path() / "bin1/../bin3/tool").string(), b1, d.path() / "bin1/../bin3/tool"},
      {"a relative path is itself", "rel/tool", b1, fs::path("rel/tool")},
      {"a path that cannot run", (d.path() / "bin1/tool").string(), b3, std::nullopt},
      {"a directory path", (d.path() / "bin2/tool").string(), b3, std::nullopt},
      {"empty name", "", b3, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> pv;
    if (c.path) pv = *c.path;
    EXPECT_EQ(find_program(c.name, pv), c.want) << c.what;
  }

  // What a spawned child runs is found the same way.
  base::process::Command cmd("tool");
  cmd.env("PATH", ":" + b1);
  auto child = base::process::spawn(cmd);
  fs::current_path(old);
  EXPECT_FALSE(child.ok()) << "a child by name ran from the working directory";
}

TEST(FindProgram, UnsetOrEmptyPathReadsAsTheDefault) {
  const std::vector<fs::path> want = {"/usr/local/bin", "/usr/bin", "/bin"};
  EXPECT_EQ(base::process::path_dirs(std::nullopt), want);
  EXPECT_EQ(base::process::path_dirs(""), want);
  EXPECT_EQ(base::process::path_dirs("::/opt/x:rel:"), std::vector<fs::path>{"/opt/x"});
  auto sh = find_program("sh", std::nullopt);
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
}

}  // namespace
