// Starting an installed app of a Linux desktop from its entry (base/xdg reads
// the entries).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/computer/desktop_entries.h"
#include "base/xdg/tests/xdg_dirs.h"
#include "testing/support/support.h"

namespace runner::computer::entries {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using base::xdg::tests::XdgDirs;

TEST_F(XdgDirs, LaunchRunsTheExecInItsOwnGroupWithOnlyTheStandardStreams) {
  fs::path marker = dir_.path() / "marker", script = dir_.path() / "mark app.sh";
  // The app writes its first argument, its process group, its stdin and its open descriptors.
  std::ofstream(script) << "#!/bin/sh\n{ echo \"$1\"; sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3; readlink /proc/$$/fd/0; "
                           "ls /proc/$$/fd; } > \"$0.tmp\" && mv \"$0.tmp\" " << marker.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  entry(data_home_ / "applications" / "mark.desktop", "Name=Marker\nExec=\"" + script.string() + "\" \"a b\" %U\n");
  // A descriptor the helper holds open must not reach the app.
  int leak = ::dup2(::open("/dev/null", O_RDONLY), 77);
  ASSERT_EQ(leak, 77);
  auto all = installed();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].argv, (Args{script.string(), "a b"}));
  auto group = launch(all[0]);
  ::close(leak);
  ASSERT_TRUE(group) << group.error().chain();
  EXPECT_NE(*group, ::getpgrp());
  ASSERT_TRUE(corvane_testing::eventually([&] { return fs::exists(marker); })) << "the entry's program did not run";
  std::istringstream in(corvane_testing::read_file(marker));
  std::string arg, pgid, in0;
  std::getline(in, arg);
  std::getline(in, pgid);
  std::getline(in, in0);
  EXPECT_EQ(arg, "a b");
  EXPECT_EQ(pgid, std::to_string(*group));
  EXPECT_EQ(in0, "/dev/null");
  std::vector<std::string> fds;
  for (std::string fd; std::getline(in, fd);) fds.push_back(fd);
  EXPECT_THAT(fds, ::testing::IsSupersetOf({"0", "1", "2"}));
  EXPECT_THAT(fds, ::testing::Not(::testing::Contains("77")));

  Entry missing{"gone.desktop", "Gone", {"no-such-program-here"}};
  auto refused = launch(missing);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("not an executable on PATH"));
}

}  // namespace
}  // namespace runner::computer::entries
